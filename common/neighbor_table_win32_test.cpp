// The neighbour table on Windows: LookUpPeer over address and neighbour
// tables of the test's own (Wine's neighbour table holds nothing a test
// could count on), and once over the system's own calls.
#include "common/neighbor_table_win32.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace keyferry {
namespace {

using std::chrono::milliseconds;

// The index doubles as the LUID's NetLuidIndex in Luid(), so one number ties address rows,
// neighbour rows and alias lookups to the same interface.
constexpr NET_IFINDEX kWifi = 7;
constexpr NET_IFINDEX kEthernet = 9;
constexpr NET_IFINDEX kLoopback = 1;

// Gives host byte order, the form LookUpPeer takes: Ip(192, 168, 1, 77) is 0xc0a8014d.
std::uint32_t Ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Goes to network byte order, which HostOrder() undoes. The family set through Ipv4 is also what
// the lookup reads as si_family, since SOCKADDR_INET is a union; without it every row would be
// skipped.
SOCKADDR_INET Inet(std::uint32_t address) {
  SOCKADDR_INET inet{};
  inet.Ipv4.sin_family = AF_INET;
  inet.Ipv4.sin_addr.s_addr = htonl(address);
  return inet;
}

NET_LUID Luid(NET_IFINDEX index) {
  NET_LUID luid{};
  luid.Info.NetLuidIndex = index;
  // The lookup drops loopback by this type, not by its index, so the type has to be right for
  // kLoopback.
  luid.Info.IfType = index == kLoopback ? IF_TYPE_SOFTWARE_LOOPBACK : IF_TYPE_ETHERNET_CSMACD;
  return luid;
}

// An address row as the system would list it. Preferred is the default because the lookup passes
// over addresses in a state such as Tentative.
MIB_UNICASTIPADDRESS_ROW Own(NET_IFINDEX index, std::uint32_t address, UINT8 prefix,
                             NL_DAD_STATE state = IpDadStatePreferred) {
  MIB_UNICASTIPADDRESS_ROW row{};
  row.Address = Inet(address);
  row.InterfaceIndex = index;
  row.InterfaceLuid = Luid(index);
  row.OnLinkPrefixLength = prefix;
  row.DadState = state;
  return row;
}

// `hardware` must fit in the row's fixed PhysicalAddress array, as the copy has no bound of its
// own. Its size becomes the length that IsUsable checks.
MIB_IPNET_ROW2 Neighbour(NET_IFINDEX index, std::uint32_t address, NL_NEIGHBOR_STATE state,
                         std::vector<UCHAR> hardware) {
  MIB_IPNET_ROW2 row{};
  row.Address = Inet(address);
  row.InterfaceIndex = index;
  row.InterfaceLuid = Luid(index);
  row.State = state;
  row.PhysicalAddressLength = static_cast<ULONG>(hardware.size());
  std::memcpy(row.PhysicalAddress, hardware.data(), hardware.size());
  return row;
}

// The address a lookup is expected to find, written "aa-bb-cc-dd-ee-01"; kOther marks rows that
// must not be picked.
const std::vector<UCHAR> kScanner = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01};
const std::vector<UCHAR> kOther = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x02};

// What the fake IP Helper serves; the calls below read it.
struct FakeSystem {
  // Any status but NO_ERROR is returned as it is, and no table is made, whatever `addresses`
  // holds.
  NETIO_STATUS addressStatus = NO_ERROR;
  std::vector<MIB_UNICASTIPADDRESS_ROW> addresses;
  NETIO_STATUS neighbourStatus = NO_ERROR;
  std::vector<MIB_IPNET_ROW2> neighbours;
  // The neighbours from the read of this number on (0: the first).
  std::size_t neighboursFromRead = 0;
  std::optional<MIB_IPNET_ROW2> resolved;  // what asking the peer brings; none: no answer
  bool aliasFails = false;

  // Counts since the last `fake = FakeSystem()`. The number of reads also decides when the
  // neighbours appear.
  int neighbourReads = 0;
  int resolves = 0;
  int tablesOut = 0;  // tables handed out and not freed yet
};
// Global because the IP Helper calls are plain function pointers with no argument to carry a
// context. Each test assigns a fresh FakeSystem first, so that nothing carries over from the one
// before.
FakeSystem fake;

