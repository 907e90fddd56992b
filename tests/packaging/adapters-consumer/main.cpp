// A host of its own, built against the installed package: it runs its two event loops of one
// kind (asio, Qt or GLib, chosen when built with QEL_CONSUMER_ASIO, _QT or _GLIB) and gives them
// to the broker through the shipped adapter, serves a file through a stub the broker makes and
// calls it through a proxy the broker makes. Exit code 0 when the call ran on the stub loop, its
// result came back and the file was released there too.
#include <qel_filemanageri_ao/broker/ActiveObjectInterfaceBroker.h>
#include <qel_filemanageri_ao/external/ConnectionHandler.h>
#include <qel_filemanageri_ao/external/IActiveObject.h>

#include <atomic>
#include <cstdint>
#include <iostream>
#include <memory>
#include <thread>

#if QEL_CONSUMER_ASIO
#include <qel_filemanageri_ao/adapters/asio/AsioActiveObject.h>

// The package's asio component gives a host the asio its adapter was built for: with Boost.Asio it
// defines QEL_AO_ASIO_WITH_BOOST. QEL_CONSUMER_EXPECT_BOOST says which one this host expects.
#if defined(QEL_AO_ASIO_WITH_BOOST)
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
namespace asio = boost::asio;
#else
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#endif
#if QEL_CONSUMER_EXPECT_BOOST && !defined(QEL_AO_ASIO_WITH_BOOST)
#error "the package's asio adapter was built for Boost.Asio, but the host was not given QEL_AO_ASIO_WITH_BOOST"
#elif !QEL_CONSUMER_EXPECT_BOOST && defined(QEL_AO_ASIO_WITH_BOOST)
#error "the package's asio adapter was built for standalone asio, but the host was given QEL_AO_ASIO_WITH_BOOST"
#endif
#elif QEL_CONSUMER_QT
#include <qel_filemanageri_ao/adapters/qt/QtActiveObject.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#elif QEL_CONSUMER_GLIB
#include <glib.h>
#include <qel_filemanageri_ao/adapters/glib/GlibActiveObject.h>
#endif

namespace {

using namespace qel::iface::filemanageri;
using qel::iface::ao::IActiveObject;

#if QEL_CONSUMER_ASIO
const char* const kLoop = "asio";
// An io_context run by two threads; the adapter's strand makes them one active object.
class HostLoop {
 public:
  HostLoop() {
    for (std::thread& thread : threads_) thread = std::thread([this] { context_.run(); });
  }
  ~HostLoop() {
    guard_.reset();
    for (std::thread& thread : threads_) thread.join();
  }
  std::shared_ptr<IActiveObject> makeActiveObject() {
    return qel::iface::ao::adapters::makeAsioActiveObject(context_.get_executor());
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(context_);
  std::thread threads_[2];
};
#elif QEL_CONSUMER_QT
const char* const kLoop = "Qt";
// A QThread running its event loop, with a context object that lives there.
class HostLoop {
 public:
  HostLoop() : context_(new QObject) {
    context_->moveToThread(&thread_);
    QObject::connect(&thread_, &QThread::finished, context_, &QObject::deleteLater);
    thread_.start();
  }
  ~HostLoop() {
    thread_.quit();
    thread_.wait();
  }
  std::shared_ptr<IActiveObject> makeActiveObject() {
    return std::make_shared<qel::iface::ao::adapters::QtActiveObject>(context_);
  }

 private:
  QThread thread_;
  QObject* context_;
};
#elif QEL_CONSUMER_GLIB
const char* const kLoop = "GLib";
// A main context of its own, run by a GMainLoop on a thread of its own.
class HostLoop {
 public:
  HostLoop()
      : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)), thread_([this] {
          g_main_context_push_thread_default(context_);
          g_main_loop_run(loop_);
          g_main_context_pop_thread_default(context_);
        }) {
    while (g_main_loop_is_running(loop_) == FALSE) std::this_thread::yield();  // a quit before run is lost
  }
  ~HostLoop() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  std::shared_ptr<IActiveObject> makeActiveObject() {
    return std::make_shared<qel::iface::ao::adapters::GlibActiveObject>(context_);
  }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};
#endif

// Where the file's call and its release ran: on the stub loop, or elsewhere.
struct Places {
  std::atomic<int> onLoop{0};
  std::atomic<int> elsewhere{0};
};

class File final : public IFile {
 public:
  File(const IActiveObject& loop, Places& places) : loop_(loop), places_(places) {}
  ~File() override { note(); }
  bool checkNumberAndValue(std::int32_t number, std::int64_t value) override {
    note();
    return number == value;
  }
  void applyNumberToFile(std::int32_t) override {}

 private:
  void note() { ++(loop_.isCurrentThread() ? places_.onLoop : places_.elsewhere); }
  const IActiveObject& loop_;
  Places& places_;
};

}  // namespace

int main(int argc, char** argv) {
#if QEL_CONSUMER_QT
  QCoreApplication application(argc, argv);
#else
  (void)argc;
  (void)argv;
#endif
  Places places;
  bool returned = false;
  {
    HostLoop stubLoop;
    HostLoop proxyLoop;
    std::shared_ptr<IActiveObject> stubActiveObject = stubLoop.makeActiveObject();
    std::shared_ptr<IActiveObject> proxyActiveObject = proxyLoop.makeActiveObject();
    {
      std::shared_ptr<InterfaceBrokers> brokers = MakeActiveObjectInterfaceBrokers(stubActiveObject, proxyActiveObject);
      auto connection = std::make_shared<qel::proglibs::ipc2::ConnectionHandler>();
      auto stub = brokers->broker->makeFileStub(nullptr, 1, connection, brokers,
                                                std::make_shared<File>(*stubActiveObject, places));
      auto proxy = std::dynamic_pointer_cast<IFile>(brokers->broker->makeFileProxy(1, connection, brokers));
      returned = proxy != nullptr && proxy->checkNumberAndValue(5, 5);
    }
    // Upstream first; each shutdown() waits until the releases queued on its loop have run.
    proxyActiveObject->shutdown();
    stubActiveObject->shutdown();
    stubActiveObject.reset();
    proxyActiveObject.reset();
  }  // the loops end here
  const bool ok = returned && places.onLoop == 2 && places.elsewhere == 0;
  std::cout << "adapters consumer (" << kLoop << "): "
            << (ok ? "the call ran on the host's stub loop, returned true, and the file was released there\n"
                   : "FAILED\n");
  return ok ? 0 : 1;
}
