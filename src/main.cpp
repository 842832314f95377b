#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/entry.h"
#include "sys/exe.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  tl::sys::NoteStart(argc > 0 ? argv[0] : nullptr);
  auto entry = tl::app::SystemEntry();
  int status = tl::app::Main(std::vector<std::string>(argv + 1, argv + argc), entry);
  std::fflush(stdout);
  std::fflush(stderr);
  // Services, background tasks and open dialogs end with the process; nothing is left to
  // save, since every change was saved when it was made.
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips the leak check that would run at exit; a leak ends the process with
  // the sanitizer's exit status instead of `status`.
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}
