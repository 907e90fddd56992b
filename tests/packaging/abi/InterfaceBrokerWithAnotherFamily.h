// A base broker as it looks once the interface package has grown a family (IFileIndex) that the
// active-object broker does not override yet. It is never compiled: the exported-symbol check
// reads it in place of external/InterfaceBroker.h and must name the three missing overrides.
#pragma once

#include "external/InterfaceBroker.h"

namespace qel::iface::filemanageri::grown {

class IFileIndex;

class QEL_INTERFACE InterfaceBroker : public filemanageri::InterfaceBroker {
 public:
  virtual std::shared_ptr<IProxy> makeFileIndexProxy(int id, std::shared_ptr<ConnectionHandler> connection,
                                                     std::shared_ptr<InterfaceBrokers> brokers);
  virtual std::shared_ptr<IStub> makeFileIndexStub(void* context, int id, std::shared_ptr<ConnectionHandler> connection,
                                                   std::shared_ptr<InterfaceBrokers> brokers,
                                                   std::shared_ptr<IFileIndex> object);
  virtual std::shared_ptr<IFileIndex> getFileIndexInstance(std::shared_ptr<IStub> stub);

  virtual std::shared_ptr<IFile> getFileInstance(std::shared_ptr<IStub> stub);
};

}  // namespace qel::iface::filemanageri::grown
