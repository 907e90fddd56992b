// The values tests pass and fakes hand back, made from their type alone, so that an operation
// with a new argument or result type needs nothing here as long as the type is built from the
// kinds below.
//
// SampleOf<T>::make(sample, position) makes a value of T:
// - Sample::kDefault: what a call passes (and, at kResultPosition, what a fake hands back) unless
//   a test asks for another; integers differ by position, so that swapped arguments show;
// - Sample::kOther: another value, unlike the default (a false flag, another text, a list of
//   other length), for results that must come back as the wrapped object gave them;
// - Sample::kLeast and Sample::kMost: the edges: the least and greatest integers, false and true,
//   empty and long strings and lists, an empty pointer and an object.
// Integers and flags, std::string, std::vector of anything here, RecoveredFile and std::shared_ptr
// are known. A shared pointer to an abstract interface needs a SampleObject<I> specialisation
// that makes its fake (tests/support/Fakes.h has IFile's); any other type a SampleOf<T>
// specialisation. Every make() is deterministic but for the object a shared pointer points to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "external/RecoveredFile.h"

namespace qel::testing {

enum class Sample { kDefault, kOther, kLeast, kMost };

inline const char* nameOf(Sample sample) {
  switch (sample) {
    case Sample::kDefault:
      return "Default";
    case Sample::kOther:
      return "Other";
    case Sample::kLeast:
      return "Least";
    case Sample::kMost:
      return "Most";
  }
  return "?";
}

// The position a result's sample is made for.
inline constexpr std::size_t kResultPosition = 99;

// A string of `length` bytes, every byte value included (so also '\0'), far beyond any
// small-string buffer when long.
inline std::string patternText(std::size_t length) {
  std::string text(length, '\0');
  for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>((i * 7 + 3) % 256);
  return text;
}

// A list of `count` recovered files, each with a path too long for a small-string buffer.
inline std::vector<iface::filemanageri::RecoveredFile> recoveredFiles(std::size_t count) {
  std::vector<iface::filemanageri::RecoveredFile> files;
  for (std::size_t i = 0; i < count; ++i) {
    files.emplace_back("/var/recovered/files/of/the/test/number-" + std::to_string(i), 1000 + i, i % 2 == 0);
  }
  return files;
}

template <class T>
inline constexpr bool kNoSampleFor = false;

template <class T, class = void>
struct SampleOf {
  static_assert(kNoSampleFor<T>,
                "tests/support/Samples.h makes no sample of this argument or result type: add a SampleOf<T> for it");
  static T make(Sample, std::size_t);
};

template <class T>
struct SampleOf<T, std::enable_if_t<std::is_same_v<T, bool>>> {
  static bool make(Sample sample, std::size_t position) {
    const bool usual = position == kResultPosition || position % 2 == 0;
    switch (sample) {
      case Sample::kDefault:
        return usual;
      case Sample::kOther:
        return !usual;
      case Sample::kLeast:
        return false;
      case Sample::kMost:
        return true;
    }
    return usual;
  }
};

template <class T>
struct SampleOf<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T make(Sample sample, std::size_t position) {
    using Limits = std::numeric_limits<T>;
    // Far from zero in every byte of the type, so that a narrowing on the way shows.
    const T base = std::is_signed_v<T> ? static_cast<T>(Limits::min() / 3) : static_cast<T>(Limits::max() / 3);
    const T usual = static_cast<T>(base + static_cast<T>(position == kResultPosition ? 77 : position));
    switch (sample) {
      case Sample::kDefault:
        return usual;
      case Sample::kOther:
        return static_cast<T>(usual / 2 + 5);
      case Sample::kLeast:
        return Limits::min();
      case Sample::kMost:
        return Limits::max();
    }
    return usual;
  }
};

template <>
struct SampleOf<std::string> {
  static std::string make(Sample sample, std::size_t position) {
    switch (sample) {
      case Sample::kDefault:
        return position == kResultPosition ? "the text a fake hands back" : patternText(1000 + position);
      case Sample::kOther:
        return patternText(300 + position % 50);
      case Sample::kLeast:
        return std::string();
      case Sample::kMost:
        return patternText(100000 + position % 50);
    }
    return std::string();
  }
};

template <>
struct SampleOf<iface::filemanageri::RecoveredFile> {
  static iface::filemanageri::RecoveredFile make(Sample sample, std::size_t position) {
    switch (sample) {
      case Sample::kLeast:
        return {std::string(), 0, false};
      case Sample::kMost:
        return {"/var/recovered/" + std::string(300, 'm'), std::numeric_limits<std::uint64_t>::max(), true};
      case Sample::kDefault:
      case Sample::kOther:
        break;
    }
    return {"/var/recovered/files/of/the/test/number-" + std::to_string(position) +
                (sample == Sample::kOther ? "-other" : ""),
            1000 + position, position % 2 == 0};
  }
};

// A list: none for kLeast, some for the others, many for kMost; its elements go through every
// sample of their own type.
template <class E>
struct SampleOf<std::vector<E>> {
  static std::vector<E> make(Sample sample, std::size_t position) {
    std::size_t count = 5;
    switch (sample) {
      case Sample::kDefault:
        break;
      case Sample::kOther:
        count = 3;
        break;
      case Sample::kLeast:
        count = 0;
        break;
      case Sample::kMost:
        count = 40;
        break;
    }
    std::vector<E> values;
    values.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const auto elementSample = sample == Sample::kMost ? static_cast<Sample>(i % 4) : sample;
      values.push_back(SampleOf<E>::make(elementSample, (position % 50) * 64 + i));
    }
    return values;
  }
};

// The object a shared pointer to T points to in a sample.
template <class T>
struct SampleObject {
  static std::shared_ptr<T> make() {
    static_assert(!std::is_abstract_v<T>,
                  "no sample object of this interface: specialise SampleObject<I> with its fake "
                  "(see tests/support/Samples.h)");
    return std::make_shared<T>();
  }
};
template <>
struct SampleObject<void> {
  static std::shared_ptr<void> make() { return std::make_shared<int>(9); }
};

// An object for every sample but kLeast; a fake hands back an empty pointer by default.
template <class T>
struct SampleOf<std::shared_ptr<T>> {
  static std::shared_ptr<T> make(Sample sample, std::size_t position) {
    if (sample == Sample::kLeast || (sample == Sample::kDefault && position == kResultPosition)) return nullptr;
    return SampleObject<T>::make();
  }
};

}  // namespace qel::testing
