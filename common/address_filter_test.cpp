/*
 * Runs the IPv4 text conversions and the peer filter over tables of literal inputs, with addresses
 * and masks written as host-order numbers. The first test checks the parser alone, and the filter
 * tests then rely on it through Ip to turn readable addresses into the numbers that Allows takes.
 * Each filter test builds its own AddressFilter, so no networks carry over from one test to
 * another. The loops put the row index in their failure messages, since rows have no names.
 */
#include "common/address_filter.h"

#include <gtest/gtest.h>

#include "common/socket.h"

namespace keyferry {
namespace {

// Uses EXPECT_TRUE because gtest's ASSERT macros need a function returning void. On bad text the
// test is marked failed but goes on with address 0.
std::uint32_t Ip(const char* text) {
  std::uint32_t address = 0;
  EXPECT_TRUE(ParseIpv4(text, &address)) << text;
  return address;
}

TEST(Ipv4TextTest, ParsesAndFormats) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t address;
  };
  const Case cases[] = {
      {"0.0.0.0", true, 0},
      {"127.0.0.1", true, 0x7f000001},
      {"192.168.1.20", true, 0xc0a80114},
      {"255.255.255.255", true, 0xffffffff},
      {"10.0.0.255", true, 0x0a0000ff},
      {"", false, 0},
      {"1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},
      {"1.2.3.", false, 0},
      {".1.2.3", false, 0},
      {"1..2.3", false, 0},
      {"256.1.1.1", false, 0},
      {"1.2.3.1000", false, 0},
      {"01.2.3.4", false, 0},  // would be octal to inet_aton
      {"1.2.3.4 ", false, 0},
      {" 1.2.3.4", false, 0},
      {"+1.2.3.4", false, 0},
      {"1.2.3.-4", false, 0},
      {"0x7f.0.0.1", false, 0},
      {"2130706433", false, 0},
      {"1.2.3.4/32", false, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::uint32_t address = 0xdeadbeef;
    EXPECT_EQ(ParseIpv4(c.text, &address), c.ok) << "case " << i << ": \"" << c.text << "\"";
    if (c.ok) {
      EXPECT_EQ(address, c.address) << "case " << i << ": \"" << c.text << "\"";
      // The exact round trip holds because leading zeros are refused, leaving one accepted
      // spelling per address.
      EXPECT_EQ(FormatIpv4(address), c.text) << "case " << i;
    } else {
      EXPECT_EQ(address, 0xdeadbeef) << "case " << i << ": output touched on failure";
    }
  }
}

TEST(AddressFilterTest, AddParsesNetworks) {
  struct Case {
    const char* cidr;
    std::uint32_t address;
    std::uint32_t mask;
  };
  // A /12 mask is all ones shifted left by 20, 0xfff00000. Length 0 has its own branch in
  // PrefixMask, as shifting 32 bits by 32 is undefined.
  const Case cases[] = {
      {"192.168.1.0/24", 0xc0a80100, 0xffffff00},
      {"203.0.113.7", 0xcb007107, 0xffffffff},
      {"203.0.113.7/32", 0xcb007107, 0xffffffff},
      {"0.0.0.0/0", 0, 0},
      {"172.16.0.0/12", 0xac100000, 0xfff00000},
      {"128.0.0.0/1", 0x80000000, 0x80000000},
      {"10.1.2.4/31", 0x0a010204, 0xfffffffe},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    AddressFilter filter;
    std::string error;
    ASSERT_TRUE(filter.Add(c.cidr, &error)) << "case " << i << ": " << c.cidr << ": " << error;
    // Must stop the test on failure, because the checks below index element 0.
    ASSERT_EQ(filter.networks().size(), 1u) << "case " << i;
    EXPECT_EQ(filter.networks()[0].address, c.address) << "case " << i << ": " << c.cidr;
    EXPECT_EQ(filter.networks()[0].mask, c.mask) << "case " << i << ": " << c.cidr;
  }
}

TEST(AddressFilterTest, AddRejectsMalformedText) {
  struct Case {
    const char* cidr;
    const char* error;
  };
  const char* kAddress = "expected an address a.b.c.d with each part 0 to 255";
  const char* kPrefix = "expected a prefix length 0 to 32 after '/'";
  const Case cases[] = {
      {"", kAddress},
      {"/24", kAddress},
      {"192.168.1/24", kAddress},
      {"192.168.1.300/24", kAddress},
      {"192.168.01.0/24", kAddress},
      {"host.example/24", kAddress},
      {"192.168.1.0/", kPrefix},
      {"192.168.1.0/33", kPrefix},
      {"192.168.1.0/-1", kPrefix},
      {"192.168.1.0/024", kPrefix},
      {"192.168.1.0/24/8", kPrefix},
      {"192.168.1.0/ 24", kPrefix},
      {"192.168.1.0/2a", kPrefix},
      {"192.168.1.5/24", "bits set after the prefix (the network is 192.168.1.0/24)"},
      {"10.0.0.1/0", "bits set after the prefix (the network is 0.0.0.0/0)"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    AddressFilter filter;
    std::string error;
    EXPECT_FALSE(filter.Add(c.cidr, &error)) << "case " << i << ": \"" << c.cidr << "\"";
    EXPECT_EQ(error, std::string("invalid IPv4 network \"") + c.cidr + "\": " + c.error)
        << "case " << i;
    // Add appends only after its last check, so a refused text leaves the list as it was.
    EXPECT_TRUE(filter.networks().empty()) << "case " << i;
  }
}

TEST(AddressFilterTest, LocalNetworksAllowsOnlyLoopbackPrivateAndLinkLocal) {
  struct Case {
    const char* address;
    bool allowed;
  };
  // The 172 rows sit at the edges of the /12: 31 is 0x1f and masks to 0x10, which is 16, while 15
  // masks to 0 and 32 to 0x20.
  const Case cases[] = {
      {"127.0.0.1", true},       {"127.255.255.254", true}, {"10.0.0.1", true},
      {"10.255.255.255", true},  {"172.16.0.1", true},      {"172.31.255.255", true},
      {"172.15.255.255", false}, {"172.32.0.0", false},     {"192.168.0.1", true},
      {"192.168.255.255", true}, {"192.169.0.1", false},    {"169.254.1.1", true},
      {"169.255.0.1", false},    {"203.0.113.2", false},    {"8.8.8.8", false},
      {"0.0.0.0", false},        {"255.255.255.255", false}, {"11.0.0.1", false},
      {"126.255.255.255", false}, {"128.0.0.1", false},
  };
  // LocalNetworks ignores the results of its Add calls, so a mistyped built-in range would show
  // only as a refused address here.
  const AddressFilter filter = AddressFilter::LocalNetworks();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(filter.Allows(Ip(cases[i].address)), cases[i].allowed)
        << "case " << i << ": " << cases[i].address;
  }
}

TEST(AddressFilterTest, AllowsAnyOfSeveralNetworks) {
  AddressFilter filter;
  std::string error;
  EXPECT_FALSE(filter.Allows(Ip("127.0.0.1"))) << "an empty filter allows nobody";
  ASSERT_TRUE(filter.Add("203.0.113.0/24", &error)) << error;
  ASSERT_TRUE(filter.Add("198.51.100.7", &error)) << error;
  EXPECT_TRUE(filter.Allows(Ip("203.0.113.0")));
  EXPECT_TRUE(filter.Allows(Ip("203.0.113.255")));
  EXPECT_FALSE(filter.Allows(Ip("203.0.114.1")));
  EXPECT_TRUE(filter.Allows(Ip("198.51.100.7")));
  EXPECT_FALSE(filter.Allows(Ip("198.51.100.8")));
  EXPECT_FALSE(filter.Allows(Ip("127.0.0.1")));

  // With mask 0 the masked address is 0 for every peer, which equals the stored network address.
  AddressFilter everyone;
  ASSERT_TRUE(everyone.Add("0.0.0.0/0", &error)) << error;
  EXPECT_TRUE(everyone.Allows(Ip("8.8.8.8")));
  EXPECT_TRUE(everyone.Allows(Ip("255.255.255.255")));
}

}  // namespace
}  // namespace keyferry
