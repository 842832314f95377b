#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tl::sys {

// What a finished run gave.
struct RunResult {
  std::string out;       // everything the program wrote to standard output
  Result<void> outcome;  // success when it exited with status 0, else why it did not
  int status = -1;  // its exit status, or -1 when it did not exit by itself (killed, not started)
  bool cancelled = false;  // ended early because the caller's Cancel asked for it
};

// Asked before the program starts and about every 100 ms while it runs; true ends the run at
// once (a program not yet started is never started). Called on the running thread only.
using Cancel = std::function<bool()>;

// Runs `program` (a path, not looked up in PATH, no shell) with `args` as its arguments,
// standard input empty (or `input`, below), and waits at most `limit`. The error is "<program>: <start failure>",
// "<program>: exit status <n>: <standard error>" or "<program>: timed out after <limit>";
// at the deadline the program and its whole process group are killed.
[[nodiscard]] RunResult run(std::chrono::milliseconds limit, const std::string& program,
                            const std::vector<std::string>& args);
// The same, and ended early, with the program's whole process group, as soon as `cancel`
// (when set) gives true; the error is then "<program>: cancelled". A dialog that is no longer
// wanted closes this way.
[[nodiscard]] RunResult run(std::chrono::milliseconds limit, const std::string& program,
                            const std::vector<std::string>& args, const Cancel& cancel);

// The same with `input` (at most 16 KiB) as the program's standard input instead of an
// empty one: the way to hand a program text that must not show in the process list, which
// every user of the computer can read (a command line, unlike standard input, is public).
[[nodiscard]] RunResult run(std::chrono::milliseconds limit, const std::string& program,
                            const std::vector<std::string>& args, const Cancel& cancel,
                            const std::string& input);

// The form of `run`, for code that tests hand prepared results.
using Runner = std::function<RunResult(std::chrono::milliseconds limit, const std::string& program,
                                       const std::vector<std::string>& args)>;

// Starts `program` (a path, no shell) with `args` and does not wait for it; it is reaped
// in the background when it ends. Returns the error of starting it.
[[nodiscard]] Result<void> startDetached(const std::string& program,
                                         const std::vector<std::string>& args);

// Closes every file descriptor from `lowest` up; called in a new child before exec, so it
// only makes async-signal-safe calls. One definition per back end.
void closeFrom(int lowest);

}  // namespace tl::sys
