// Test hooks of the binding library stand-in.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "external/IpcTypes.h"
#include "external/Visibility.h"

namespace qel::iface::filemanageri::testing {

// Makes the base make-proxy operations return what `factory` returns instead of their loopback
// proxy: `factory` gets the interface name ("IFile", ...) and the id. An empty function restores
// the loopback proxies. For tests of what a broker does with an empty or a foreign proxy.
using ProxyFactory = std::function<std::shared_ptr<proglibs::ipc2::IProxy>(const std::string& interfaceName, int id)>;
QEL_INTERFACE void setProxyFactoryForTesting(ProxyFactory factory);

}  // namespace qel::iface::filemanageri::testing
