// One stub-side wrapper of every family of the family list (tests/wrappers/Families.h), each
// around its own fake, all made by one broker whose stub active object is a deterministic one of
// type AO (a ManualActiveObject); and the two ways of calling them: posted from a thread of its
// own while the test turns the crank, or directly on the active object's thread.
//
// Threads: made, used and destroyed on the test's thread; callPosted runs the call on a bounded
// thread of its own. Ownership: the rig holds its active objects, broker record, fakes and
// wrappers; the wrappers' releases are posted to the stub active object, which the rig drops last.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <vector>

#include "broker/ActiveObjectInterfaceBroker.h"
#include "tests/support/Fakes.h"
#include "tests/wrappers/Families.h"

namespace qel::testing {

template <class AO>
class Rig {
 public:
  using IActiveObject = iface::ao::IActiveObject;

  Rig() {
    families::forEachFamily([this](auto* family) {
      using F = std::remove_pointer_t<decltype(family)>;
      auto& member = std::get<Member<F>>(members_);
      member.fake->watch(stubAo, proxyAo);
      member.wrapper = families::StubSide::wrap<F>(*brokers->broker, brokers, member.fake);
      fakes_.push_back(member.fake.get());
    });
  }

  // Family F's fake and the stub-side wrapper around it.
  template <class F>
  typename F::Fake& fake() {
    return *std::get<Member<F>>(members_).fake;
  }
  template <class F>
  typename F::Interface& wrapper() {
    return *std::get<Member<F>>(members_).wrapper;
  }
  // Every fake, in list order.
  const std::vector<FakeBase*>& fakes() const { return fakes_; }

  // Runs `call` on a thread of its own, so it is posted, and runs the stub active object's queue
  // once the call has been posted; returns when the call has returned. Nothing runs before the
  // post: the crank is turned only once an item is queued.
  void callPosted(const std::function<void()>& call) {
    BoundedThread caller(call, "posted caller");
    ASSERT_TRUE(waitUntil([&] { return stubAo->queuedItems() > 0 || caller.finished(); }));
    stubAo->runAll();
    ASSERT_TRUE(caller.finishWithin());
  }

  // Runs `call` on the stub active object's own thread, where it goes straight through.
  void callDirect(const std::function<void()>& call) {
    ASSERT_TRUE(stubAo->postFunction(call));
    stubAo->runAll();
  }

  std::shared_ptr<AO> stubAo = std::make_shared<AO>();
  std::shared_ptr<AO> proxyAo = std::make_shared<AO>();
  std::shared_ptr<iface::filemanageri::InterfaceBrokers> brokers =
      iface::filemanageri::MakeActiveObjectInterfaceBrokers(stubAo, proxyAo);

 private:
  template <class F>
  struct Member {
    std::shared_ptr<typename F::Fake> fake = std::make_shared<typename F::Fake>();
    std::shared_ptr<typename F::Interface> wrapper;
  };
  template <class L>
  struct MembersOf;
  template <class... F>
  struct MembersOf<families::List<F...>> {
    using type = std::tuple<Member<F>...>;
  };

  typename MembersOf<families::FamilyList>::type members_;
  std::vector<FakeBase*> fakes_;
};

}  // namespace qel::testing
