// Values kept by their C++ type: the record behind what a fake hands back, what it received and
// what a test passes, so that a new result or argument type needs no field of its own.
//
// - OperationTypes<decltype(&I::op)>: the result, interface and parameters of an interface
//   operation.
// - ValuesByType: at most one value per type and index (a parameter's position, say).
#pragma once

#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace qel::testing {

// What an interface operation `R (I::*)(P...)` takes and gives.
template <class Member>
struct OperationTypes;

template <class R, class I, class... P>
struct OperationTypes<R (I::*)(P...)> {
  using Result = R;
  using Interface = I;
  using Parameters = std::tuple<P...>;
  // The operation's own type without its class: operations of one shape have the same.
  using Shape = R(P...);
  static constexpr std::size_t kArity = sizeof...(P);
};

template <class T>
struct IsSharedPointer : std::false_type {};
template <class T>
struct IsSharedPointer<std::shared_ptr<T>> : std::true_type {};

// Integers and flags, recorded and compared as std::int64_t.
template <class T>
inline constexpr bool kIsInteger = std::is_integral_v<T> || std::is_enum_v<T>;

// Values of any copyable type that has ==, at most one per type and index. The record owns its
// values; copying copies every value (for a shared pointer: the pointer, not what it points to). A
// value keeps its address until the record is destroyed, whatever is added after it; destroying
// the record destroys the values. Nothing blocks. Not thread safe: its owner guards it.
class ValuesByType {
 public:
  ValuesByType() = default;
  ValuesByType(const ValuesByType& other) {
    slots_.reserve(other.slots_.size());
    for (const auto& slot : other.slots_) slots_.push_back(slot->clone());
  }
  ValuesByType& operator=(const ValuesByType& other) {
    if (this != &other) {
      ValuesByType copy(other);
      slots_.swap(copy.slots_);
    }
    return *this;
  }
  ValuesByType(ValuesByType&&) noexcept = default;
  ValuesByType& operator=(ValuesByType&&) noexcept = default;
  ~ValuesByType() = default;

  // The value of type T at `index`, or nullptr.
  template <class T>
  T* find(std::size_t index) {
    Slot* slot = findSlot(typeid(T), index);
    return slot != nullptr ? &static_cast<Holder<T>*>(slot)->value : nullptr;
  }
  template <class T>
  const T* find(std::size_t index) const {
    return const_cast<ValuesByType*>(this)->find<T>(index);
  }

  // The value of type T at `index`, made by `make()` when there is none yet.
  template <class T, class Make>
  T& findOrMake(std::size_t index, Make&& make) {
    if (T* found = find<T>(index)) return *found;
    slots_.push_back(std::make_unique<Holder<T>>(index, std::forward<Make>(make)()));
    return static_cast<Holder<T>&>(*slots_.back()).value;
  }

  // Every value of `other` replaces this record's value of the same type and index, or is added.
  void assign(const ValuesByType& other) {
    for (const auto& theirs : other.slots_) {
      if (Slot* mine = findSlot(*theirs->type, theirs->index)) {
        mine->assignFrom(*theirs);
      } else {
        slots_.push_back(theirs->clone());
      }
    }
  }
  // Every value of this record that `other` has too (same type and index) takes the other's.
  void overwriteFrom(const ValuesByType& other) {
    for (const auto& mine : slots_) {
      if (const Slot* theirs = other.findSlot(*mine->type, mine->index)) mine->assignFrom(*theirs);
    }
  }

  // The same types and indexes, with equal values.
  bool operator==(const ValuesByType& other) const {
    if (slots_.size() != other.slots_.size()) return false;
    for (const auto& mine : slots_) {
      const Slot* theirs = other.findSlot(*mine->type, mine->index);
      if (theirs == nullptr || !mine->equals(*theirs)) return false;
    }
    return true;
  }
  bool operator!=(const ValuesByType& other) const { return !(*this == other); }

  // The use count of each shared pointer held, in the order they were added.
  std::vector<long> references() const {
    std::vector<long> counts;
    for (const auto& slot : slots_) {
      if (slot->references() >= 0) counts.push_back(slot->references());
    }
    return counts;
  }

 private:
  struct Slot {
    Slot(const std::type_info& valueType, std::size_t valueIndex) : type(&valueType), index(valueIndex) {}
    virtual ~Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    virtual std::unique_ptr<Slot> clone() const = 0;
    // `other` has this slot's type.
    virtual bool equals(const Slot& other) const = 0;
    virtual void assignFrom(const Slot& other) = 0;
    virtual long references() const = 0;  // -1 unless a shared pointer

    const std::type_info* type;
    std::size_t index;
  };

  template <class T>
  struct Holder final : Slot {
    template <class V>
    Holder(std::size_t valueIndex, V&& initial) : Slot(typeid(T), valueIndex), value(std::forward<V>(initial)) {}
    std::unique_ptr<Slot> clone() const override { return std::make_unique<Holder>(index, value); }
    bool equals(const Slot& other) const override { return value == static_cast<const Holder&>(other).value; }
    void assignFrom(const Slot& other) override { value = static_cast<const Holder&>(other).value; }
    long references() const override {
      if constexpr (IsSharedPointer<T>::value) {
        return value.use_count();
      } else {
        return -1;
      }
    }
    T value;
  };

  Slot* findSlot(const std::type_info& type, std::size_t index) const {
    for (const auto& slot : slots_) {
      if (slot->index == index && *slot->type == type) return slot.get();
    }
    return nullptr;
  }

  std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace qel::testing
