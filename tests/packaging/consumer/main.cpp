// A host of its own, built against the installed package: it gives the broker two of its own
// event loops as active objects, serves a file through a stub the broker makes and calls it
// through a proxy the broker makes. Exit code 0 when the call ran on the stub loop's thread, its
// result came back and the file was released on that thread too.
#include <qel_filemanageri_ao/broker/ActiveObjectInterfaceBroker.h>
#include <qel_filemanageri_ao/external/ConnectionHandler.h>

#include <atomic>
#include <cstdint>
#include <iostream>
#include <memory>
#include <thread>

#include "EventLoopActiveObject.h"

// A host that names the standard it asked its build for (QEL_HOST_STANDARD 17, 20 or 23) checks
// that it got it: a flag of the library's own must not override the host's.
#if defined(QEL_HOST_STANDARD)
#if QEL_HOST_STANDARD == 17
static_assert(__cplusplus == 201703L, "the host asked for C++17");
#elif QEL_HOST_STANDARD == 20
static_assert(__cplusplus == 202002L, "the host asked for C++20");
#elif QEL_HOST_STANDARD == 23
static_assert(__cplusplus > 202002L, "the host asked for C++23");
#else
#error "QEL_HOST_STANDARD must be 17, 20 or 23"
#endif
#endif

namespace {

using namespace qel::iface::filemanageri;

// Where the file's call and its release ran: on the stub loop's thread, or elsewhere.
struct Places {
  std::atomic<int> onLoop{0};
  std::atomic<int> elsewhere{0};
};

class File final : public IFile {
 public:
  File(const host::EventLoop& loop, Places& places) : loop_(loop), places_(places) {}
  ~File() override { note(); }

  bool checkNumberAndValue(std::int32_t number, std::int64_t value) override {
    note();
    return number == value;
  }
  void applyNumberToFile(std::int32_t) override {}

 private:
  void note() { ++(loop_.isCurrentThread() ? places_.onLoop : places_.elsewhere); }

  const host::EventLoop& loop_;
  Places& places_;
};

}  // namespace

int main() {
  host::EventLoop stubLoop;
  host::EventLoop proxyLoop;
  std::thread stubThread([&] { stubLoop.run(); });
  std::thread proxyThread([&] { proxyLoop.run(); });
  auto stubActiveObject = std::make_shared<host::EventLoopActiveObject>(stubLoop);
  auto proxyActiveObject = std::make_shared<host::EventLoopActiveObject>(proxyLoop);
  Places places;
  bool returned = false;
  {
    std::shared_ptr<InterfaceBrokers> brokers = MakeActiveObjectInterfaceBrokers(stubActiveObject, proxyActiveObject);
    auto connection = std::make_shared<qel::proglibs::ipc2::ConnectionHandler>();
    auto stub =
        brokers->broker->makeFileStub(nullptr, 1, connection, brokers, std::make_shared<File>(stubLoop, places));
    auto proxy = std::dynamic_pointer_cast<IFile>(brokers->broker->makeFileProxy(1, connection, brokers));
    returned = proxy != nullptr && proxy->checkNumberAndValue(5, 5);
  }  // the file's release is posted to the stub loop, maybe only by the proxy's release
  // Upstream first: the proxy loop's last tasks may post releases to the stub loop.
  proxyActiveObject->shutdown();
  proxyThread.join();
  stubActiveObject->shutdown();
  stubThread.join();
  bool ok = returned && places.onLoop == 2 && places.elsewhere == 0;
  std::cout << (ok ? "consumer: the call ran on the host's stub loop, returned true, and the file was released there\n"
                   : "consumer: FAILED\n");
  return ok ? 0 : 1;
}
