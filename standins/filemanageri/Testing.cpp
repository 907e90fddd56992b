// The hook of Testing.h, kept out of the binding library.
//
// This file defines each base make-proxy operation of InterfaceBroker in the test binary
// itself. The dynamic linker binds every use of a symbol to the executable's definition first,
// so for the whole process these definitions take the place of the binding library's (a broker's
// call of the base operation, and the slots of the base vtable). Each returns what the factory
// set by setProxyFactoryForTesting makes, and otherwise calls the binding library's own
// definition, which dlsym(RTLD_NEXT) finds under the symbol name of the operation: the name the
// executable exports its own definition under, as dladdr reports it. The binding library thus
// needs no hook, and the same one works against the stand-in and against an installed platform.
#include "standins/filemanageri/Testing.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "external/InterfaceBroker.h"

namespace qel::iface::filemanageri {
namespace {

using proglibs::ipc2::ConnectionHandler;
using proglibs::ipc2::IProxy;
using MakeProxy = std::shared_ptr<IProxy> (InterfaceBroker::*)(int, std::shared_ptr<ConnectionHandler>,
                                                               std::shared_ptr<InterfaceBrokers>);

std::mutex factoryMutex;
testing::ProxyFactory proxyFactory;  // guarded by factoryMutex

testing::ProxyFactory currentFactory() {
  std::lock_guard<std::mutex> lock(factoryMutex);
  return proxyFactory;
}

// The symbol of the function that called this one, as the executable exports it.
[[gnu::noinline]] std::string callerSymbol() {
  Dl_info info{};
  if (dladdr(__builtin_return_address(0), &info) == 0 || info.dli_sname == nullptr) return {};
  return info.dli_sname;
}

// The binding library's definition of the operation `symbol` names, as a member pointer (the
// Itanium C++ ABI's form of a non-virtual one: the address and a zero adjustment).
MakeProxy platformOperation(const std::string& symbol, const char* operation) {
  // The symbol must be the operation's, as mangled: its name with its length in front.
  const std::string mangled = std::to_string(std::strlen(operation)) + operation + "E";
  if (symbol.find("InterfaceBroker") == std::string::npos || symbol.find(mangled) == std::string::npos) {
    throw std::logic_error(std::string("the test hook for InterfaceBroker::") + operation +
                           " is not exported by the test binary (found '" + symbol + "')");
  }
  void* address = dlsym(RTLD_NEXT, symbol.c_str());
  if (address == nullptr) {
    throw std::logic_error("the binding library does not define " + symbol);
  }
  struct {
    void* function;
    std::ptrdiff_t adjustment;
  } representation{address, 0};
  static_assert(sizeof(MakeProxy) == sizeof(representation), "expects the Itanium C++ ABI's member pointers");
  MakeProxy result;
  std::memcpy(&result, &representation, sizeof result);
  return result;
}

}  // namespace

void testing::setProxyFactoryForTesting(ProxyFactory factory) {
  std::lock_guard<std::mutex> lock(factoryMutex);
  proxyFactory = std::move(factory);
}

// One definition per operation: the factory's proxy, else the binding library's.
#define QEL_TESTING_MAKE_PROXY(Operation, interfaceName)                                                    \
  std::shared_ptr<IProxy> InterfaceBroker::Operation(int id, std::shared_ptr<ConnectionHandler> connection, \
                                                     std::shared_ptr<InterfaceBrokers> brokers) {           \
    if (testing::ProxyFactory factory = currentFactory()) return factory(interfaceName, id);                \
    static const MakeProxy platform = platformOperation(callerSymbol(), #Operation);                        \
    return (this->*platform)(id, std::move(connection), std::move(brokers));                                \
  }

QEL_TESTING_MAKE_PROXY(makeFilemanagerProxy, "IFilemanager")
QEL_TESTING_MAKE_PROXY(makeFileRecoveryListenerProxy, "IFileRecoveryListener")
QEL_TESTING_MAKE_PROXY(makeFileRecoverySessionProxy, "IFileRecoverySession")
QEL_TESTING_MAKE_PROXY(makeFilesRecoveredListenerProxy, "IFilesRecoveredListener")
QEL_TESTING_MAKE_PROXY(makeFileProxy, "IFile")

#undef QEL_TESTING_MAKE_PROXY

}  // namespace qel::iface::filemanageri
