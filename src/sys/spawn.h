#pragma once

#include <sys/types.h>

#include "base/error.h"

namespace tl::sys {

// Starts `argv[0]` (a path, no PATH lookup) with the null-terminated `argv` and this
// process's environment, in a process group of its own, with `in`, `out` and `err` as its
// standard input, output and error and no other descriptor of ours, default signal actions
// and an empty signal mask. A program that cannot be executed is an error of starting:
// "exec: <errno text>"; other failures name their call. One definition per back end:
// linux/os_linux.cpp (fork and exec), mac/os_mac.cpp (posix_spawn).
[[nodiscard]] Result<pid_t> startChild(char* const argv[], int in, int out, int err);

}  // namespace tl::sys
