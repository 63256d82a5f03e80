#include "server/scanner_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "common/file_replace.h"
#include "common/platform_testing.h"
#include "common/socket.h"
#include "common/user_dirs.h"
#include "server/server_options.h"

namespace keyferry {
namespace {

using namespace std::chrono_literals;

std::uint32_t Ip(const char* text) {
  std::uint32_t address = 0;
  EXPECT_TRUE(ParseIpv4(text, &address)) << text;
  return address;
}

std::string ReadAll(const std::string& path) {
  std::string text, error;
  EXPECT_EQ(ReadWholeFile(path, &text, &error), FileReadResult::kRead) << error;
  return text;
}

// The gate with a neighbour table and clocks of the test's own, a real list
// file in a temporary directory and its notes in a temporary file.
class ScannerGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    notes_ = std::tmpfile();
    Make();
  }
  void TearDown() override {
    gate_.reset();
    std::fclose(notes_);
  }

  void Make(const char* allowed = nullptr) {
    AddressFilter filter;
    if (allowed != nullptr) {
      ASSERT_TRUE(filter.Add(allowed, nullptr));
    }
    ScannerGatePorts ports;
    ports.lookUp = [this](std::uint32_t address, PeerLink* link, std::string* error) {
      ++lookUps_;
      if (tableBroken_) {
        *error = "cannot open a netlink socket: Permission denied";
        return false;
      }
      *link = PeerLink();
      // 192.168.1.0/24 is the subnet of the PC's wlan0.
      if ((address >> 8) == (Ip("192.168.1.0") >> 8)) {
        link->onLocalSubnet = true;
        link->interfaceName = "wlan0";
        auto entry = table_.find(address);
        if (entry != table_.end()) link->hardwareAddress = entry->second;
      }
      return true;
    };
    ports.ownConnection = [this](const PeerConnection& peer, bool* own, std::string* error) {
      ++ownerLookUps_;
      if (peer.port == kGonePort) {
        *error = "its connecting socket is no longer there";
        return false;
      }
      *own = peer.port != kOtherUsersPort;
      return true;
    };
    ports.now = [this] { return std::chrono::system_clock::time_point(elapsed_) + kEpoch; };
    ports.clock = [this] { return std::chrono::steady_clock::time_point(elapsed_); };
    gate_ = std::make_unique<ScannerGate>(File(), filter, ports, notes_);
  }

  TrustedScannerFile File() const { return TrustedScannerFile(dir_.path()); }
  std::vector<TrustedScanner> List() {
    std::vector<TrustedScanner> list;
    std::string error;
    EXPECT_TRUE(File().Load(&list, &error)) << error;
    return list;
  }
  std::string Notes() {
    std::fflush(notes_);
    std::rewind(notes_);
    std::string all;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, notes_)) all.append(buffer, n);
    std::fseek(notes_, 0, SEEK_END);
    return all;
  }
  static PeerConnection Peer(std::uint32_t address, std::uint16_t port = 40000) {
    PeerConnection peer;
    peer.address = address;
    peer.port = port;
    peer.localAddress = (address >> 24) == 127 ? address : Ip("192.168.1.2");
    peer.localPort = 7757;
    return peer;
  }
  Admission Connect(std::uint32_t address, PeerLink* link = nullptr) {
    PeerLink ignored;
    return gate_->Admit(Peer(address), link != nullptr ? link : &ignored);
  }
  // A connection followed by one valid scan: whether that scan is served.
  bool Admit(std::uint32_t address) {
    PeerLink link;
    switch (Connect(address, &link)) {
      case Admission::kRefused:
        return false;
      case Admission::kServed:
        return true;
      case Admission::kPairOnFirstFrame:
        break;
    }
    return gate_->PairByFirstFrame(Peer(address), link, /*isFrame=*/true);
  }
  // A scanner the table knows, paired by its first scan in the first-use window.
  void PairFirst(const char* ip, const char* hardware) {
    table_[Ip(ip)] = hardware;
    ASSERT_TRUE(Admit(Ip(ip)));
  }
  // Past the first-use window.
  void CloseFirstUse() { elapsed_ += kDefaultPairingTime; }

  static constexpr std::uint16_t kOtherUsersPort = 40001;
  static constexpr std::uint16_t kGonePort = 40002;

  // 2026-12-22T09:00:00Z
  static constexpr std::chrono::system_clock::duration kEpoch =
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::sys_days(std::chrono::year(2026) / 12 / 22).time_since_epoch() + 9h);

  testing::TempDir dir_{"kf-gate-test"};
  std::FILE* notes_ = nullptr;
  std::map<std::uint32_t, std::string> table_;
  bool tableBroken_ = false;
  int lookUps_ = 0;
  int ownerLookUps_ = 0;
  std::chrono::nanoseconds elapsed_{1h};
  std::unique_ptr<ScannerGate> gate_;
};

