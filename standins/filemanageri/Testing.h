// Test hooks of the binding library, for the tests of what a broker does with the proxies it is
// given. Linked into test binaries only (library qel_filemanageri_testing); no installed library
// holds them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "external/IpcTypes.h"

namespace qel::iface::filemanageri::testing {

// Makes the base make-proxy operations return what `factory` returns instead of the binding
// library's proxy: `factory` gets the interface name ("IFile", ...) and the id. An empty function
// restores the binding library's proxies. For tests of what a broker does with an empty or a
// foreign proxy. May be called from any thread; a make-proxy that has already read the factory
// finishes with it.
using ProxyFactory = std::function<std::shared_ptr<proglibs::ipc2::IProxy>(const std::string& interfaceName, int id)>;
void setProxyFactoryForTesting(ProxyFactory factory);

}  // namespace qel::iface::filemanageri::testing
