// Acyclic calls from many threads at once through host loops whose thread is replaced and whose
// active objects are remade at the same address, beside true cycles through a loop that are
// closed again and again: no acyclic call is ever refused, every cycle is refused on one side at
// least, and nothing hangs. Runs for QEL_STRESS_SECONDS seconds (default 2) and prints its figures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "activeobjects/ReferenceActiveObject.h"
#include "broker/ActiveObjectInterfaceBroker.h"
#include "dispatch/CallOnActiveObject.h"
#include "tests/cycles/HostLoop.h"
#include "tests/support/Bounded.h"
#include "tests/support/CallingFile.h"
#include "tests/support/Refusal.h"

namespace qel::testing {
namespace {

using iface::ao::IActiveObject;
using iface::ao::ReferenceActiveObject;
using iface::filemanageri::IFile;

std::chrono::seconds stressDuration() {
  const char* text = std::getenv("QEL_STRESS_SECONDS");
  const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 2;
  return std::chrono::seconds(seconds > 0 ? seconds : 2);
}

// Waits for `future`, bounded; false when the bound ran out.
bool boundedGetOf(proglibs::threading::future<void> future) {
  AsyncGet<void> get(std::move(future));
  return get.finishWithin() && !get.error();
}

// How a call ended.
enum class Ended { answered, refused, otherError };

Ended endOf(const std::function<void()>& call) {
  try {
    call();
    return Ended::answered;
  } catch (const std::system_error& e) {
    return isRefusedCycle(e) ? Ended::refused : Ended::otherError;
  } catch (...) {
    return Ended::otherError;
  }
}

// The acyclic traffic goes down one order only: the loop L (W and X share its thread) before B,
// B before C, the loop M (Z, remade at one address) before L. Clients call along it, through
// wrappers and futures, on chains of one to four hops, so it can close no cycle. The cycles go
// against it: W's item waits for B while B's item calls X.
TEST(HostLoopStressTest, AcyclicCallsAreNeverRefusedAndCyclesAlwaysAre) {
  constexpr bool tellsRegistry = true;
  auto b = ReferenceActiveObject::create("b");
  auto c = ReferenceActiveObject::create("c");
  HostLoop l;
  HostLoop m;
  l.start();
  m.start();
  auto w = std::make_shared<HostLoopActiveObject>(l, tellsRegistry);
  auto x = std::make_shared<HostLoopActiveObject>(l, false);
  auto v = std::make_shared<HostLoopActiveObject>(l, tellsRegistry);
  SameAddress place;
  std::shared_ptr<IActiveObject> z = place.make(m, tellsRegistry);
  std::shared_mutex zInUse;           // clients hold it shared while they use Z; the remake holds it alone
  std::atomic<bool> remaking{false};  // set while the remake waits for it: clients leave Z alone
  const auto usingZ = [&](const std::function<void()>& call) {
    if (remaking.load()) return;
    std::shared_lock<std::shared_mutex> lock(zInUse);
    call();
  };

  auto fileOnC = wrapped(c, [] {});
  auto fileOnB = wrapped(b, [&] { fileOnC->checkNumberAndValue(1, 1); });
  auto fileOnX = wrapped(x, [&] { fileOnB->checkNumberAndValue(1, 1); });
  auto fileOnW = wrapped(w, [&] { b->callOnActiveObject([&] { fileOnC->checkNumberAndValue(1, 1); }).get(); });
  const std::vector<std::function<void()>> routes = {
      [&] { fileOnX->checkNumberAndValue(1, 1); },                                        // X > B > C
      [&] { fileOnW->checkNumberAndValue(1, 1); },                                        // W > B (future) > C
      [&] { fileOnB->checkNumberAndValue(1, 1); },                                        // B > C
      [&] { x->callOnActiveObject([&] { fileOnC->checkNumberAndValue(1, 1); }).get(); },  // X > C
      [&] {                                                                               // Z > X > B > C
        usingZ([&] { z->callOnActiveObject([&] { fileOnX->checkNumberAndValue(1, 1); }).get(); });
      },
      [&] {  // Z > W, straight through to X on W's thread
        usingZ([&] {
          z->callOnActiveObject([&] { w->callOnActiveObject([&] { x->callOnActiveObject([] {}); }).get(); }).get();
        });
      },
  };

  constexpr int kClients = 6;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> calls{0}, refused{0}, otherErrors{0};
  std::vector<std::unique_ptr<BoundedThread>> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.push_back(std::make_unique<BoundedThread>(
        [&, client] {
          for (std::size_t i = static_cast<std::size_t>(client); !stop.load(); ++i) {
            const Ended ended = endOf(routes[i % routes.size()]);
            ++calls;
            if (ended == Ended::refused) ++refused;
            if (ended == Ended::otherError) ++otherErrors;
          }
        },
        "a client of the loops"));
  }