TEST_F(ScannerGateTest, TheFirstScannerIsPairedByItsFirstScanAndOnlyItIsServed) {
  EXPECT_EQ(gate_->PairingState(), "pairing: open until 2026-12-22T10:10:00Z (first use)");
  table_[Ip("192.168.1.77")] = "aa-bb-cc-dd-ee-01";
  PeerLink link;
  ASSERT_EQ(Connect(Ip("192.168.1.77"), &link), Admission::kPairOnFirstFrame);
  EXPECT_EQ(link.hardwareAddress, "aa-bb-cc-dd-ee-01");
  EXPECT_TRUE(List().empty()) << "a connect alone pairs nobody";
  EXPECT_FALSE(PathExists(File().path()));
  ASSERT_TRUE(gate_->PairByFirstFrame(Peer(Ip("192.168.1.77")), link, true));
  const std::vector<TrustedScanner> list = List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].hardwareAddress, "aa-bb-cc-dd-ee-01");
  EXPECT_EQ(list[0].lastAddress, Ip("192.168.1.77"));
  EXPECT_EQ(FormatUtcTime(list[0].paired), "2026-12-22T10:00:00Z");
  EXPECT_EQ(Notes(), "KeyferryServer: paired the scanner 192.168.1.77 aa-bb-cc-dd-ee-01 by its "
                     "first scan; it is listed in " + File().path() + "\n");

  EXPECT_EQ(Connect(Ip("192.168.1.77")), Admission::kServed);  // again: served, nothing more said
  CloseFirstUse();
  EXPECT_EQ(gate_->PairingState(), "pairing: closed");
  table_[Ip("192.168.1.50")] = "02-00-00-00-00-99";
  EXPECT_EQ(Connect(Ip("192.168.1.50")), Admission::kRefused);
  EXPECT_EQ(List().size(), 1u);
}

// What a port scan or a stranger's first try does while the window is
// open: nothing, and the real scanner that comes after is paired.
TEST_F(ScannerGateTest, NeitherABareConnectNorBytesThatAreNoFramePairAPeer) {
  table_[Ip("192.168.1.66")] = "02-00-00-00-00-66";
  table_[Ip("192.168.1.77")] = "aa-bb-cc-dd-ee-01";
  PeerLink stranger;
  ASSERT_EQ(Connect(Ip("192.168.1.66"), &stranger), Admission::kPairOnFirstFrame);
  ASSERT_EQ(Connect(Ip("192.168.1.66"), &stranger), Admission::kPairOnFirstFrame)
      << "closed without a byte: still unknown";
  EXPECT_FALSE(gate_->PairByFirstFrame(Peer(Ip("192.168.1.66")), stranger, /*isFrame=*/false));
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(Notes(), "KeyferryServer: refused 192.168.1.66 02-00-00-00-00-66: its first bytes were "
                     "no scan frame, so it was not paired\n");

  PairFirst("192.168.1.77", "aa-bb-cc-dd-ee-01");
  ASSERT_EQ(List().size(), 1u);
  EXPECT_EQ(List()[0].hardwareAddress, "aa-bb-cc-dd-ee-01");
}

