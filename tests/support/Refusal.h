// Whether an error is the wait registry's refusal of a cycle of synchronous calls.
#pragma once

#include <system_error>

namespace qel::testing {

inline bool isRefusedCycle(const std::system_error& error) {
  return error.code() == std::make_error_condition(std::errc::resource_deadlock_would_occur);
}

}  // namespace qel::testing
