// The active-object contract on the reference active object.
#include <memory>

#include "activeobjects/ReferenceActiveObject.h"
#include "testing/ActiveObjectContract.h"

namespace {

// A started reference active object; its destructor joins its thread.
class ReferenceLoop {
 public:
  std::shared_ptr<qel::iface::ao::IActiveObject> activeObject() const { return activeObject_; }

 private:
  std::shared_ptr<qel::iface::ao::ReferenceActiveObject> activeObject_ =
      qel::iface::ao::ReferenceActiveObject::create("contract");
};

}  // namespace

using namespace qel::iface::ao::contract;
INSTANTIATE_TYPED_TEST_SUITE_P(Reference, ActiveObjectContract, ::testing::Types<ReferenceLoop>, LoopIndex);
