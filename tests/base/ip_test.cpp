/*
 * Checks two classifiers of address text against tables: one accepts only the private IPv4 ranges,
 * the other a wider set of local peers, IPv6 included. Both take raw text, so a malformed spelling
 * must come out false rather than be repaired. The last test ties the two together: whatever it
 * finds private must be local as well.
 */
#include "base/ip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tl::ip {
namespace {

TEST(IpTest, PrivateV4IsOnlyTheThreePrivateRanges) {
  struct Case {
    std::string addr;
    bool priv;
  };
  const std::vector<Case> cases = {
      {"10.0.0.5", true},
      {"10.255.255.255", true},
      {"172.16.0.1", true},
      {"172.31.255.1", true},
      {"172.15.0.1", false},
      {"172.32.0.1", false},
      {"192.168.1.20", true},
      {"192.169.0.1", false},
      {"169.254.3.4", false},
      {"100.64.0.1", false},
      {"127.0.0.1", false},
      {"203.0.113.9", false},
      {"fd00::1", false},
      {"", false},
      {"10.0.0", false},
      // Only the one plain dotted form is an address.
      {"9.255.255.255", false},
      {"11.0.0.0", false},
      {"10.0.0.5 ", false},
      {" 10.0.0.5", false},
      {"010.0.0.5", false},
      {"10.0.0.256", false},
      {"10.0.0.5.1", false},
      {"0x0a.0.0.5", false},
      {"10.0.0.5:8790", false},
      {"::ffff:10.0.0.5", false},
      {std::string("10.0.0.5\0x", 10), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(IsPrivateV4(c.addr), c.priv);
  }
}

TEST(IpTest, LocalNetworkPeers) {
  struct Case {
    std::string host;
    bool local;
  };
  const std::vector<Case> cases = {
      // IPv4: the private ranges, loopback, link-local and the shared range.
      {"10.1.2.3", true},
      {"172.31.0.1", true},
      {"192.168.1.20", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"169.254.3.4", true},
      {"100.64.0.1", true},
      {"100.100.1.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"100.63.255.255", false},
      {"172.32.0.1", false},
      {"169.255.0.1", false},
      {"203.0.113.5", false},
      {"8.8.8.8", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      // IPv6: loopback, unique local, link-local, and IPv4-mapped by their IPv4 class.
      {"::1", true},
      {"fd00::1", true},
      {"fc00::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"2001:db8::1", false},
      {"::", false},
      {"::ffff:192.168.1.2", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:100.64.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::192.168.1.2", false},
      {"FE80::1", true},
      // Not addresses.
      {"", false},
      {"nonsense", false},
      {"localhost", false},
      {"[::1]", false},
      {"192.168.1.20:1", false},
      {"fe80::1%en0", false},
      {"010.1.2.3", false},
      {std::string("10.1.2.3\0", 9), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLocalNetwork(c.host), c.local);
  }
}

// Every private address is a local peer too: what the pairing link names, the phone
// service admits.
TEST(IpTest, EveryPrivateAddressIsLocal) {
  // The first and last address of each private range, where a range cut too short in either
  // function would show.
  for (const char* a : {"10.0.0.0", "10.255.255.255", "172.16.0.0", "172.31.255.255", "192.168.0.0",
                        "192.168.255.255"}) {
    EXPECT_TRUE(IsPrivateV4(a)) << a;
    EXPECT_TRUE(IsLocalNetwork(a)) << a;
  }
}

}  // namespace
}  // namespace tl::ip
