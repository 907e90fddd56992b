// A base broker as it looks once the interface package has grown a family that the active-object
// broker does not override yet. It is never compiled: the exported-symbol check reads it in place
// of external/InterfaceBroker.h and must name the three missing overrides. The family's name,
// IPackagingFixtureFamily, is one no real interface will take, so that the check keeps rejecting
// this fixture whatever families the package grows.
#pragma once

#include "external/InterfaceBroker.h"

namespace qel::iface::filemanageri::grown {

class IPackagingFixtureFamily;

class QEL_INTERFACE InterfaceBroker : public filemanageri::InterfaceBroker {
 public:
  virtual std::shared_ptr<IProxy> makePackagingFixtureFamilyProxy(int id, std::shared_ptr<ConnectionHandler> connection,
                                                                  std::shared_ptr<InterfaceBrokers> brokers);
  virtual std::shared_ptr<IStub> makePackagingFixtureFamilyStub(void* context, int id,
                                                                std::shared_ptr<ConnectionHandler> connection,
                                                                std::shared_ptr<InterfaceBrokers> brokers,
                                                                std::shared_ptr<IPackagingFixtureFamily> object);
  virtual std::shared_ptr<IPackagingFixtureFamily> getPackagingFixtureFamilyInstance(std::shared_ptr<IStub> stub);

  virtual std::shared_ptr<IFile> getFileInstance(std::shared_ptr<IStub> stub);
};

}  // namespace qel::iface::filemanageri::grown
