#include "server/scanner_gate.h"

#include <algorithm>
#include <vector>

#include "common/connection_owner.h"
#include "common/socket.h"

namespace keyferry {
namespace {

// Distinct refused peers remembered one by one; the rest are counted
// together, so a sweep of many addresses cannot grow the server.
constexpr std::size_t kMaxRefusedPeers = 256;
constexpr char kOtherPeers[] = "other peers";
constexpr char kNotTrusted[] =
    "not a trusted scanner (pair it with KeyferryServer --pair, or by showing the setting codes "
    "in WlanSetupTool)";

bool IsLoopback(std::uint32_t address) { return (address >> 24) == 127; }

}  // namespace

ScannerGatePorts PlatformScannerGatePorts() {
  ScannerGatePorts ports;
  ports.lookUp = [](std::uint32_t address, PeerLink* link, std::string* error) {
    return LookUpPeer(address, kNeighbourWait, link, error);
  };
  ports.ownConnection = [](const PeerConnection& peer, bool* own, std::string* error) {
    return IsOwnUsersConnection(peer.address, peer.port, peer.localAddress, peer.localPort, own,
                                error);
  };
  ports.now = [] { return std::chrono::system_clock::now(); };
  ports.clock = [] { return std::chrono::steady_clock::now(); };
  return ports;
}

ScannerGate::ScannerGate(TrustedScannerFile file, AddressFilter servedWithoutPairing,
                         ScannerGatePorts ports, std::FILE* notes, std::string startOver)
    : file_(std::move(file)),
      servedWithoutPairing_(std::move(servedWithoutPairing)),
      ports_(std::move(ports)),
      notes_(notes),
      startOver_(std::move(startOver)) {
  std::vector<TrustedScanner> scanners;
  std::string error;
  bool found = false;
  if (file_.Load(&scanners, &error, &found)) {
    if (!scanners.empty()) {
      if (!file_.RecordPairing(&error)) {
        Note("cannot record that scanners were paired here (without the record, a list lost "
             "while no server runs would pass for a new start): " + error);
      }
    } else if (file_.PairedBefore()) {
      // Scanners were paired here and the list has lost them: whoever
      // removed or emptied it while no server ran must not get a window.
      Note(LostList(found));
    } else {
      pairUntil_ = ports_.clock() + kDefaultPairingTime;
      firstUse_ = true;
    }
  }
  listSeen_ = found;
}

std::string ScannerGate::LostList(bool found) const {
  return "the trusted-scanner list " + file_.path() +
         (found ? " names no scanner" : " has gone") +
         ", though scanners have been paired here (" + file_.recordPath() +
         " says so): no scanner is paired by itself; pair yours again with KeyferryServer "
         "--pair, or start over with " + startOver_ +
         " (then the next start pairs the first scanner that scans)";
}

bool ScannerGate::CheckList(std::string* error) const {
  std::vector<TrustedScanner> scanners;
  return file_.Load(&scanners, error);
}

std::string ScannerGate::OpenPairing(std::chrono::seconds duration) {
  const SteadyTime now = ports_.clock();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pairUntil_ = duration.count() > 0 ? now + duration : SteadyTime{};
    firstUse_ = false;
  }
  return PairingState();
}

bool ScannerGate::PairingOpen(SteadyTime now) {
  std::lock_guard<std::mutex> lock(mutex_);
  return now < pairUntil_;
}

std::string ScannerGate::PairingState() {
  const SteadyTime now = ports_.clock();
  SteadyTime until;
  bool firstUse = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    until = pairUntil_;
    firstUse = firstUse_;
  }
  if (until > now) {
    const auto date = ports_.now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                         until - now);
    return "pairing: open until " + FormatUtcTime(std::chrono::ceil<std::chrono::seconds>(date)) +
           (firstUse ? " (first use)" : "");
  }
  std::vector<TrustedScanner> scanners;
  std::string error;
  if (file_.Load(&scanners, &error) && scanners.empty()) {
    return "pairing: closed (no scanner is trusted: open it with KeyferryServer --pair, or by "
           "showing the setting codes in WlanSetupTool)";
  }
  return "pairing: closed";
}

void ScannerGate::Note(const std::string& line) {
  if (notes_ == nullptr) return;
  std::fprintf(notes_, "KeyferryServer: %s\n", line.c_str());
  std::fflush(notes_);
}

Admission ScannerGate::Refuse(const std::string& peer, const std::string& why, SteadyTime now) {
  bool note = false;
  std::string counted = peer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto at = refusals_.find(peer);
    if (at == refusals_.end()) {
      if (refusals_.size() >= kMaxRefusedPeers) counted = kOtherPeers;
      at = refusals_.try_emplace(counted).first;
    }
    // The first refusal of a peer is always told, later ones once an hour.
    if (at->second.count == 0 || now - at->second.noted >= kRefusalNoteInterval) {
      at->second.noted = now;
      note = true;
    }
    ++at->second.count;
  }
  if (note) Note("refused " + peer + ": " + why);
  return Admission::kRefused;
}

