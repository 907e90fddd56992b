// A host built with hidden visibility against a reference active object built the same way (as a
// host that sets CMAKE_CXX_VISIBILITY_PRESET hidden builds this tree as a subproject): it uses the
// whole public API, so it only links when all of it is exported.
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "activeobjects/ReferenceActiveObject.h"
#include "dispatch/CallOnActiveObject.h"

int main() {
  using qel::iface::ao::ReferenceActiveObject;
  auto made = std::make_shared<ReferenceActiveObject>("made");
  made->setSpinBeforeSleep(std::chrono::microseconds(0));
  made->setErrorHandler([](std::exception_ptr) {});
  made->start();
  auto created = ReferenceActiveObject::create("created");
  bool ranOnThread = false;
  const bool posted = created->postFunction([&] { ranOnThread = created->isCurrentThread(); });
  const int answer = made->callOnActiveObject([] { return 42; }).get();
  created->shutdown();
  made->shutdown();
  const bool ok = posted && ranOnThread && answer == 42 && made->queuedItems() == 0 && created->name() == "created";
  std::printf("%s\n", ok ? "the public API links and works" : "the public API misbehaved");
  return ok ? 0 : 1;
}
