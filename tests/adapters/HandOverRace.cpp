// A deliberate data race across two adapters, for the ThreadSanitizer build only: a racing thread
// writes a std::string, then posts an unrelated item to one adapter; an item of another adapter,
// on another loop, reads the string, posted by the main thread once it saw the racing thread's
// post through a relaxed flag (which orders nothing). Nothing orders the write before the read,
// so ThreadSanitizer must report it: if it does not, handing an item to one loop orders the
// posting thread's writes before the items of every other loop, and hides a host's races.
//
// Built once per loop kind, which QEL_RACE_LOOP names ("asio", "glib" or "qt").
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "tests/adapters/HostLoops.h"
#include "tests/support/Bounded.h"

#if QEL_TEST_HAVE_QT
#include <QCoreApplication>
#endif

namespace {

using qel::testing::Gate;
using qel::testing::adapters::HostLoop;

std::unique_ptr<HostLoop> makeLoop(const char* kind) {
#if QEL_TEST_HAVE_ASIO
  if (std::strcmp(kind, "asio") == 0) {
    return std::make_unique<qel::testing::adapters::AsioHost>(1, qel::iface::ao::adapters::AsioRunBy::oneThread);
  }
#endif
#if QEL_TEST_HAVE_GLIB
  if (std::strcmp(kind, "glib") == 0) {
    return std::make_unique<qel::testing::adapters::GlibHost>(qel::testing::adapters::GlibHost::Style::mainLoop);
  }
#endif
#if QEL_TEST_HAVE_QT
  if (std::strcmp(kind, "qt") == 0) return std::make_unique<qel::testing::adapters::QtHost>();
#endif
  return nullptr;
}

std::string shared("the text before the race, long enough to live on the heap");  // the race

}  // namespace

int main(int argc, char** argv) {
#if QEL_TEST_HAVE_QT
  QCoreApplication application(argc, argv);
#endif
  std::unique_ptr<HostLoop> unrelatedLoop = makeLoop(QEL_RACE_LOOP);
  if (!unrelatedLoop) {
    std::fprintf(stderr, "%s: this build has no %s loop\n", argv[0], QEL_RACE_LOOP);
    return 2;
  }
  std::unique_ptr<HostLoop> readerLoop = makeLoop(QEL_RACE_LOOP);
  auto unrelated = unrelatedLoop->makeAdapter();
  auto reader = readerLoop->makeAdapter();

  std::atomic<bool> posted{false};
  std::thread racer([&] {
    shared.assign("written by the racing thread before it posts, long enough to live on the heap");
    unrelated->postFunction([] {});
    posted.store(true, std::memory_order_relaxed);
  });
  while (!posted.load(std::memory_order_relaxed)) std::this_thread::yield();
  Gate read;
  std::size_t length = 0;
  reader->postFunction([&] {
    std::string copy(shared);
    length = copy.size();
    read.open();
  });
  const bool wasRead = read.wait();
  racer.join();
  unrelated->shutdown();
  reader->shutdown();
  unrelatedLoop->destroyLoop();
  readerLoop->destroyLoop();
  return wasRead && length > 0 ? 0 : 1;
}
