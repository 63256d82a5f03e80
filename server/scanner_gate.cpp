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

bool IsLoopback(std::uint32_t address) { return (address >> 24) == 127; }

}  // namespace

ScannerGatePorts PlatformScannerGatePorts() {
  ScannerGatePorts ports;
  ports.lookUp = [](std::uint32_t address, PeerLink* link, std::string* error) {
    return LookUpPeer(address, kNeighbourWait, link, error);
  };
  ports.now = [] { return std::chrono::system_clock::now(); };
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

void ScannerGate::OpenPairing(std::chrono::seconds duration) {
  const auto now = ports_.now();
  std::lock_guard<std::mutex> lock(mutex_);
  pairUntil_ = duration.count() > 0 ? now + duration : std::chrono::system_clock::time_point{};
}

std::string ScannerGate::PairingState() {
  const auto now = ports_.now();
  std::chrono::system_clock::time_point until;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    until = pairUntil_;
  }
  if (until > now) {
    return "pairing: open until " +
           FormatUtcTime(std::chrono::ceil<std::chrono::seconds>(until));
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

bool ScannerGate::Refuse(const std::string& peer, const std::string& why,
                         std::chrono::system_clock::time_point now) {
  bool note = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto at = refusals_.find(peer);
    if (at == refusals_.end()) {
      const bool room = refusals_.size() < kMaxRefusedPeers;
      at = refusals_.emplace(room ? peer : kOtherPeers, Refusal()).first;
      // The first refusal of a peer is always told.
      if (at->second.count == 0) at->second.noted = now - kRefusalNoteInterval;
    }
    ++at->second.count;
    if (now - at->second.noted >= kRefusalNoteInterval) {
      at->second.noted = now;
      note = true;
    }
  }
  if (note) Note("refused " + peer + ": " + why + " (told once an hour)");
  return false;
}

bool ScannerGate::Admit(std::uint32_t address) {
  if (IsLoopback(address) || servedWithoutPairing_.Allows(address)) return true;
  const auto now = ports_.now();
  const std::string ip = FormatIpv4(address);
  PeerLink link;
  std::string error;
  if (!ports_.lookUp(address, &link, &error)) {
    return Refuse(ip, "its hardware address cannot be looked up: " + error, now);
  }
  if (!link.onLocalSubnet) {
    return Refuse(ip, "not on the subnet of any network interface of this PC (use --allow for "
                      "scanners behind a router)", now);
  }
  if (link.hardwareAddress.empty()) {
    return Refuse(ip, "no hardware address for it in the neighbour table of " +
                          link.interfaceName, now);
  }
  const std::string peer = ip + " " + link.hardwareAddress;

  std::vector<TrustedScanner> scanners;
  if (!file_.Load(&scanners, &error)) {
    return Refuse(peer, "the trusted-scanner list cannot be read: " + error, now);
  }
  auto known = std::find_if(scanners.begin(), scanners.end(), [&](const TrustedScanner& s) {
    return s.hardwareAddress == link.hardwareAddress;
  });
  if (known != scanners.end()) {
    if (known->lastAddress != address) {
      // Known by its hardware address: a new address from DHCP changes
      // nothing but what --scanners shows.
      known->lastAddress = address;
      if (!file_.Save(scanners, &error)) Note("cannot update the trusted-scanner list: " + error);
    }
    return true;
  }
  bool open = scanners.empty();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open = open || now < pairUntil_;
  }
  if (!open) {
    return Refuse(peer, "not a trusted scanner (pair it with KeyferryServer --pair, or by "
                        "showing the setting codes in WlanSetupTool)", now);
  }
  TrustedScanner added;
  added.hardwareAddress = link.hardwareAddress;
  added.lastAddress = address;
  added.paired = std::chrono::floor<std::chrono::seconds>(now);
  scanners.push_back(added);
  if (file_.Save(scanners, &error)) {
    Note("paired the scanner " + peer + "; it is listed in " + file_.path());
  } else {
    Note("served the new scanner " + peer + ", but could not remember it: " + error);
  }
  return true;
}

std::string ScannerGate::Report() {
  const auto now = ports_.now();
  std::string text;
  std::lock_guard<std::mutex> lock(mutex_);
  if (pairUntil_ > now) {
    text += "pairing: open until " +
            FormatUtcTime(std::chrono::ceil<std::chrono::seconds>(pairUntil_)) + "\n";
  }
  for (const auto& [peer, refusal] : refusals_) {
    text += "refused: " + peer + ", " + std::to_string(refusal.count) +
            (refusal.count == 1 ? " time\n" : " times\n");
  }
  return text;
}

}  // namespace keyferry
