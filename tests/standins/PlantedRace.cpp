// A deliberate data race, for the ThreadSanitizer build only: two threads write one std::string
// without synchronisation. ThreadSanitizer must report it with the project's suppressions in
// force; if it does not, the suppressions have grown blind to the races they should let through.
#include <string>
#include <thread>

namespace {

std::string shared;  // written by both threads, unguarded: the race

void writeSharedUnguarded(const char* text) {
  for (int i = 0; i < 2000; ++i) shared.assign(text);
}

}  // namespace

int main() {
  std::thread first(writeSharedUnguarded, "written by the first thread, long enough to live on the heap");
  std::thread second(writeSharedUnguarded, "written by the second thread, long enough to live on the heap too");
  first.join();
  second.join();
  return shared.empty() ? 1 : 0;
}