TEST_F(ScannerGateTest, TheFirstUseWindowClosesAfterTenMinutes) {
  table_[Ip("192.168.1.77")] = "aa-bb-cc-dd-ee-01";
  table_[Ip("192.168.1.78")] = "aa-bb-cc-dd-ee-02";
  elapsed_ += 9min;
  PeerLink late;
  ASSERT_EQ(Connect(Ip("192.168.1.78"), &late), Admission::kPairOnFirstFrame);
  elapsed_ += 1min;
  // Let in at 9 minutes, its first scan at 10: the scan is what counts.
  EXPECT_FALSE(gate_->PairByFirstFrame(Peer(Ip("192.168.1.78")), late, true));
  EXPECT_NE(Notes().find("refused 192.168.1.78 aa-bb-cc-dd-ee-02: the pairing window closed "
                         "before its first scan; not a trusted scanner"),
            std::string::npos)
      << Notes();
  EXPECT_EQ(Connect(Ip("192.168.1.77")), Admission::kRefused);
  EXPECT_FALSE(PathExists(File().path()));
  EXPECT_EQ(gate_->PairingState(),
            "pairing: closed (no scanner is trusted: open it with KeyferryServer --pair, or by "
            "showing the setting codes in WlanSetupTool)");
  gate_->OpenPairing(1min);
  EXPECT_TRUE(Admit(Ip("192.168.1.77")));

  // A gate that starts over a list started anew (--forget all) opens the
  // window again; one that starts over a trusted scanner does not.
  std::FILE* out = std::tmpfile();
  ASSERT_EQ(ForgetTrustedScanners(File(), "all", out, out), kExitOk);
  std::fclose(out);
  Make();
  EXPECT_EQ(gate_->PairingState(), "pairing: open until 2026-12-22T10:20:00Z (first use)");
  PairFirst("192.168.1.78", "aa-bb-cc-dd-ee-02");
  Make();
  EXPECT_EQ(gate_->PairingState(), "pairing: closed");
}

// A list that was there and is gone, or is left empty or as a dangling
// link by something else, is not a new start: whoever did it would pair a
// device of theirs.
TEST_F(ScannerGateTest, AListThatWasThereIsNeverTakenForFirstUse) {
  PairFirst("192.168.1.77", "aa-bb-cc-dd-ee-01");
  CloseFirstUse();
  const std::string startOver = "start a new list with KeyferryServer --forget all";
  table_[Ip("192.168.1.78")] = "aa-bb-cc-dd-ee-02";
  std::string error;
  ASSERT_EQ(RemoveFile(File().path(), &error), FileRemoveResult::kRemoved) << error;
  gate_->OpenPairing(10min);
  EXPECT_FALSE(Admit(Ip("192.168.1.77")));
  EXPECT_FALSE(Admit(Ip("192.168.1.78"))) << "not even in the window";
  EXPECT_FALSE(PathExists(File().path()));
  EXPECT_NE(Notes().find("refused 192.168.1.78 aa-bb-cc-dd-ee-02: the trusted-scanner list "
                         "cannot be used: " + File().path() + " has gone, and a list that was "
                         "there is not started again by itself (" + startOver + ")\n"),
            std::string::npos)
      << Notes();

  // Left empty, at the start as later: damage, no first use.
  ASSERT_TRUE(WriteFileContent(File().path(), "", 0600, &error)) << error;
  Make();
  EXPECT_EQ(gate_->PairingState(), "pairing: closed");
  EXPECT_FALSE(Admit(Ip("192.168.1.78")));
  EXPECT_NE(Notes().find("the trusted-scanner list cannot be used: " + File().path() +
                         " is damaged (empty: not even its header line is left); it is left as "
                         "it is (" + startOver + ")\n"),
            std::string::npos)
      << Notes();
  EXPECT_EQ(ReadAll(File().path()), "");

  // The user's own --forget all starts over: the next start is first use.
  std::FILE* out = std::tmpfile();
  ASSERT_EQ(ForgetTrustedScanners(File(), "all", out, out), kExitOk);
  std::fclose(out);
  Make();
  EXPECT_EQ(gate_->PairingState(), "pairing: open until 2026-12-22T10:20:00Z (first use)");
  EXPECT_TRUE(Admit(Ip("192.168.1.78")));
}

