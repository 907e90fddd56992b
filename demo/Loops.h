// The event loops the demo host runs its two active objects on (qel_demo --loop=<kind>): the
// reference active object, or the host's own loop through a shipped adapter: an asio io_context
// run by a pool of threads, a Qt event loop in a QThread, a GLib main loop.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "activeobjects/ReferenceActiveObject.h"
#include "demo/Console.h"
#include "external/IActiveObject.h"

#if QEL_DEMO_HAVE_ASIO
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "adapters/asio/AsioActiveObject.h"
#endif
#if QEL_DEMO_HAVE_QT
#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include "adapters/qt/QtActiveObject.h"
#endif
#if QEL_DEMO_HAVE_GLIB
#include <glib.h>

#include "adapters/glib/GlibActiveObject.h"
#endif

namespace demo {

using qel::iface::ao::IActiveObject;

// The loop kinds this build of the demo has, for its usage line.
inline std::vector<std::string> loopKinds() {
  std::vector<std::string> kinds{"reference"};
#if QEL_DEMO_HAVE_ASIO
  kinds.emplace_back("asio");
#endif
#if QEL_DEMO_HAVE_QT
  kinds.emplace_back("qt");
#endif
#if QEL_DEMO_HAVE_GLIB
  kinds.emplace_back("glib");
#endif
  return kinds;
}

// Two active objects on two loops of one kind, each loop's threads named after its active object.
// Made and destroyed on the main thread. The host shuts both active objects down and drops every
// reference to them before it destroys this, which then ends the loops and joins their threads.
class Loops {
 public:
  virtual ~Loops() = default;
  std::shared_ptr<IActiveObject> stub;
  std::shared_ptr<IActiveObject> proxy;
};

class ReferenceLoops final : public Loops {
 public:
  ReferenceLoops(const std::string& stubName, const std::string& proxyName) {
    stub = start(stubName);
    proxy = start(proxyName);
  }

 private:
  static std::shared_ptr<IActiveObject> start(const std::string& name) {
    auto activeObject = qel::iface::ao::ReferenceActiveObject::create(name);
    check(activeObject->postFunction([name] { threadName() = name; }), "naming the thread of the " + name);
    return activeObject;
  }
};

#if QEL_DEMO_HAVE_ASIO
// One io_context per active object, each run by two threads: the adapter's queue makes each pool
// one active object.
class AsioLoops final : public Loops {
 public:
  AsioLoops(const std::string& stubName, const std::string& proxyName) {
    stub = qel::iface::ao::adapters::makeAsioActiveObject(stubContext_.get_executor());
    proxy = qel::iface::ao::adapters::makeAsioActiveObject(proxyContext_.get_executor());
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this, stubName] { run(stubContext_, stubName); });
      threads_.emplace_back([this, proxyName] { run(proxyContext_, proxyName); });
    }
  }
  ~AsioLoops() override {
    stub.reset();  // the adapters go before their io_contexts (they were shut down, so they need not)
    proxy.reset();
    stubGuard_.reset();
    proxyGuard_.reset();
    for (std::thread& thread : threads_) thread.join();
  }
  AsioLoops(const AsioLoops&) = delete;
  AsioLoops& operator=(const AsioLoops&) = delete;

 private:
  static void run(asio::io_context& context, const std::string& name) {
    threadName() = name;
    context.run();
  }

  asio::io_context stubContext_;
  asio::io_context proxyContext_;
  asio::executor_work_guard<asio::io_context::executor_type> stubGuard_ = asio::make_work_guard(stubContext_);
  asio::executor_work_guard<asio::io_context::executor_type> proxyGuard_ = asio::make_work_guard(proxyContext_);
  std::vector<std::thread> threads_;
};
#endif

#if QEL_DEMO_HAVE_QT
// One QThread per active object, running its event loop, with a context object living there.
class QtLoops final : public Loops {
 public:
  QtLoops(const std::string& stubName, const std::string& proxyName) {
    if (QCoreApplication::instance() == nullptr) application_ = std::make_unique<QCoreApplication>(argc_, argv_);
    stub = start(stubThread_, stubName);
    proxy = start(proxyThread_, proxyName);
  }
  ~QtLoops() override {
    stub.reset();
    proxy.reset();
    for (QThread* thread : {&stubThread_, &proxyThread_}) {
      thread->quit();
      thread->wait();
    }
  }
  QtLoops(const QtLoops&) = delete;
  QtLoops& operator=(const QtLoops&) = delete;

 private:
  static std::shared_ptr<IActiveObject> start(QThread& thread, const std::string& name) {
    auto* context = new QObject;  // deleted on its thread when that finishes
    context->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, context, &QObject::deleteLater);
    thread.start();
    auto activeObject = std::make_shared<qel::iface::ao::adapters::QtActiveObject>(context);
    check(activeObject->postFunction([name] { threadName() = name; }), "naming the thread of the " + name);
    return activeObject;
  }

  int argc_ = 1;
  char program_[9] = "qel_demo";
  char* argv_[2] = {program_, nullptr};
  std::unique_ptr<QCoreApplication> application_;
  QThread stubThread_;
  QThread proxyThread_;
};
#endif

#if QEL_DEMO_HAVE_GLIB
// One GMainContext per active object, run by a GMainLoop on a thread of its own.
class GlibLoops final : public Loops {
 public:
  GlibLoops(const std::string& stubName, const std::string& proxyName) : stubSide_(stubName), proxySide_(proxyName) {
    stub = std::make_shared<qel::iface::ao::adapters::GlibActiveObject>(stubSide_.context);
    proxy = std::make_shared<qel::iface::ao::adapters::GlibActiveObject>(proxySide_.context);
  }
  ~GlibLoops() override {
    stub.reset();
    proxy.reset();
  }

 private:
  struct Side {
    explicit Side(const std::string& name)
        : context(g_main_context_new()), loop(g_main_loop_new(context, FALSE)), thread([this, name] {
            threadName() = name;
            g_main_context_push_thread_default(context);
            g_main_loop_run(loop);
            g_main_context_pop_thread_default(context);
          }) {
      // A quit before the loop runs would be lost: wait until it runs.
      while (g_main_loop_is_running(loop) == FALSE) std::this_thread::yield();
    }
    ~Side() {
      g_main_loop_quit(loop);
      thread.join();
      g_main_loop_unref(loop);
      g_main_context_unref(context);
    }
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;

    GMainContext* context;
    GMainLoop* loop;
    std::thread thread;
  };
  Side stubSide_;
  Side proxySide_;
};
#endif

// Makes the loops of `kind`; throws std::invalid_argument for a kind this build does not have.
inline std::unique_ptr<Loops> makeLoops(const std::string& kind, const std::string& stubName,
                                        const std::string& proxyName) {
  if (kind == "reference") return std::make_unique<ReferenceLoops>(stubName, proxyName);
#if QEL_DEMO_HAVE_ASIO
  if (kind == "asio") return std::make_unique<AsioLoops>(stubName, proxyName);
#endif
#if QEL_DEMO_HAVE_QT
  if (kind == "qt") return std::make_unique<QtLoops>(stubName, proxyName);
#endif
#if QEL_DEMO_HAVE_GLIB
  if (kind == "glib") return std::make_unique<GlibLoops>(stubName, proxyName);
#endif
  throw std::invalid_argument("no loop '" + kind + "' in this build");
}

}  // namespace demo
