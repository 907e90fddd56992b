// The active-object contract on the Qt adapter: a context object living in a QThread that runs
// its event loop.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <memory>

#include "adapters/qt/QtActiveObject.h"
#include "testing/ActiveObjectContract.h"

namespace {

using qel::iface::ao::IActiveObject;

// A QThread running its event loop, and a context object living there; the context is deleted
// on that thread when it finishes.
class QtLoop {
 public:
  QtLoop() : context_(new QObject) {
    context_->moveToThread(&thread_);
    QObject::connect(&thread_, &QThread::finished, context_, &QObject::deleteLater);
    thread_.start();
    activeObject_ = std::make_shared<qel::iface::ao::adapters::QtActiveObject>(context_);
  }
  ~QtLoop() {
    activeObject_.reset();
    thread_.quit();
    thread_.wait();
  }
  QtLoop(const QtLoop&) = delete;
  QtLoop& operator=(const QtLoop&) = delete;

  std::shared_ptr<IActiveObject> activeObject() const { return activeObject_; }

 private:
  QThread thread_;
  QObject* context_;
  std::shared_ptr<IActiveObject> activeObject_;
};

}  // namespace

using namespace qel::iface::ao::contract;
INSTANTIATE_TYPED_TEST_SUITE_P(Qt, ActiveObjectContract, ::testing::Types<QtLoop>, LoopIndex);

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
