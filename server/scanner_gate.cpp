#include "server/scanner_gate.h"

#include <algorithm>
#include <vector>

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
  ports.now = [] { return std::chrono::system_clock::now(); };
  ports.clock = [] { return std::chrono::steady_clock::now(); };
  return ports;
}

ScannerGate::ScannerGate(TrustedScannerFile file, AddressFilter servedWithoutPairing,
                         ScannerGatePorts ports, std::FILE* notes)
    : file_(std::move(file)),
      servedWithoutPairing_(std::move(servedWithoutPairing)),
      ports_(std::move(ports)),
      notes_(notes) {}

bool ScannerGate::CheckList(std::string* error) const {
  std::vector<TrustedScanner> scanners;
  return file_.Load(&scanners, error);
}

std::string ScannerGate::OpenPairing(std::chrono::seconds duration) {
  const SteadyTime now = ports_.clock();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pairUntil_ = duration.count() > 0 ? now + duration : SteadyTime{};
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    until = pairUntil_;
  }
  if (until > now) {
    const auto date = ports_.now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                         until - now);
    return "pairing: open until " + FormatUtcTime(std::chrono::ceil<std::chrono::seconds>(date));
  }
  std::vector<TrustedScanner> scanners;
  std::string error;
  if (file_.Load(&scanners, &error) && scanners.empty()) {
    return "pairing: open until the first scanner is paired";
  }
  return "pairing: closed";
}

void ScannerGate::Note(const std::string& line) {
  if (notes_ == nullptr) return;
  std::fprintf(notes_, "KeyferryServer: %s\n", line.c_str());
  std::fflush(notes_);
}

bool ScannerGate::Refuse(const std::string& peer, const std::string& why, SteadyTime now) {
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
  return false;
}

bool ScannerGate::Admit(std::uint32_t address) {
  if (IsLoopback(address) || servedWithoutPairing_.Allows(address)) return true;
  const SteadyTime now = ports_.clock();
  const std::string ip = FormatIpv4(address);
  PeerLink link;
  std::string error;
  if (!ports_.lookUp(address, &link, &error)) {
    return Refuse(ip, "its hardware address cannot be looked up: " + error, now);
  }
  if (!link.onLocalSubnet) {
    return Refuse(ip, "not on the subnet of a network interface of this PC (for scanners behind "
                      "a router, name their network with --allow)", now);
  }
  if (link.hardwareAddress.empty()) {
    return Refuse(ip, "the neighbour table of " + link.interfaceName +
                          " holds no hardware address for it", now);
  }
  const std::string peer = ip + " " + link.hardwareAddress;

  std::vector<TrustedScanner> scanners;
  if (!file_.Load(&scanners, &error)) {
    return Refuse(peer, "the trusted-scanner list cannot be used: " + error, now);
  }
  auto known = std::find_if(scanners.begin(), scanners.end(), [&](const TrustedScanner& s) {
    return s.hardwareAddress == link.hardwareAddress;
  });
  if (known != scanners.end()) {
    if (known->lastAddress != address) {
      // Known by its hardware address: a new address from DHCP changes
      // nothing but what --scanners shows.
      const bool saved = file_.Update(
          [&](std::vector<TrustedScanner>& list) {
            for (TrustedScanner& s : list) {
              if (s.hardwareAddress == link.hardwareAddress) s.lastAddress = address;
            }
            return true;
          },
          &error);
      if (!saved) Note("cannot note the new address of " + peer + ": " + error);
    }
    return true;
  }
  if (!scanners.empty() && !PairingOpen(now)) return Refuse(peer, kNotTrusted, now);

  // Decided again under the list's lock: the list may have changed since.
  bool paired = false;
  const bool saved = file_.Update(
      [&](std::vector<TrustedScanner>& list) {
        for (const TrustedScanner& s : list) {
          if (s.hardwareAddress == link.hardwareAddress) {
            paired = true;
            return false;
          }
        }
        if (!list.empty() && !PairingOpen(now)) return false;
        TrustedScanner added;
        added.hardwareAddress = link.hardwareAddress;
        added.lastAddress = address;
        added.paired = std::chrono::floor<std::chrono::seconds>(ports_.now());
        list.push_back(added);
        paired = true;
        return true;
      },
      &error);
  if (!saved) {
    // A pairing that cannot be kept would leave the window open for every
    // device that comes after.
    return Refuse(peer, "cannot be paired, as the trusted-scanner list cannot be saved: " + error,
                  now);
  }
  if (!paired) return Refuse(peer, kNotTrusted, now);
  Note("paired the scanner " + peer + "; it is listed in " + file_.path());
  return true;
}

std::string ScannerGate::Report() {
  std::string text = PairingState() + "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [peer, refusal] : refusals_) {
    text += "refused: " + peer + ", " + std::to_string(refusal.count) +
            (refusal.count == 1 ? " time\n" : " times\n");
  }
  return text;
}

}  // namespace keyferry
