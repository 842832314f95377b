#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/entry.h"
#include "app/exe.h"

int main(int argc, char** argv) {
  tl::app::NoteStart(argc > 0 ? argv[0] : nullptr);
  auto entry = tl::app::SystemEntry();
  int status = tl::app::Main(std::vector<std::string>(argv + 1, argv + argc), entry);
  std::fflush(stdout);
  std::fflush(stderr);
  // Services, background tasks and open dialogs end with the process; nothing is left to
  // save, since every change was saved when it was made.
  ::_exit(status);
}