bool ScannerGate::LoadList(std::vector<TrustedScanner>* scanners, std::string* why,
                           bool* foundList) {
  std::string error;
  bool found = false;
  if (foundList != nullptr) *foundList = false;
  if (!file_.Load(scanners, &error, &found)) {
    *why = "the trusted-scanner list cannot be used: " + error + " (start a new list with " +
           startOver_ + ")";
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!found && listSeen_) {
    // Taking a list that went away for a new one would let whoever removed
    // it pair a device of theirs.
    *why = "the trusted-scanner list cannot be used: " + file_.path() +
           " has gone, and a list that was there is not started again by itself (start a new "
           "list with " + startOver_ + ")";
    return false;
  }
  listSeen_ = listSeen_ || found;
  if (foundList != nullptr) *foundList = found;
  return true;
}

Admission ScannerGate::Admit(const PeerConnection& peer, PeerLink* link) {
  const SteadyTime now = ports_.clock();
  const std::uint32_t address = peer.address;
  const std::string ip = FormatIpv4(address);
  std::string error;
  // A process on this PC: served when it is this user's.
  auto local = [&] {
    bool own = false;
    if (!ports_.ownConnection(peer, &own, &error)) {
      return Refuse(ip, "whose user cannot be told: " + error, now);
    }
    if (!own) {
      return Refuse(ip, "a connection of another user of this PC (through loopback only the "
                        "server's own user types)", now);
    }
    return Admission::kServed;
  };
  if (IsLoopback(address)) return local();
  if (servedWithoutPairing_.Allows(address)) return Admission::kServed;
  *link = PeerLink();
  if (!ports_.lookUp(address, link, &error)) {
    return Refuse(ip, "its hardware address cannot be looked up: " + error, now);
  }
  if (link->thisPc) return local();
  if (!link->onLocalSubnet) {
    return Refuse(ip, "not on the subnet of a network interface of this PC (for scanners behind "
                      "a router, name their network with --allow)", now);
  }
  if (link->hardwareAddress.empty()) {
    return Refuse(ip, "the neighbour table of " + link->interfaceName +
                          " holds no hardware address for it", now);
  }
  const std::string words = ip + " " + link->hardwareAddress;

  std::vector<TrustedScanner> scanners;
  if (!LoadList(&scanners, &error)) return Refuse(words, error, now);
  auto known = std::find_if(scanners.begin(), scanners.end(), [&](const TrustedScanner& s) {
    return s.hardwareAddress == link->hardwareAddress;
  });
  if (known != scanners.end()) {
    if (known->lastAddress != address) {
      // Known by its hardware address: a new address from DHCP changes
      // nothing but what --scanners shows.
      const bool saved = file_.Update(
          [&](std::vector<TrustedScanner>& list) {
            for (TrustedScanner& s : list) {
              if (s.hardwareAddress == link->hardwareAddress) s.lastAddress = address;
            }
            return true;
          },
          &error);
      if (!saved) Note("cannot note the new address of " + words + ": " + error);
    }
    return Admission::kServed;
  }
  if (!PairingOpen(now)) return Refuse(words, kNotTrusted, now);
  return Admission::kPairOnFirstFrame;
}

bool ScannerGate::PairByFirstFrame(const PeerConnection& peer, const PeerLink& link,
                                   bool isFrame) {
  const SteadyTime now = ports_.clock();
  const std::uint32_t address = peer.address;
  const std::string words = FormatIpv4(address) + " " + link.hardwareAddress;
  if (!isFrame) {
    return Refuse(words, "its first bytes were no scan frame, so it was not paired", now) ==
           Admission::kServed;
  }
  std::string error;
  std::vector<TrustedScanner> scanners;
  if (!LoadList(&scanners, &error)) return Refuse(words, error, now) == Admission::kServed;

  // Decided again under the list's lock: the list may have changed since.
  bool paired = false;
  bool added = false;
  const bool saved = file_.Update(
      [&](std::vector<TrustedScanner>& list) {
        for (const TrustedScanner& s : list) {
          if (s.hardwareAddress == link.hardwareAddress) {
            paired = true;
            return false;
          }
        }
        if (!PairingOpen(now)) return false;
        TrustedScanner scanner;
        scanner.hardwareAddress = link.hardwareAddress;
        scanner.lastAddress = address;
        scanner.paired = std::chrono::floor<std::chrono::seconds>(ports_.now());
        list.push_back(scanner);
        paired = added = true;
        return true;
      },
      &error);
  if (!saved) {
    // A pairing that cannot be kept would leave the peer unknown at its
    // next connection, after the window has closed.
    Refuse(words, "cannot be paired, as the trusted-scanner list cannot be saved: " + error, now);
    return false;
  }
  if (!paired) {
    Refuse(words, "the pairing window closed before its first scan; " + std::string(kNotTrusted),
           now);
    return false;
  }
  if (added) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      listSeen_ = true;
    }
    Note("paired the scanner " + words + " by its first scan; it is listed in " + file_.path());
  }
  return true;
}

std::string ScannerGate::Report() {
  std::string text = PairingState() + "\n";
  // What keeps scanners out that the window alone does not tell.
  std::vector<TrustedScanner> scanners;
  std::string why;
  bool found = false;
  if (!LoadList(&scanners, &why, &found)) {
    text += "list: " + why + "\n";
  } else if (scanners.empty() && file_.PairedBefore()) {
    text += "list: " + LostList(found) + "\n";
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [peer, refusal] : refusals_) {
    text += "refused: " + peer + ", " + std::to_string(refusal.count) +
            (refusal.count == 1 ? " time\n" : " times\n");
  }
  return text;
}

}  // namespace keyferry
