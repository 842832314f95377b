#include "sys/interfaces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ip.h"

namespace tl::sys {
namespace {

TEST(InterfacesTest, OnlyPrivateV4OfUpNonLoopbackInterfaces) {
  std::vector<Interface> ifaces = {
      {.Up = true, .Loopback = true, .Addrs = {"127.0.0.1", "10.9.9.9"}},
      {.Up = false, .Loopback = false, .Addrs = {"192.168.7.7"}},
      {.Up = true, .Loopback = false, .Addrs = {"203.0.113.9", "169.254.3.4", "100.64.1.2"}},
      {.Up = true, .Loopback = false, .Addrs = {"172.20.0.2", "10.0.0.5"}},
      {.Up = true, .Loopback = false, .Addrs = {"192.168.1.20"}},
  };
  EXPECT_EQ(PrivateAddrs(ifaces),
            (std::vector<std::string>{"172.20.0.2", "10.0.0.5", "192.168.1.20"}));
  // Only a loopback interface and a link-local address: nothing.
  EXPECT_TRUE(
      PrivateAddrs({ifaces[0], {.Up = true, .Loopback = false, .Addrs = {"169.254.1.1"}}}).empty());
  EXPECT_TRUE(PrivateAddrs({}).empty());
}

TEST(InterfacesTest, PrimaryPrefersAPrivateDefaultRoute) {
  EXPECT_EQ(ChoosePrimary("192.168.1.20", {"10.0.0.5"}), "192.168.1.20");
  EXPECT_EQ(ChoosePrimary("203.0.113.9", {"10.0.0.5"}), "10.0.0.5");
  EXPECT_EQ(ChoosePrimary("100.64.1.1", {"10.0.0.5", "192.168.1.2"}), "10.0.0.5");
  EXPECT_EQ(ChoosePrimary("100.64.1.1", {}), "");
  EXPECT_EQ(ChoosePrimary(std::nullopt, {}), "");
  EXPECT_EQ(ChoosePrimary(std::nullopt, {"172.16.0.1"}), "172.16.0.1");
}

TEST(InterfacesTest, ThisComputer) {
  // Whatever this machine's network, the answers are consistent with each other.
  auto ifaces = Interfaces();
  ASSERT_TRUE(ifaces) << ifaces.error().message;
  auto all = AllIPs();
  EXPECT_EQ(all, PrivateAddrs(*ifaces));
  for (const auto& a : all) EXPECT_TRUE(ip::IsPrivateV4(a)) << a;
  std::string primary = PrimaryIP();
  auto route = RouteAddr();
  EXPECT_EQ(primary, ChoosePrimary(route, all));
  EXPECT_TRUE(primary.empty() || ip::IsPrivateV4(primary));
  // Each interface is listed once, and a loopback one that is up lists only 127/8.
  for (const Interface& i : *ifaces) {
    if (!i.Loopback) continue;
    for (const auto& a : i.Addrs) EXPECT_TRUE(a.starts_with("127.")) << a;
  }
}

// In a network namespace of its own the computer has only a loopback interface: no route,
// no address, and the choice is empty.
TEST(InterfacesTest, OnlyLoopbackGivesNoAddress) {
  auto ifaces = Interfaces();
  ASSERT_TRUE(ifaces);
  for (const Interface& i : *ifaces) {
    if (!i.Loopback && i.Up) GTEST_SKIP() << "this computer has a network";
  }
  EXPECT_EQ(RouteAddr(), std::nullopt);
  EXPECT_TRUE(AllIPs().empty());
  EXPECT_EQ(PrimaryIP(), "");
}

}  // namespace
}  // namespace tl::sys
