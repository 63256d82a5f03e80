#include "setup/netinfo/adapters_linux.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"

namespace keyferry {
namespace {

// One entry as a line, so a whole list compares at once and a mismatch shows
// every field.
std::string Describe(const AdapterEntry& e) {
  return "ip=" + Utf16ToUtf8(e.ipAddress) + " mac=" + Utf16ToUtf8(e.macAddress) +
         " mask=" + Utf16ToUtf8(e.subnetMask) + " gw=" + Utf16ToUtf8(e.gateway) +
         " dns=" + Utf16ToUtf8(e.dnsServers);
}

std::vector<std::string> Describe(const std::vector<AdapterEntry>& list) {
  std::vector<std::string> lines;
  for (const AdapterEntry& e : list) lines.push_back(Describe(e));
  return lines;
}

// A private directory for the test's files, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kf-adapters-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  bool ok() const { return !path_.empty(); }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// --- Hardware address text ------------------------------------------------

TEST(HardwareAddressTextTest, FormatsTheFirstSixBytesAndPadsShortAddresses) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char16_t* text;
  };
  const Case cases[] = {
      {{0x02, 0x00, 0x00, 0xaa, 0xbb, 0x01}, u"02-00-00-AA-BB-01"},
      {{}, u"00-00-00-00-00-00"},                                      // tun, none
      {{0x0a, 0x09, 0x09, 0xfe}, u"0A-09-09-FE-00-00"},                // ipip: 4 bytes
      {{0x80, 0x00, 0x00, 0x48, 0xfe, 0x80, 0x01, 0x02}, u"80-00-00-48-FE-80"},  // longer
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(Utf16ToUtf8(HardwareAddressText(cases[i].bytes)), Utf16ToUtf8(cases[i].text));
  }
}

// --- Entries from what the kernel reports ---------------------------------

constexpr std::uint32_t Ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

TEST(BuildAdapterEntriesTest, TakesTheKernelsFirstPrimaryAndTheLowestMetricGateway) {
  NetworkSnapshot s;
  s.links = {
      {7, 0, {0x02, 0, 0, 0, 0, 0x07}},
      {1, IFF_LOOPBACK, {0, 0, 0, 0, 0, 0}},
      {3, 0, {0x02, 0, 0, 0, 0, 0x03}},
      {5, 0, {0x02, 0, 0, 0, 0, 0x05}},
  };
  s.addresses = {
      {1, Ip(127, 0, 0, 1), 8, false},
      {3, Ip(10, 0, 0, 9), 24, true},  // a secondary listed first is passed over
      {3, Ip(10, 9, 0, 1), 16, false},
      {3, Ip(10, 0, 0, 1), 24, false},
      {5, 0, 8, false},                // 0.0.0.0: no address, the mask stays
      {7, Ip(192, 168, 1, 2), 32, false},
  };
  s.gateways = {
      {3, Ip(10, 9, 0, 254), 600},
      {3, Ip(10, 9, 0, 1), 100},
      {3, Ip(10, 9, 0, 2), 100},       // same metric, listed later
      {7, Ip(192, 168, 1, 1), 0},
      {1, Ip(127, 0, 0, 2), 0},
  };
  std::vector<std::string> expected = {
      "ip=10.9.0.1 mac=02-00-00-00-00-03 mask=255.255.0.0 gw=10.9.0.1 dns=10.0.0.53;",
      "ip= mac=02-00-00-00-00-05 mask=255.0.0.0 gw= dns=10.0.0.53;",
      "ip=192.168.1.2 mac=02-00-00-00-00-07 mask=255.255.255.255 gw=192.168.1.1 dns=10.0.0.53;",
  };
  EXPECT_EQ(Describe(BuildAdapterEntries(s, u"10.0.0.53;")), expected);
}

TEST(BuildAdapterEntriesTest, LinkWithoutAddressesOrRoutesKeepsItsPlace) {
  NetworkSnapshot s;
  s.links = {{2, 0, {}}, {4, 0, {0x02, 0, 0, 0, 0, 0x04}}};
  s.addresses = {{4, Ip(10, 4, 0, 1), 0, false}};
  std::vector<std::string> expected = {
      "ip= mac=00-00-00-00-00-00 mask= gw= dns=",
      "ip=10.4.0.1 mac=02-00-00-00-00-04 mask=0.0.0.0 gw= dns=",
  };
  EXPECT_EQ(Describe(BuildAdapterEntries(s, u"")), expected);
}