  // The cycles, on this thread: W's item waits for B, whose item calls X (which tells the registry
  // nothing) through a wrapper, or waits for V (whose loop thread the registry is told) in a
  // future's get(), both on W's thread, which waits: refused there, every time.
  auto plainOnX = wrapped(x, [] {});
  std::atomic<bool> refusedAtB{false};
  std::atomic<std::size_t> round{0};
  auto closing = wrapped(b, [&] {
    refusedAtB = endOf([&] {
                   if (round.load() % 2 == 0) {
                     plainOnX->checkNumberAndValue(1, 1);
                   } else {
                     v->callOnActiveObject([] {}).get();
                   }
                 }) == Ended::refused;
  });
  std::size_t cycles = 0, cyclesNotRefused = 0, replaced = 0, remade = 0;
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + stressDuration();
  while (std::chrono::steady_clock::now() < deadline) {
    refusedAtB = false;
    round = cycles;
    ASSERT_TRUE(boundedGetOf(v->callOnActiveObject([] {})));  // V bound on L's thread of the moment
    AsyncGet<Ended> atW(w->callOnActiveObject([&] { return endOf([&] { closing->checkNumberAndValue(1, 1); }); }));
    if (!atW.finishWithin()) {
      std::fprintf(stderr, "a cycle through the loop hung after %zu: aborting\n", cycles);
      std::abort();
    }
    ++cycles;
    if (!refusedAtB.load() && atW.result() != Ended::refused) ++cyclesNotRefused;
    if (cycles % 16 == 0) {  // L's thread replaced, its queue kept
      l.stop();
      l.start();
      ++replaced;
    }
    if (cycles % 64 == 0) {  // Z destroyed and remade at its address
      remaking = true;
      std::unique_lock<std::shared_mutex> lock(zInUse);
      Gate drained;
      ASSERT_TRUE(z->postFunction([&] { drained.open(); }));
      ASSERT_TRUE(drained.wait());
      z.reset();
      z = place.make(m, tellsRegistry);
      remaking = false;
      ++remade;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  stop = true;
  for (auto& client : clients) EXPECT_TRUE(client->finishWithin()) << "a client hung";
  std::printf(
      "host loop stress, %.2f s: %zu cycles (%zu not refused), L's thread replaced %zu times, Z remade %zu times\n",
      seconds, cycles, cyclesNotRefused, replaced, remade);
  std::printf("  acyclic calls %zu, refused %zu, other errors %zu\n", calls.load(), refused.load(), otherErrors.load());
  EXPECT_EQ(refused.load(), 0u) << "acyclic calls were refused";
  EXPECT_EQ(otherErrors.load(), 0u);
  EXPECT_EQ(cyclesNotRefused, 0u);
  closing.reset();
  plainOnX.reset();
  fileOnW.reset();
  fileOnX.reset();
  fileOnB.reset();
  fileOnC.reset();
  // The releases of the wrappers on the loops run before their active objects go.
  for (IActiveObject* on : {static_cast<IActiveObject*>(w.get()), static_cast<IActiveObject*>(x.get()), z.get()}) {
    Gate drained;
    ASSERT_TRUE(on->postFunction([&] { drained.open(); }));
    ASSERT_TRUE(drained.wait());
  }
  l.stop();
  m.stop();
  b->shutdown();
  c->shutdown();
}

}  // namespace
}  // namespace qel::testing