// Each state a list can be in when a server starts, after a history of its
// directory's own. Only a list that never named a scanner, or that the user
// started over, opens the first-use window; one that lost its scanners
// while no server ran pairs only in a window the user opens; a damaged one
// pairs nobody.
TEST_F(ScannerGateTest, OnlyANewOrStartedOverListOpensTheFirstUseWindow) {
  enum class Pairs { kFirstUse, kWhenOpened, kNobody };
  std::string error;
  auto forget = [this](const char* what) {
    std::FILE* out = std::tmpfile();
    EXPECT_EQ(ForgetTrustedScanners(File(), what, out, out), kExitOk);
    std::fclose(out);
  };
  auto write = [&](const std::string& text) {
    ASSERT_TRUE(WriteFileContent(File().path(), text, 0600, &error)) << error;
  };
  auto remove = [&] {
    ASSERT_EQ(RemoveFile(File().path(), &error), FileRemoveResult::kRemoved) << error;
  };
  const std::string link = JoinPath(dir_.path(), "elsewhere.txt");
  auto lost = [this](const char* what) {
    return "the trusted-scanner list " + File().path() + what +
           ", though scanners have been paired here (" + File().recordPath() +
           " says so): no scanner is paired by itself; pair yours again with KeyferryServer "
           "--pair, or start over with KeyferryServer --forget all (then the next start pairs "
           "the first scanner that scans)";
  };
  const struct {
    const char* name;
    bool paired;  // a scanner was paired here first, in the first-use window
    std::function<void()> then;  // what happened while no server ran
    Pairs pairs;
    std::string said;  // at the start, and in the report
  } cases[] = {
      {"never paired", false, [] {}, Pairs::kFirstUse, ""},
      {"paired", true, [] {}, Pairs::kWhenOpened, ""},
      {"paired, then the list deleted", true, remove, Pairs::kWhenOpened, lost(" has gone")},
      {"paired, then emptied to its header", true, [&] { write(FormatTrustedScanners({})); },
       Pairs::kWhenOpened, lost(" names no scanner")},
      {"paired, then its one scanner forgotten", true, [&] { forget("192.168.1.77"); },
       Pairs::kWhenOpened, lost(" names no scanner")},
      {"paired before records were kept, then deleted", false,
       [&] {
         TrustedScanner old;
         old.hardwareAddress = "aa-bb-cc-dd-ee-01";
         write(FormatTrustedScanners({old}));
         Make();  // a server started over it
         remove();
       },
       Pairs::kWhenOpened, lost(" has gone")},
      {"paired, then emptied to nothing", true, [&] { write(""); }, Pairs::kNobody, ""},
      {"paired, then a dangling link", true,
       [&] {
         remove();
         std::error_code failed;
         std::filesystem::create_symlink(link, File().path(), failed);
         if (failed) write("");  // no links here: damage of another kind
       },
       Pairs::kNobody, ""},
      {"paired, then started over", true, [&] { forget("all"); }, Pairs::kFirstUse, ""},
      {"paired, deleted, then started over", true, [&] { remove(); forget("all"); },
       Pairs::kFirstUse, ""},
  };
  table_[Ip("192.168.1.78")] = "02-00-00-00-00-78";
  table_[Ip("192.168.1.79")] = "02-00-00-00-00-79";
  for (const auto& c : cases) {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::filesystem::remove_all(entry.path());
    }
    Make();
    if (c.paired) PairFirst("192.168.1.77", "aa-bb-cc-dd-ee-01");
    c.then();
    const std::size_t before = Notes().size();
    Make();
    EXPECT_EQ(Notes().substr(before), c.said.empty() ? "" : "KeyferryServer: " + c.said + "\n")
        << c.name;
    const std::string report = gate_->Report();
    EXPECT_EQ(report.find("list: " + c.said + "\n") != std::string::npos, !c.said.empty())
        << c.name << ": " << report;
    EXPECT_EQ(gate_->PairingState().find("(first use)") != std::string::npos,
              c.pairs == Pairs::kFirstUse)
        << c.name;
    // A stranger's valid scan, with no window but the one the start opened.
    EXPECT_EQ(Admit(Ip("192.168.1.78")), c.pairs == Pairs::kFirstUse) << c.name;
    // And in a window of the user's own.
    gate_->OpenPairing(1min);
    EXPECT_EQ(Admit(Ip("192.168.1.79")), c.pairs != Pairs::kNobody) << c.name;
    if (c.pairs == Pairs::kWhenOpened) {
      EXPECT_EQ(gate_->Report().find("list: "), std::string::npos)
          << c.name << ": a scanner is trusted again";
    }
    EXPECT_FALSE(PathExists(link)) << c.name << ": the link's file was made";
  }
}

