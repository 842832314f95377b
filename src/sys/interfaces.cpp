// getifaddrs and the UDP route probe behave alike on Linux and macOS: one file serves both.
#include "sys/interfaces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/ip.h"

namespace tl::sys {

Result<std::vector<Interface>> Interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::unexpected(SysError("getifaddrs"));
  std::vector<Interface> out;
  // getifaddrs gives one entry per address; entries of one interface are grouped by name
  // in the order the system lists the interfaces.
  std::vector<std::string> names;
  for (ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    std::string name = e->ifa_name ? e->ifa_name : "";
    size_t k = 0;
    while (k < names.size() && names[k] != name) ++k;
    if (k == names.size()) {
      names.push_back(name);
      out.push_back(Interface{.Up = (e->ifa_flags & IFF_UP) != 0,
                              .Loopback = (e->ifa_flags & IFF_LOOPBACK) != 0,
                              .Addrs = {}});
    }
    if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(e->ifa_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) out[k].Addrs.emplace_back(buf);
  }
  freeifaddrs(list);
  return out;
}

std::vector<std::string> PrivateAddrs(const std::vector<Interface>& ifaces) {
  std::vector<std::string> out;
  for (const Interface& i : ifaces) {
    if (!i.Up || i.Loopback) continue;
    for (const std::string& a : i.Addrs) {
      if (ip::IsPrivateV4(a)) out.push_back(a);
    }
  }
  return out;
}

std::vector<std::string> AllIPs() {
  Result<std::vector<Interface>> ifaces = Interfaces();
  if (!ifaces) return {};
  return PrivateAddrs(*ifaces);
}

std::optional<std::string> RouteAddr() {
  // socket() then FD_CLOEXEC: macOS's socket() takes no close-on-exec flag. The moment
  // between the two is harmless, since every child the program starts closes what it did not
  // ask for.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return std::nullopt;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);  // the discard port of the documentation address 192.0.2.1
  inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  std::optional<std::string> out;
  // Connecting a UDP socket sends no packet; it only makes the system choose the route.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char buf[INET_ADDRSTRLEN];
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) {
      out = buf;
    }
  }
  ::close(fd);
  return out;
}

std::string ChoosePrimary(const std::optional<std::string>& route,
                          const std::vector<std::string>& all) {
  if (route && ip::IsPrivateV4(*route)) return *route;
  return all.empty() ? std::string() : all.front();
}

std::string PrimaryIP() {
  std::optional<std::string> route = RouteAddr();
  if (route && ip::IsPrivateV4(*route)) return *route;
  return ChoosePrimary(std::nullopt, AllIPs());
}

}  // namespace tl::sys
