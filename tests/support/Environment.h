// Settings a test reads from its environment, such as the seeds and rounds of a random test.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace qel::testing {

// The unsigned number in the environment variable `name`, or `fallback` when it is unset or empty.
inline std::uint64_t fromEnvironment(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text == nullptr || *text == '\0' ? fallback : std::strtoull(text, nullptr, 10);
}

}  // namespace qel::testing
