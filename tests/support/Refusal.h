// Whether an error is the wait registry's refusal of a cycle of synchronous calls, and what a call
// ended with.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <system_error>

namespace qel::testing {

inline bool isRefusedCycle(const std::system_error& error) {
  return error.code() == std::make_error_condition(std::errc::resource_deadlock_would_occur);
}

// Runs `call` and says how it ended: "answered", "refused" (the registry's refusal of a cycle), or
// the error's text.
inline std::string outcomeOf(const std::function<void()>& call) {
  try {
    call();
    return "answered";
  } catch (const std::system_error& e) {
    return isRefusedCycle(e) ? std::string("refused") : std::string(e.what());
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Whether a synchronous call threw the registry's refusal; any other error fails the test.
template <class F>
bool refused(F&& call) {
  try {
    call();
  } catch (const std::system_error& e) {
    if (isRefusedCycle(e)) return true;
    ADD_FAILURE() << e.what();
  }
  return false;
}

}  // namespace qel::testing