// --- DNS servers from the resolver files -----------------------------------

TEST(GetDnsServerListTest, ListsTheIpv4NameserversOfResolvConf) {
  struct Case {
    const char* name;
    const char* resolvConf;  // null: the file is missing
    const char* upstream;    // null: the file is missing
    const char* expected;
  };
  const Case cases[] = {
      {"one server", "nameserver 10.0.0.1\n", nullptr, "10.0.0.1;"},
      {"two servers", "nameserver 10.0.0.1\nnameserver 10.0.0.2\n", nullptr, "10.0.0.1;10.0.0.2;"},
      {"comments, other keywords and malformed lines",
       "# nameserver 10.9.9.1\n"
       "; nameserver 10.9.9.2\n"
       "search example.org\n"
       "domain example.org\n"
       "options edns0 trust-ad\n"
       " nameserver 10.9.9.3\n"
       "nameservers 10.9.9.4\n"
       "nameserver\n"
       "nameserver not-an-address\n"
       "nameserver 10.0.0.3\n",
       nullptr, "10.0.0.3;"},
      {"tab, trailing words and CRLF", "nameserver\t10.0.0.4  # office\r\nnameserver 10.0.0.5\r\n", nullptr,
       "10.0.0.4;10.0.0.5;"},
      {"IPv6 servers left out", "nameserver 2001:db8::1\nnameserver 10.0.0.6\nnameserver fe80::1%eth0\n",
       nullptr, "10.0.0.6;"},
      {"no servers", "search example.org\n", nullptr, ""},
      {"empty file", "", nullptr, ""},
      {"missing file", nullptr, "nameserver 192.0.2.1\n", ""},
      {"stub 127.0.0.53 gives its upstream servers",
       "# This is /run/systemd/resolve/stub-resolv.conf\nnameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n",
       "nameserver 192.0.2.1\nnameserver 192.0.2.2\nsearch .\n", "192.0.2.1;192.0.2.2;"},
      {"proxy stub 127.0.0.54 gives its upstream servers", "nameserver 127.0.0.54\n",
       "nameserver 192.0.2.3\n", "192.0.2.3;"},
      {"stub without an upstream file stays", "nameserver 127.0.0.53\n", nullptr, "127.0.0.53;"},
      {"stub whose upstream has no servers", "nameserver 127.0.0.53\n", "search .\n", ""},
      {"stub beside another server is a server", "nameserver 127.0.0.53\nnameserver 10.0.0.7\n",
       "nameserver 192.0.2.1\n", "127.0.0.53;10.0.0.7;"},
      {"stub beside an IPv6 server is a server", "nameserver 127.0.0.53\nnameserver 2001:db8::53\n",
       "nameserver 192.0.2.1\n", "127.0.0.53;"},
      {"other loopback address is a server", "nameserver 127.0.0.1\n", "nameserver 192.0.2.1\n",
       "127.0.0.1;"},
      {"exactly 63 units fit",
       "nameserver 192.168.100.101\nnameserver 192.168.100.102\nnameserver 192.168.100.103\n"
       "nameserver 10.100.100.101\n",
       nullptr, "192.168.100.101;192.168.100.102;192.168.100.103;10.100.100.101;"},
      {"stops at the last server that fits",
       "nameserver 192.168.100.101\nnameserver 192.168.100.102\nnameserver 192.168.100.103\n"
       "nameserver 192.168.100.104\nnameserver 10.0.0.1\n",
       nullptr, "192.168.100.101;192.168.100.102;192.168.100.103;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ResolverFiles files;
    files.resolvConf = c.resolvConf ? dir.Write("resolv.conf", c.resolvConf) : dir.Path("resolv.conf");
    files.resolvedUpstream = c.upstream ? dir.Write("upstream.conf", c.upstream) : dir.Path("upstream.conf");
    std::u16string text;
    GetDnsServerList(files, text);
    EXPECT_EQ(Utf16ToUtf8(text), c.expected);
    EXPECT_LE(text.size(), kDnsServersUnits);
  }
}

// --- The real kernel, in a network namespace of the test's own --------------

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A named network namespace (the pid and a counter make the name unique
// among tests running in parallel), deleted with everything in it when the
// object goes. Code runs inside it on a thread of its own that also sees
// `resolvConf` as /etc/resolv.conf.
class TestNamespace {
 public:
  TestNamespace() {
    static std::atomic<int> counter{0};
    name_ = "kfad" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  }
  ~TestNamespace() {
    if (created_) Run("ip netns del " + name_);
  }
  TestNamespace(const TestNamespace&) = delete;
  TestNamespace& operator=(const TestNamespace&) = delete;

  // Empty on success, else why there is no namespace to test in.
  std::string Create() {
    if (geteuid() != 0) return "needs root to create a network namespace";
    if (!Run("command -v ip")) return "the ip tool (iproute2) is missing";
    if (!Run("ip netns add " + name_)) return "\"ip netns add\" failed (no network namespaces here?)";
    created_ = true;
    return "";
  }

  // Runs `ip -n NAME <step>` for each step; returns the first that failed.
  std::string Configure(const std::vector<std::string>& steps) {
    for (const std::string& step : steps) {
      if (!Run("ip -n " + name_ + " " + step)) return "ip -n " + name_ + " " + step;
    }
    return "";
  }

  // Runs `body` on a thread inside the namespace, with `resolvConf` bound
  // over /etc/resolv.conf in a mount namespace that thread alone has (it
  // goes with the thread). Empty on success, else the step that failed.
  std::string RunInside(const std::string& resolvConf, const std::function<void()>& body) {
    std::string failure;
    std::thread inside([&] {
      int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        failure = std::string("open /run/netns: ") + std::strerror(errno);
        return;
      }
      int entered = setns(fd, CLONE_NEWNET);
      int setns_error = errno;
      close(fd);
      if (entered != 0) {
        failure = std::string("setns: ") + std::strerror(setns_error);
        return;
      }
      if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        failure = std::string("binding a resolv.conf of the test's own: ") + std::strerror(errno);
        return;
      }
      body();
    });
    inside.join();
    return failure;
  }

 private:
  std::string name_;
  bool created_ = false;
};

