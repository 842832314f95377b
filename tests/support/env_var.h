#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tl::testing {

// Sets (or with nullopt unsets) an environment variable for one scope, then puts back what
// was there before.
class EnvVar {
 public:
  // Changing the environment is unsafe while another thread reads it: each test sets its
  // variables before it starts a thread and restores them after joining them.
  // NOLINTBEGIN(concurrency-mt-unsafe)
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // NOLINTEND(concurrency-mt-unsafe)
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace tl::testing
