// A plugin the exit host opens with dlopen: it serves a file on an active object that never runs
// its queue, and has client threads wait in calls through the file's wrapper until stop().
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker/ActiveObjectInterfaceBroker.h"
#include "tests/support/ManualActiveObject.h"

namespace {

using qel::iface::filemanageri::IFile;

class AnyFile final : public IFile {
 public:
  bool checkNumberAndValue(std::int32_t, std::int64_t) override { return true; }
  void applyNumberToFile(std::int32_t) override {}
};

constexpr std::size_t kClients = 4;

struct Plugin {
  std::shared_ptr<qel::testing::ManualActiveObject> activeObject = std::make_shared<qel::testing::ManualActiveObject>();
  std::shared_ptr<IFile> file;
  std::vector<std::thread> clients;
  std::vector<std::string> outcomes = std::vector<std::string>(kClients);
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void* qel_exit_plugin_start() {
  auto* plugin = new Plugin;
  auto brokers = qel::iface::filemanageri::MakeActiveObjectInterfaceBrokers(plugin->activeObject, plugin->activeObject);
  auto stub = brokers->broker->makeFileStub(nullptr, 1, nullptr, brokers, std::make_shared<AnyFile>());
  plugin->file = brokers->broker->InterfaceBroker::getFileInstance(stub);
  for (std::size_t i = 0; i < kClients; ++i) {
    plugin->clients.emplace_back([plugin, i] {
      try {
        plugin->file->checkNumberAndValue(1, 1);
        plugin->outcomes[i] = "answered";
      } catch (const std::future_error& e) {
        plugin->outcomes[i] = e.code() == std::future_errc::broken_promise ? "broken promise" : e.what();
      } catch (const std::exception& e) {
        plugin->outcomes[i] = e.what();
      }
    });
  }
  while (plugin->activeObject->queuedItems() < kClients) std::this_thread::yield();
  return plugin;
}

// Shuts the active object down with the clients' calls queued, so that each waiter gets a broken
// promise, joins them and returns how many got anything else.
extern "C" __attribute__((visibility("default"))) int qel_exit_plugin_stop(void* handle) {
  auto* plugin = static_cast<Plugin*>(handle);
  plugin->activeObject->shutdown();
  int wrong = 0;
  for (std::size_t i = 0; i < kClients; ++i) {
    plugin->clients[i].join();
    if (plugin->outcomes[i] != "broken promise") {
      std::fprintf(stderr, "client %zu: %s\n", i, plugin->outcomes[i].c_str());
      ++wrong;
    }
  }
  plugin->file.reset();
  delete plugin;
  return wrong;
}
