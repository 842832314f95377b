#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "config/dir.h"

namespace tl::config {
namespace {

struct UserEntry {
  std::string name;
  std::string home;
};

// This process's user in the user database, when it has an entry.
std::optional<UserEntry> thisUser() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (int tries = 0; tries < 6; ++tries) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 4);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return UserEntry{pw.pw_name ? pw.pw_name : "", pw.pw_dir ? pw.pw_dir : ""};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home);
  // Without HOME (a service manager, `env -i`) the user database still knows the folder; a
  // shared temporary folder or the working folder would let another user plant our files.
  auto user = thisUser();
  if (!user || !user->home.starts_with('/')) return std::nullopt;
  return user->home;
}

std::string UserName() {
  auto user = thisUser();
  if (user && !user->name.empty()) return user->name;
  return std::to_string(::geteuid());
}

}  // namespace tl::config
