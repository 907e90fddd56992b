// A host that opens the library (through a plugin) with dlopen after its own globals exist, and
// shuts an active object down from a global's destructor at exit, with calls still queued: the
// library's statics are destroyed by then, and every waiter must still be released cleanly.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

using Start = void* (*)();
using Stop = int (*)(void*);

// Made before the plugin is opened, so destroyed after the plugin's libraries' statics.
struct StopsAtExit {
  Stop stop = nullptr;
  void* handle = nullptr;
  ~StopsAtExit() {
    if (stop == nullptr) return;
    const int wrong = stop(handle);
    if (wrong != 0) {
      std::fprintf(stderr, "%d waiters were not released with a broken promise\n", wrong);
      _exit(1);
    }
    std::printf("every waiter was released at exit\n");
  }
} stopsAtExit;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <plugin>\n", argv[0]);
    return 2;
  }
  void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  auto start = reinterpret_cast<Start>(dlsym(plugin, "qel_exit_plugin_start"));
  auto stop = reinterpret_cast<Stop>(dlsym(plugin, "qel_exit_plugin_stop"));
  if (start == nullptr || stop == nullptr) {
    std::fprintf(stderr, "dlsym: %s\n", dlerror());
    return 2;
  }
  stopsAtExit.handle = start();
  stopsAtExit.stop = stop;
  return 0;
}