TEST_F(ScannerGateTest, LoopbackIsServedOnlyForTheServersOwnUser) {
  PairFirst("192.168.1.77", "aa-bb-cc-dd-ee-01");
  PeerLink link;
  EXPECT_EQ(gate_->Admit(Peer(Ip("127.0.0.1")), &link), Admission::kServed);
  EXPECT_EQ(gate_->Admit(Peer(Ip("127.1.2.3")), &link), Admission::kServed);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(gate_->Admit(Peer(Ip("127.0.0.1"), kOtherUsersPort), &link), Admission::kRefused);
  }
  EXPECT_EQ(gate_->Admit(Peer(Ip("127.0.0.2"), kGonePort), &link), Admission::kRefused);
  EXPECT_EQ(lookUps_, 1) << "loopback needs no neighbour table";
  const std::string notes = Notes();
  EXPECT_EQ(notes.substr(notes.find('\n') + 1),
            "KeyferryServer: refused 127.0.0.1: a connection of another user of this PC (through "
            "loopback only the server's own user types)\n"
            "KeyferryServer: refused 127.0.0.2: whose user cannot be told: its connecting socket "
            "is no longer there\n");
  EXPECT_NE(gate_->Report().find("refused: 127.0.0.1, 3 times\n"), std::string::npos);
  EXPECT_EQ(List().size(), 1u) << "and nothing is listed";
}

TEST_F(ScannerGateTest, AllowedNetworksNeedNoPairing) {
  Make("203.0.113.0/24");
  PairFirst("192.168.1.77", "aa-bb-cc-dd-ee-01");
  lookUps_ = 0;
  EXPECT_TRUE(Admit(Ip("203.0.113.9")));
  EXPECT_EQ(lookUps_, 0) << "these need no neighbour table";
  EXPECT_EQ(List().size(), 1u) << "and are not listed";
  EXPECT_FALSE(Admit(Ip("198.51.100.9")));  // not local, not allowed
}

TEST_F(ScannerGateTest, EachRefusalSaysWhyOnceAnHourAndIsCounted) {
  PairFirst("192.168.1.77", "aa-bb-cc-dd-ee-01");
  CloseFirstUse();
  table_[Ip("192.168.1.50")] = "02-00-00-00-00-99";
  const std::string pairHint =
      "not a trusted scanner (pair it with KeyferryServer --pair, or by showing the setting codes "
      "in WlanSetupTool)";
  const struct {
    const char* ip;
    const char* words;  // how the peer is named
    std::string why;
  } cases[] = {
      {"192.168.1.50", "192.168.1.50 02-00-00-00-00-99", pairHint},
      {"192.168.1.51", "192.168.1.51",
       "the neighbour table of wlan0 holds no hardware address for it"},
      {"198.51.100.9", "198.51.100.9",
       "not on the subnet of a network interface of this PC (for scanners behind a router, name "
       "their network with --allow)"},
  };
  for (const auto& c : cases) {
    const std::string before = Notes();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(Admit(Ip(c.ip))) << c.words;
    EXPECT_EQ(Notes().substr(before.size()),
              "KeyferryServer: refused " + std::string(c.words) + ": " + c.why + "\n")
        << "told once for three refusals";
  }
  elapsed_ += 59min;
  EXPECT_FALSE(Admit(Ip("192.168.1.50")));
  const std::string within = Notes();
  elapsed_ += 1min;
  EXPECT_FALSE(Admit(Ip("192.168.1.50")));
  EXPECT_EQ(Notes().substr(within.size()),
            "KeyferryServer: refused 192.168.1.50 02-00-00-00-00-99: " + pairHint + "\n")
      << "told again after an hour";

  EXPECT_EQ(gate_->Report(),
            "pairing: closed\n"
            "refused: 192.168.1.50 02-00-00-00-00-99, 5 times\n"
            "refused: 192.168.1.51, 3 times\n"
            "refused: 198.51.100.9, 3 times\n");
  EXPECT_EQ(List().size(), 1u);
}

TEST_F(ScannerGateTest, TheWindowPairsNewScannersUntilItsTimeOrUntilClosed) {
  PairFirst("192.168.1.77", "aa-bb-cc-dd-ee-01");
  EXPECT_EQ(gate_->OpenPairing(10min), "pairing: open until 2026-12-22T10:10:00Z");
  table_[Ip("192.168.1.78")] = "aa-bb-cc-dd-ee-02";
  table_[Ip("192.168.1.79")] = "aa-bb-cc-dd-ee-03";
  elapsed_ += 9min;
  EXPECT_TRUE(Admit(Ip("192.168.1.78")));
  elapsed_ += 1min;
  EXPECT_FALSE(Admit(Ip("192.168.1.79"))) << "the window has closed";
  EXPECT_EQ(gate_->PairingState(), "pairing: closed");

  gate_->OpenPairing(5min);
  EXPECT_EQ(gate_->OpenPairing(0s), "pairing: closed");
  EXPECT_FALSE(Admit(Ip("192.168.1.79")));
  const std::vector<TrustedScanner> list = List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].hardwareAddress, "aa-bb-cc-dd-ee-02");
  EXPECT_EQ(FormatUtcTime(list[1].paired), "2026-12-22T10:09:00Z");
}