// Builds a table in the system's layout, a count followed by the rows. Table is named by the
// caller and Row deduced. The memory comes from calloc, so it has to go back through FakeFree.
template <typename Table, typename Row>
Table* MakeTable(const std::vector<Row>& rows) {
  // sizeof(Table) already includes one row of the trailing array, so this leaves room to spare and
  // is valid for no rows too.
  auto* table =
      static_cast<Table*>(std::calloc(1, sizeof(Table) + rows.size() * sizeof(Row)));
  table->NumEntries = static_cast<ULONG>(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) table->Table[i] = rows[i];
  ++fake.tablesOut;
  return table;
}

NETIO_STATUS WINAPI FakeAddresses(ADDRESS_FAMILY family, PMIB_UNICASTIPADDRESS_TABLE* table) {
  EXPECT_EQ(family, AF_INET);
  if (fake.addressStatus != NO_ERROR) return fake.addressStatus;
  *table = MakeTable<MIB_UNICASTIPADDRESS_TABLE>(fake.addresses);
  return NO_ERROR;
}

NETIO_STATUS WINAPI FakeNeighbours(ADDRESS_FAMILY family, PMIB_IPNET_TABLE2* table) {
  EXPECT_EQ(family, AF_INET);
  // The number of this read, counted from 0; a read that fails is counted as well.
  const std::size_t read = static_cast<std::size_t>(fake.neighbourReads++);
  if (fake.neighbourStatus != NO_ERROR) return fake.neighbourStatus;
  static const std::vector<MIB_IPNET_ROW2> kNone;
  // With neighboursFromRead at 3, reads 0, 1 and 2 see nothing and the fourth sees the rows. Both
  // choices are named vectors, so `rows` refers to one of them without a copy.
  const auto& rows = read >= fake.neighboursFromRead ? fake.neighbours : kNone;
  if (rows.empty()) return ERROR_NOT_FOUND;  // as the system says of an empty table
  *table = MakeTable<MIB_IPNET_TABLE2>(rows);
  return NO_ERROR;
}

NETIO_STATUS WINAPI FakeResolve(PMIB_IPNET_ROW2 row, const SOCKADDR_INET* source) {
  ++fake.resolves;
  EXPECT_EQ(source, nullptr);
  // The lookup treats every status but NO_ERROR as no answer, so the particular code does not
  // matter.
  if (!fake.resolved) return ERROR_BAD_NET_NAME;
  // The question must name the interface and the address of the prepared answer. This is checked
  // only when there is one.
  EXPECT_EQ(row->InterfaceIndex, fake.resolved->InterfaceIndex);
  EXPECT_EQ(row->Address.Ipv4.sin_addr.s_addr, fake.resolved->Address.Ipv4.sin_addr.s_addr);
  *row = *fake.resolved;
  return NO_ERROR;
}

VOID WINAPI FakeFree(PVOID table) {
  // Goes up in MakeTable and down here, so zero after a lookup means that each table of either
  // kind was given back.
  --fake.tablesOut;
  std::free(table);
}

NETIO_STATUS WINAPI FakeAlias(const NET_LUID* luid, PWSTR alias, SIZE_T length) {
  if (fake.aliasFails) return ERROR_INVALID_PARAMETER;
  // Every interface but kWifi gets the second name, so tests with aliases use just these two.
  const wchar_t* name = luid->Info.NetLuidIndex == kWifi ? L"Wi-Fi" : L"Ethernet 2";
  // `length` counts characters, with the terminator among them.
  if (std::wcslen(name) + 1 > length) return ERROR_NOT_ENOUGH_MEMORY;
  std::wcscpy(alias, name);
  return NO_ERROR;
}

// Filled by position, so the order must stay that of the fields of IpHelperCalls.
const IpHelperCalls kFakeCalls{&FakeAddresses, &FakeNeighbours, &FakeResolve, &FakeFree,
                               &FakeAlias};

// This PC: Wi-Fi 192.168.1.20/24, Ethernet 10.20.0.5/16, loopback; and a
// tentative address that is not in use yet.
std::vector<MIB_UNICASTIPADDRESS_ROW> ThisPc() {
  return {Own(kLoopback, Ip(127, 0, 0, 1), 8), Own(kWifi, Ip(192, 168, 1, 20), 24),
          Own(kEthernet, Ip(10, 20, 0, 5), 16),
          Own(kEthernet, Ip(172, 16, 0, 5), 24, IpDadStateTentative)};
}