TEST(GetLocalAdaptersTest, ListsEveryInterfaceButLoopbackInIndexOrder) {
  TestNamespace ns;
  std::string why = ns.Create();
  if (!why.empty()) GTEST_SKIP() << why;
  // Indexes out of creation order, so the list shows the index order. va has
  // three addresses: 10.1.0.9 becomes a secondary of 10.1.0.5 and 10.0.9.9 a
  // second primary; vc has two default routes, the later with the lower
  // metric; vd's default route is in another table than the main one.
  why = ns.Configure({
      "link add va index 20 address 02:00:00:aa:bb:01 type veth peer name vb index 10 address 02:00:00:aa:bb:02",
      "link add vc index 30 address 02:00:00:aa:bb:03 type veth peer name vd index 31 address 02:00:00:aa:bb:04",
  });
  if (!why.empty()) GTEST_SKIP() << "\"" << why << "\" failed (no veth links here?)";
  ASSERT_EQ(ns.Configure({
                "link set lo up",
                "link set va up",
                "link set vb up",
                "link set vc up",
                "link set vd up",
                "addr add 10.1.0.5/24 dev va",
                "addr add 10.1.0.9/24 dev va",
                "addr add 10.0.9.9/16 dev va",
                "addr add 192.168.7.20/24 dev vc",
                "addr add 172.16.0.2/30 dev vd",
                "route add default via 10.1.0.1 dev va metric 100",
                "route add default via 192.168.7.1 dev vc metric 300",
                "route add default via 192.168.7.254 dev vc metric 200",
                "route add default via 172.16.0.1 dev vd table 100",
            }),
            "");
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string resolv = dir.Write("resolv.conf", "search example.org\nnameserver 10.53.0.1\nnameserver 10.53.0.2\n");

  std::vector<AdapterEntry> list(1);  // what was there before goes
  list[0].ipAddress = u"203.0.113.9";
  std::string failure = ns.RunInside(resolv, [&] { GetLocalAdapters(list); });
  if (!failure.empty()) GTEST_SKIP() << failure;

  std::vector<std::string> expected = {
      "ip= mac=02-00-00-AA-BB-02 mask= gw= dns=10.53.0.1;10.53.0.2;",
      "ip=10.1.0.5 mac=02-00-00-AA-BB-01 mask=255.255.255.0 gw=10.1.0.1 dns=10.53.0.1;10.53.0.2;",
      "ip=192.168.7.20 mac=02-00-00-AA-BB-03 mask=255.255.255.0 gw=192.168.7.254 dns=10.53.0.1;10.53.0.2;",
      "ip=172.16.0.2 mac=02-00-00-AA-BB-04 mask=255.255.255.252 gw= dns=10.53.0.1;10.53.0.2;",
  };
  EXPECT_EQ(Describe(list), expected);
}

