// The broker's three operations, written once for every interface: wrap an object for its stub,
// wrap an IPC proxy for the host, and unwrap the object behind a stub.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "external/IActiveObject.h"
#include "external/IpcTypes.h"
#include "wrappers/detail/Wrapped.h"

namespace qel::iface::filemanageri::detail {

using ActiveObjectRef = std::shared_ptr<ao::IActiveObject>;

// Wraps the local `object` in the stub-side wrapper W, whose calls run on `stubActiveObject`.
template <class W>
std::shared_ptr<typename W::Interface> wrapForStub(std::shared_ptr<typename W::Interface> object,
                                                   const ActiveObjectRef& stubActiveObject,
                                                   const ActiveObjectRef& proxyActiveObject) {
  return std::make_shared<W>(std::move(object), stubActiveObject, proxyActiveObject);
}

// Wraps the IPC proxy made by the base broker in the proxy-side wrapper WP, whose calls run on
// `proxyActiveObject`, and returns the wrapper's IProxy part. An empty proxy gives an empty
// pointer. Throws std::invalid_argument, releasing the proxy on the calling thread, when the proxy
// does not implement the wrapper's interface (`interfaceName`).
template <class WP>
std::shared_ptr<proglibs::ipc2::IProxy> wrapForHost(std::shared_ptr<proglibs::ipc2::IProxy> proxy,
                                                    const ActiveObjectRef& stubActiveObject,
                                                    const ActiveObjectRef& proxyActiveObject,
                                                    const char* interfaceName) {
  if (!proxy) return nullptr;
  if (dynamic_cast<typename WP::Interface*>(proxy.get()) == nullptr) {
    throw std::invalid_argument(std::string("the proxy made by the binding library does not implement ") +
                                interfaceName);
  }
  return std::make_shared<WP>(std::move(proxy), stubActiveObject, proxyActiveObject);
}

// Returns the object that the stub-side wrapper W behind `instance` wraps, made by any broker of
// this library, or an empty pointer when `instance` is not such a wrapper: an empty instance, an
// object a plain broker's stub serves, or a proxy-side wrapper (also a W, but its inside is an IPC
// proxy that must only be called on the proxy active object, so it is never handed out).
template <class W>
std::shared_ptr<typename W::Interface> unwrap(const std::shared_ptr<typename W::Interface>& instance) {
  const auto* wrapper = dynamic_cast<const W*>(instance.get());
  if (wrapper == nullptr || dynamic_cast<const WrappedProxyBase<W>*>(wrapper) != nullptr) return nullptr;
  return wrapper->getInner();
}

}  // namespace qel::iface::filemanageri::detail