// Runs each case with no wait. `local`, `interfaceName` and `hardware` are the expected link, and
// `resolves` is how often the peer must have been asked: 0 when the table answers or the peer is
// on no local subnet.
TEST(NeighborTableWin32Test, PeersAgainstTheTables) {
  const struct {
    const char* name;
    std::uint32_t peer;
    std::vector<MIB_IPNET_ROW2> neighbours;
    std::optional<MIB_IPNET_ROW2> resolved;
    bool local;
    const char* interfaceName;
    const char* hardware;
    int resolves;
  } cases[] = {
      {"reachable", Ip(192, 168, 1, 77),
       {Neighbour(kWifi, Ip(192, 168, 1, 1), NlnsReachable, kOther),
        Neighbour(kWifi, Ip(192, 168, 1, 77), NlnsReachable, kScanner)},
       std::nullopt, true, "Wi-Fi", "aa-bb-cc-dd-ee-01", 0},
      {"stale, delay or probe is still its address", Ip(10, 20, 3, 4),
       {Neighbour(kEthernet, Ip(10, 20, 3, 4), NlnsStale, kScanner)},
       std::nullopt, true, "Ethernet 2", "aa-bb-cc-dd-ee-01", 0},
      {"permanent", Ip(192, 168, 1, 77),
       {Neighbour(kWifi, Ip(192, 168, 1, 77), NlnsPermanent, kScanner)},
       std::nullopt, true, "Wi-Fi", "aa-bb-cc-dd-ee-01", 0},
      {"the same address on another interface is another device", Ip(192, 168, 1, 77),
       {Neighbour(kEthernet, Ip(192, 168, 1, 77), NlnsReachable, kOther)},
       std::nullopt, true, "Wi-Fi", "", 1},
      {"incomplete: the peer is asked", Ip(192, 168, 1, 77),
       {Neighbour(kWifi, Ip(192, 168, 1, 77), NlnsIncomplete, {0, 0, 0, 0, 0, 0})},
       Neighbour(kWifi, Ip(192, 168, 1, 77), NlnsReachable, kScanner), true, "Wi-Fi",
       "aa-bb-cc-dd-ee-01", 1},
      {"unreachable keeps no address", Ip(192, 168, 1, 77),
       {Neighbour(kWifi, Ip(192, 168, 1, 77), NlnsUnreachable, kScanner)},
       std::nullopt, true, "Wi-Fi", "", 1},
      {"an all-zero address is none", Ip(192, 168, 1, 77),
       {Neighbour(kWifi, Ip(192, 168, 1, 77), NlnsReachable, {0, 0, 0, 0, 0, 0})},
       std::nullopt, true, "Wi-Fi", "", 1},
      {"an empty table", Ip(192, 168, 1, 77), {}, std::nullopt, true, "Wi-Fi", "", 1},
      {"behind a router", Ip(10, 21, 0, 9),
       {Neighbour(kEthernet, Ip(10, 21, 0, 9), NlnsReachable, kOther)},
       std::nullopt, false, "", "", 0},
      {"the subnet of an address not in use", Ip(172, 16, 0, 9),
       {Neighbour(kEthernet, Ip(172, 16, 0, 9), NlnsReachable, kOther)},
       std::nullopt, false, "", "", 0},
      {"loopback's subnet is no network", Ip(127, 0, 0, 9), {}, std::nullopt, false, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake = FakeSystem();
    fake.addresses = ThisPc();
    fake.neighbours = c.neighbours;
    fake.resolved = c.resolved;
    PeerLink link;
    // LookUpPeer must reset the link; otherwise this text would survive in the cases that expect
    // an empty name.
    link.interfaceName = "left over";
    std::string error;
    ASSERT_TRUE(LookUpPeer(kFakeCalls, c.peer, milliseconds(0), &link, &error)) << error;
    EXPECT_EQ(link.onLocalSubnet, c.local);
    EXPECT_EQ(link.interfaceName, c.interfaceName);
    EXPECT_EQ(link.hardwareAddress, c.hardware);
    EXPECT_EQ(fake.resolves, c.resolves);
    // With no wait the deadline has passed before the retry loop is reached, so a local peer costs
    // one read. A peer on no local subnet returns before the first.
    EXPECT_EQ(fake.neighbourReads, c.local ? 1 : 0);
    EXPECT_EQ(fake.tablesOut, 0) << "a table was not freed";
  }
}

// Wired and Wi-Fi on one subnet: the peer's entry is on whichever its
// route uses, and each is asked; the PC's own address is no neighbour.
TEST(NeighborTableWin32Test, EveryInterfaceOnThePeersSubnetIsAsked) {
  fake = FakeSystem();
  // Wi-Fi comes first in the table while the entry is on Ethernet, so the lookup must match the
  // entry's own interface and not settle for the first.
  fake.addresses = {Own(kWifi, Ip(192, 168, 1, 20), 24), Own(kEthernet, Ip(192, 168, 1, 21), 24)};
  fake.neighbours = {Neighbour(kEthernet, Ip(192, 168, 1, 77), NlnsReachable, kScanner)};
  PeerLink link;
  std::string error;
  ASSERT_TRUE(LookUpPeer(kFakeCalls, Ip(192, 168, 1, 77), milliseconds(0), &link, &error)) << error;
  EXPECT_TRUE(link.onLocalSubnet);
  EXPECT_FALSE(link.thisPc);
  EXPECT_EQ(link.interfaceName, "Ethernet 2");
  EXPECT_EQ(link.hardwareAddress, "aa-bb-cc-dd-ee-01");

  // Now there is no entry, and `resolved` was never set, so both questions go unanswered.
  fake.neighbours.clear();
  ASSERT_TRUE(LookUpPeer(kFakeCalls, Ip(192, 168, 1, 77), milliseconds(0), &link, &error)) << error;
  EXPECT_EQ(link.hardwareAddress, "");
  // When nothing is found, the names of all the candidates are joined in the order of the address
  // table.
  EXPECT_EQ(link.interfaceName, "Wi-Fi and Ethernet 2") << "each was asked";
  // Both belong to the second lookup, as the first found its entry without asking.
  EXPECT_EQ(fake.resolves, 2);

  fake = FakeSystem();
  fake.addresses = {Own(kWifi, Ip(192, 168, 1, 20), 24), Own(kEthernet, Ip(192, 168, 1, 21), 24)};
  // The peer is the Ethernet address of this PC. The lookup returns before it works out a
  // deadline, so the 500 ms are not spent.
  ASSERT_TRUE(LookUpPeer(kFakeCalls, Ip(192, 168, 1, 21), milliseconds(500), &link, &error))
      << error;
  EXPECT_TRUE(link.thisPc);
  EXPECT_EQ(fake.neighbourReads + fake.resolves, 0) << "no table holds this PC itself";
  EXPECT_EQ(fake.tablesOut, 0);
}

TEST(NeighborTableWin32Test, AnEntryStillBeingMadeIsWaitedFor) {
  fake = FakeSystem();
  fake.addresses = ThisPc();
  fake.neighbours = {Neighbour(kWifi, Ip(192, 168, 1, 77), NlnsReachable, kScanner)};
  // Read 0 comes before the question, and reads 1 to 3 come from the retry loop, 20 ms apart. Read
  // 3 is the first to see the entry.
  fake.neighboursFromRead = 3;
  PeerLink link;
  std::string error;
  // The wait is an upper limit: the lookup ends as soon as the entry shows, after about three
  // pauses.
  ASSERT_TRUE(LookUpPeer(kFakeCalls, Ip(192, 168, 1, 77), milliseconds(5000), &link, &error))
      << error;
  EXPECT_EQ(link.hardwareAddress, "aa-bb-cc-dd-ee-01");
  EXPECT_EQ(fake.neighbourReads, 4);
  EXPECT_EQ(fake.resolves, 1);

  // Without a wait, one look and one question.
  fake.neighbourReads = 0;
  fake.resolves = 0;
  // Setting the read count back to 0 also hides the entry again, since this lookup's only read is
  // number 0 and the rows start at 3.
  ASSERT_TRUE(LookUpPeer(kFakeCalls, Ip(192, 168, 1, 77), milliseconds(0), &link, &error));
  EXPECT_EQ(link.hardwareAddress, "");
  EXPECT_EQ(fake.neighbourReads, 1);
  EXPECT_EQ(fake.resolves, 1);
  EXPECT_EQ(fake.tablesOut, 0);
}

TEST(NeighborTableWin32Test, TablesThatCannotBeReadAreErrorsWithTheReason) {
  fake = FakeSystem();
  fake.addresses = ThisPc();
  fake.addressStatus = ERROR_ACCESS_DENIED;
  PeerLink link;
  std::string error;
  EXPECT_FALSE(LookUpPeer(kFakeCalls, Ip(192, 168, 1, 77), milliseconds(0), &link, &error));
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The system's own text follows and may differ, so the next check asks only that there is some.
  EXPECT_EQ(error.rfind("cannot list the addresses of the network interfaces: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::strlen("cannot list the addresses of the network interfaces: "));

  // The address table has to work again, or the lookup would fail before it reached the neighbour
  // table.
  fake.addressStatus = NO_ERROR;
  fake.neighbourStatus = ERROR_ACCESS_DENIED;
  error.clear();
  EXPECT_FALSE(LookUpPeer(kFakeCalls, Ip(192, 168, 1, 77), milliseconds(0), &link, &error));
  EXPECT_EQ(error.rfind("cannot read the neighbour table: ", 0), 0u) << error;

  // A PC without any address: nobody is on its subnets.
  fake = FakeSystem();
  fake.addressStatus = ERROR_NOT_FOUND;
  EXPECT_TRUE(LookUpPeer(kFakeCalls, Ip(192, 168, 1, 77), milliseconds(0), &link, &error));
  // The failed lookup before had already set this to true, so the check also shows that the link
  // is reset.
  EXPECT_FALSE(link.onLocalSubnet);
}

TEST(NeighborTableWin32Test, AnInterfaceWithoutANameIsNamedByItsNumber) {
  fake = FakeSystem();
  fake.addresses = ThisPc();
  // The lookup then falls back to the interface index, here kWifi's 7.
  fake.aliasFails = true;
  PeerLink link;
  std::string error;
  ASSERT_TRUE(LookUpPeer(kFakeCalls, Ip(192, 168, 1, 77), milliseconds(0), &link, &error));
  EXPECT_EQ(link.interfaceName, "interface 7");
}

// The system's own calls (Wine's, which show the Linux host's tables):
// loopback is no neighbour, and every peer that the system's neighbour
// table holds an address for, on a subnet of this PC, is found with it.
TEST(NeighborTableWin32Test, TheSystemsTablesAnswer) {
  PeerLink link;
  std::string error;
  // This overload goes through SystemIpHelper() instead of the fake.
  ASSERT_TRUE(LookUpPeer(Ip(127, 0, 0, 1), milliseconds(0), &link, &error)) << error;
  EXPECT_FALSE(link.onLocalSubnet);

  PMIB_IPNET_TABLE2 table = nullptr;
  const NETIO_STATUS status = GetIpNetTable2(AF_INET, &table);
  if (status == ERROR_NOT_FOUND) return;  // an empty table (a network namespace of its own)
  ASSERT_EQ(status, static_cast<NETIO_STATUS>(NO_ERROR));
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPNET_ROW2& row = table->Table[i];
    if (row.State != NlnsReachable && row.State != NlnsPermanent) continue;
    const std::uint32_t peer = ntohl(row.Address.Ipv4.sin_addr.s_addr);
    ASSERT_TRUE(LookUpPeer(peer, milliseconds(0), &link, &error)) << error;
    // An entry can belong to an address outside every subnet of this PC, and the lookup has no
    // hardware address to give for it.
    if (!link.onLocalSubnet || link.interfaceName.empty()) continue;
    std::string expected;
    // Spells the bytes as FormatHardwareAddress does, but on its own, so that the two can be
    // compared. Four characters hold a dash, two digits and the terminator.
    for (ULONG b = 0; b < row.PhysicalAddressLength; ++b) {
      char part[4];
      std::snprintf(part, sizeof part, b == 0 ? "%02x" : "-%02x", row.PhysicalAddress[b]);
      expected += part;
    }
    // True for an entry with no bytes or only zero ones, which IsUsable turns down.
    if (expected.find_first_not_of("0-") == std::string::npos) continue;
    EXPECT_EQ(link.hardwareAddress, expected) << "peer " << peer << " on " << link.interfaceName;
  }
  // Freed only after the loop, because `row` refers into this table. The lookups in between read
  // and free tables of their own.
  FreeMibTable(table);
}

}  // namespace
}  // namespace keyferry
