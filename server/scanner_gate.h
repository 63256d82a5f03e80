// Which peers may type: the decision the listener asks for each accepted
// connection before it reads a byte.
//
//   - loopback (the simulator, tests) and the networks named with --allow
//     (scanners behind a router, whose hardware address cannot be seen) are
//     served without pairing;
//   - any other peer must be on the subnet of one of this PC's interfaces
//     and have a hardware address in the neighbour table; it is served when
//     that address is in the trusted list, or when the pairing window is
//     open, which adds it to the list;
//   - the pairing window is open while the list is empty (the first scanner
//     to connect is paired) and for the time OpenPairing gave it;
//   - a refusal is printed on the notes stream once per peer per hour and
//     counted for Report.
//
// Thread-safe: Admit runs on the listener's accept thread, OpenPairing and
// Report on the exit event's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "common/address_filter.h"
#include "common/neighbor_table.h"
#include "server/trusted_scanners.h"

namespace keyferry {

inline constexpr std::chrono::minutes kDefaultPairingTime{10};
// How long a connection waits for the kernel to resolve its peer.
inline constexpr std::chrono::milliseconds kNeighbourWait{500};
// A refused peer is printed again after this long.
inline constexpr std::chrono::hours kRefusalNoteInterval{1};

// The outside world of the gate; tests supply their own.
struct ScannerGatePorts {
  // LookUpPeer, or a fake table.
  std::function<bool(std::uint32_t address, PeerLink* link, std::string* error)> lookUp;
  // The date, for when a scanner was paired and until when the window is
  // open; the steady clock for how long things last, so that a change of
  // the PC's clock neither stretches the window nor repeats a note.
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<std::chrono::steady_clock::time_point()> clock;
};
ScannerGatePorts PlatformScannerGatePorts();

class ScannerGate {
 public:
  // `notes` gets pairings, refusals and list errors as "KeyferryServer: "
  // lines; it must outlive the gate (may be null).
  ScannerGate(TrustedScannerFile file, AddressFilter servedWithoutPairing, ScannerGatePorts ports,
              std::FILE* notes);

  // At start: false with *error when the list cannot be read or is damaged.
  bool CheckList(std::string* error) const;

  // Opens the window for `duration` from now; zero or less closes it (an
  // empty list keeps it open all the same). Returns the window's state, as
  // PairingState.
  std::string OpenPairing(std::chrono::seconds duration);
  // "pairing: open until 2026-12-22T09:28:30Z", "pairing: open until the
  // first scanner is paired" or "pairing: closed".
  std::string PairingState();

  // Whether the peer at `address` (IPv4, host order) is served.
  bool Admit(std::uint32_t address);

  // What --status prints: PairingState, then the refusals so far, one line
  // each ("refused: 192.168.1.77 aa-bb-cc-dd-ee-ff, 3 times").
  std::string Report();

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;
  struct Refusal {
    unsigned long count = 0;
    SteadyTime noted{};
  };
  bool Refuse(const std::string& peer, const std::string& why, SteadyTime now);
  void Note(const std::string& line);
  bool PairingOpen(SteadyTime now);

  const TrustedScannerFile file_;
  const AddressFilter servedWithoutPairing_;
  const ScannerGatePorts ports_;
  std::FILE* const notes_;

  std::mutex mutex_;
  SteadyTime pairUntil_{};                   // guarded by mutex_
  std::map<std::string, Refusal> refusals_;  // guarded by mutex_; key: the peer in words
};

}  // namespace keyferry