TEST(GetLocalAdaptersTest, MultipathDefaultRouteGivesEachNextHopItsGateway) {
  TestNamespace ns;
  std::string why = ns.Create();
  if (!why.empty()) GTEST_SKIP() << why;
  why = ns.Configure({"link add va address 02:00:00:aa:bb:01 type veth peer name vb address 02:00:00:aa:bb:02"});
  if (!why.empty()) GTEST_SKIP() << "\"" << why << "\" failed (no veth links here?)";
  ASSERT_EQ(ns.Configure({
                "link set va up",
                "link set vb up",
                "addr add 10.1.0.5/24 dev va",
                "addr add 10.3.0.5/24 dev vb",
                "route add default nexthop via 10.1.0.1 dev va nexthop via 10.3.0.1 dev vb",
            }),
            "");
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string resolv = dir.Write("resolv.conf", "");

  std::vector<AdapterEntry> list;
  std::string failure = ns.RunInside(resolv, [&] { GetLocalAdapters(list); });
  if (!failure.empty()) GTEST_SKIP() << failure;

  // veth creates the peer first, so vb has the lower index.
  std::vector<std::string> expected = {
      "ip=10.3.0.5 mac=02-00-00-AA-BB-02 mask=255.255.255.0 gw=10.3.0.1 dns=",
      "ip=10.1.0.5 mac=02-00-00-AA-BB-01 mask=255.255.255.0 gw=10.1.0.1 dns=",
  };
  EXPECT_EQ(Describe(list), expected);
}

TEST(GetLocalAdaptersTest, LinkWithoutHardwareAddressIsListedWithZeros) {
  TestNamespace ns;
  std::string why = ns.Create();
  if (!why.empty()) GTEST_SKIP() << why;
  why = ns.Configure({"tuntap add kft0 mode tun"});
  if (!why.empty()) GTEST_SKIP() << "\"" << why << "\" failed (no /dev/net/tun here?)";
  ASSERT_EQ(ns.Configure({"addr add 10.8.0.2/24 dev kft0"}), "");
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string resolv = dir.Write("resolv.conf", "nameserver 10.8.0.1\n");

  std::vector<AdapterEntry> list;
  std::string failure = ns.RunInside(resolv, [&] { GetLocalAdapters(list); });
  if (!failure.empty()) GTEST_SKIP() << failure;

  std::vector<std::string> expected = {
      "ip=10.8.0.2 mac=00-00-00-00-00-00 mask=255.255.255.0 gw= dns=10.8.0.1;",
  };
  EXPECT_EQ(Describe(list), expected);
}

TEST(GetLocalAdaptersTest, OnlyLoopbackGivesAnEmptyList) {
  TestNamespace ns;
  std::string why = ns.Create();
  if (!why.empty()) GTEST_SKIP() << why;
  why = ns.Configure({"link set lo up"});
  if (!why.empty()) GTEST_SKIP() << "\"" << why << "\" failed (namespaces not usable here?)";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string resolv = dir.Write("resolv.conf", "nameserver 10.8.0.1\n");

  std::vector<AdapterEntry> list(2);
  std::string failure = ns.RunInside(resolv, [&] { GetLocalAdapters(list); });
  if (!failure.empty()) GTEST_SKIP() << failure;
  EXPECT_EQ(Describe(list), std::vector<std::string>{});
}

}  // namespace
}  // namespace keyferry