TEST_F(ScannerGateTest, APairedScannerAtANewAddressIsServedAndItsAddressNoted) {
  PairFirst("192.168.1.77", "aa-bb-cc-dd-ee-01");
  CloseFirstUse();
  table_.clear();
  table_[Ip("192.168.1.140")] = "aa-bb-cc-dd-ee-01";  // DHCP gave it another address
  EXPECT_TRUE(Admit(Ip("192.168.1.140")));
  const std::vector<TrustedScanner> list = List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].lastAddress, Ip("192.168.1.140"));
  EXPECT_EQ(FormatUtcTime(list[0].paired), "2026-12-22T10:00:00Z") << "still paired when it was";
  // The old address, now someone else's, is not trusted by its address.
  table_[Ip("192.168.1.77")] = "02-00-00-00-00-99";
  EXPECT_FALSE(Admit(Ip("192.168.1.77")));
}

TEST_F(ScannerGateTest, ADamagedOrUnreadableListServesNobodyButIsLeftAsItIs) {
  PairFirst("192.168.1.77", "aa-bb-cc-dd-ee-01");
  const std::string damaged = ReadAll(File().path()) + "aa-bb-cc-dd-ee\n";
  std::string error;
  ASSERT_TRUE(WriteFileContent(File().path(), damaged, 0600, &error)) << error;
  EXPECT_FALSE(Admit(Ip("192.168.1.77")));
  EXPECT_FALSE(gate_->OpenPairing(10min).empty());
  table_[Ip("192.168.1.78")] = "aa-bb-cc-dd-ee-02";
  EXPECT_FALSE(Admit(Ip("192.168.1.78"))) << "not even in the window";
  EXPECT_EQ(ReadAll(File().path()), damaged);
  EXPECT_NE(Notes().find("KeyferryServer: refused 192.168.1.77 aa-bb-cc-dd-ee-01: the "
                         "trusted-scanner list cannot be used: " + File().path() +
                         " is damaged (line 3: "),
            std::string::npos)
      << Notes();

  tableBroken_ = true;
  EXPECT_FALSE(Admit(Ip("192.168.1.77")));
  EXPECT_NE(Notes().find("KeyferryServer: refused 192.168.1.77: its hardware address cannot be "
                         "looked up: cannot open a netlink socket: Permission denied\n"),
            std::string::npos)
      << Notes();
}

TEST_F(ScannerGateTest, APairingThatCannotBeSavedIsRefused) {
  // A directory where the list's lock file belongs: no change can be made.
  std::string error;
  ASSERT_TRUE(EnsureDirectory(File().path() + ".lock", false, &error)) << error;
  table_[Ip("192.168.1.77")] = "aa-bb-cc-dd-ee-01";
  EXPECT_FALSE(Admit(Ip("192.168.1.77")));
  EXPECT_NE(Notes().find("KeyferryServer: refused 192.168.1.77 aa-bb-cc-dd-ee-01: cannot be "
                         "paired, as the trusted-scanner list cannot be saved: cannot open the "
                         "lock file " + File().path() + ".lock: "),
            std::string::npos)
      << Notes();
  EXPECT_EQ(gate_->PairingState(), "pairing: open until 2026-12-22T10:10:00Z (first use)");
}

TEST_F(ScannerGateTest, ManyRefusedPeersAreCountedInBoundedSpace) {
  PairFirst("192.168.1.77", "aa-bb-cc-dd-ee-01");
  for (int i = 0; i < 600; ++i) {
    EXPECT_FALSE(Admit(Ip("198.51.100.0") + static_cast<std::uint32_t>(i)));
  }
  const std::string report = gate_->Report();
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1 + 256 + 1) << report;
  EXPECT_NE(report.find("refused: other peers, 344 times\n"), std::string::npos) << report;
}

}  // namespace
}  // namespace keyferry
