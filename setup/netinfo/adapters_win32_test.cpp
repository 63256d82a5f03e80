// The rules that turn IP Helper's records into entries, on chains of the
// test's own, and the real calls under the system (Wine's).
#include "setup/netinfo/adapters_win32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace keyferry {
namespace {

IP_ADAPTER_INFO Adapter(const char* address, const char* mask, const char* gateway,
                        std::vector<BYTE> hardware) {
  IP_ADAPTER_INFO info{};
  std::strcpy(info.IpAddressList.IpAddress.String, address);
  std::strcpy(info.IpAddressList.IpMask.String, mask);
  std::strcpy(info.GatewayList.IpAddress.String, gateway);
  info.AddressLength = static_cast<UINT>(hardware.size());
  std::memcpy(info.Address, hardware.data(), hardware.size());
  return info;
}

TEST(AdaptersWin32Test, EntriesFromTheChain) {
  IP_ADAPTER_INFO adapters[] = {
      Adapter("192.168.1.20", "255.255.255.0", "192.168.1.1", {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}),
      Adapter("0.0.0.0", "0.0.0.0", "", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}),  // disconnected
      Adapter("10.0.0.5", "255.0.0.0", "0.0.0.0", {0x01, 0x02, 0x03}),            // short hardware address
      Adapter("", "", "", {}),
  };
  // A second address of the first adapter is not listed.
  IP_ADDR_STRING second{};
  std::strcpy(second.IpAddress.String, "192.168.1.21");
  adapters[0].IpAddressList.Next = &second;
  for (std::size_t i = 0; i + 1 < std::size(adapters); ++i) adapters[i].Next = &adapters[i + 1];

  const std::vector<AdapterEntry> entries = BuildAdapterEntries(adapters, u"8.8.8.8;");
  struct Expected {
    std::u16string ip, mac, mask, gateway;
  };
  const Expected expected[] = {
      {u"192.168.1.20", u"00-1A-2B-3C-4D-5E", u"255.255.255.0", u"192.168.1.1"},
      {u"", u"AA-BB-CC-DD-EE-FF", u"0.0.0.0", u""},
      {u"10.0.0.5", u"01-02-03-00-00-00", u"255.0.0.0", u"0.0.0.0"},
      {u"", u"00-00-00-00-00-00", u"", u""},
  };
  ASSERT_EQ(entries.size(), std::size(expected));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE("adapter " + std::to_string(i));
    EXPECT_EQ(entries[i].ipAddress, expected[i].ip);
    EXPECT_EQ(entries[i].macAddress, expected[i].mac);
    EXPECT_EQ(entries[i].subnetMask, expected[i].mask);
    EXPECT_EQ(entries[i].gateway, expected[i].gateway);
    EXPECT_EQ(entries[i].dnsServers, u"8.8.8.8;");
  }
}

TEST(AdaptersWin32Test, DnsServersUpToWhatFits) {
  FIXED_INFO params{};
  IP_ADDR_STRING servers[5]{};
  const char* addresses[] = {"192.168.100.101", "", "192.168.100.102", "192.168.100.103",
                             "192.168.100.104"};
  std::strcpy(params.DnsServerList.IpAddress.String, "10.0.0.1");
  params.DnsServerList.Next = &servers[0];
  for (int i = 0; i < 5; ++i) {
    std::strcpy(servers[i].IpAddress.String, addresses[i]);
    if (i + 1 < 5) servers[i].Next = &servers[i + 1];
  }
  std::u16string text;
  AppendDnsServers(params, text);
  // 9 + 3 * 16 = 57 units; the fourth 15-digit address would pass 63.
  EXPECT_EQ(text, u"10.0.0.1;192.168.100.101;192.168.100.102;192.168.100.103;");
  FIXED_INFO one{};
  std::strcpy(one.DnsServerList.IpAddress.String, "10.255.255.53");
  std::u16string single;
  AppendDnsServers(one, single);
  EXPECT_EQ(single, u"10.255.255.53;");
}

// The real IP Helper: whatever it lists, every entry carries the same DNS
// text, and a list that fails stays empty rather than half-filled.
TEST(AdaptersWin32Test, TheSystemsAdapters) {
  std::vector<AdapterEntry> list = {AdapterEntry{u"left over"}};
  GetLocalAdapters(list);
  std::u16string dns;
  GetDnsServerList(dns);
  for (const AdapterEntry& entry : list) {
    EXPECT_NE(entry.ipAddress, u"left over");
    EXPECT_EQ(entry.dnsServers, dns);
    EXPECT_EQ(entry.macAddress.size(), 17u);
  }
}

}  // namespace
}  // namespace keyferry
