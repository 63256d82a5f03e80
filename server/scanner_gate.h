// Which peers may type: the decision asked for each accepted connection
// before a byte of it is read, and for a new scanner once more at its first
// frame.
//
//   - a loopback peer (the simulator, tests) is served when its socket
//     belongs to the server's own user: on a shared PC another account must
//     not type into this user's session;
//   - the networks named with --allow (scanners behind a router, whose
//     hardware address cannot be seen) are served without pairing;
//   - any other peer must be on the subnet of one of this PC's interfaces
//     and have a hardware address in the neighbour table; it is served when
//     that address is in the trusted list;
//   - while the pairing window is open, a peer not in the list is let in on
//     trial and paired by its first frame, if that frame is a valid scan
//     (PairByFirstFrame); a bare connect or bytes that are no frame pair
//     nobody;
//   - the window opens for kDefaultPairingTime when the gate starts over a
//     list that names no scanner (first use), and for the time OpenPairing
//     gives it; it is never open without an end;
//   - a list that was there and has gone is not first use: nobody is
//     paired until the user starts a new one (--forget all), as for a
//     damaged list; and a gate that starts over a list that is missing or
//     names no scanner, beside the record that scanners have been paired
//     in its directory, opens no first-use window: only the windows the
//     user opens (--pair, the setup tool's codes) pair a scanner then;
//   - a refusal is printed on the notes stream once per peer per hour and
//     counted for Report.
//
// Thread-safe: Admit runs on each connection's own thread, PairByFirstFrame
// on the window thread, OpenPairing and Report on the exit event's thread.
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
// How long a connection waits for the kernel to resolve its peer. The wait
// is the connection's own: other connections go on meanwhile.
inline constexpr std::chrono::milliseconds kNeighbourWait{500};
// A refused peer is printed again after this long.
inline constexpr std::chrono::hours kRefusalNoteInterval{1};

// Both ends of an accepted connection, IPv4 in host order.
struct PeerConnection {
  std::uint32_t address = 0;  // the peer
  std::uint16_t port = 0;
  std::uint32_t localAddress = 0;  // this server's end
  std::uint16_t localPort = 0;
};

enum class Admission {
  kRefused,           // close it before reading a byte
  kServed,            // a trusted scanner, an allowed network, the user's own loopback peer
  kPairOnFirstFrame,  // the window is open: PairByFirstFrame decides at its first frame
};

// The outside world of the gate; tests supply their own.
struct ScannerGatePorts {
  // LookUpPeer, or a fake table.
  std::function<bool(std::uint32_t address, PeerLink* link, std::string* error)> lookUp;
  // IsOwnUsersConnection for a loopback peer, or a fake.
  std::function<bool(const PeerConnection& peer, bool* own, std::string* error)> ownConnection;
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
  // lines; it must outlive the gate (may be null). `startOver` is the
  // command that starts a new list, for the messages. A list that names no
  // scanner opens the first-use window from now, unless scanners have been
  // paired in its directory before (then that is said on `notes`).
  ScannerGate(TrustedScannerFile file, AddressFilter servedWithoutPairing, ScannerGatePorts ports,
              std::FILE* notes, std::string startOver = "KeyferryServer --forget all");

  // At start: false with *error when the list cannot be read or is damaged.
  bool CheckList(std::string* error) const;

  // Opens the window for `duration` from now; zero or less closes it.
  // Returns the window's state, as PairingState.
  std::string OpenPairing(std::chrono::seconds duration);
  // "pairing: open until 2026-12-22T09:28:30Z" (with " (first use)" for the
  // window an empty list opened), "pairing: closed", or "pairing: closed"
  // with how to open it when no scanner is trusted.
  std::string PairingState();

  // Whether the peer is served. For kPairOnFirstFrame, *link holds what
  // PairByFirstFrame needs. May wait up to kNeighbourWait for the
  // neighbour table.
  Admission Admit(const PeerConnection& peer, PeerLink* link);
  // The first frame of a connection that Admit let in on trial: pairs the
  // peer when `isFrame` (its length and checksum match) and the window is
  // still open. True when the frame is to be served; false: the peer is
  // refused and its connection must be closed without a receipt.
  bool PairByFirstFrame(const PeerConnection& peer, const PeerLink& link, bool isFrame);

  // What --status prints: PairingState; what is wrong with the list, if
  // anything ("list: ...": it cannot be used, or it has lost the scanners
  // that were paired); then the refusals so far, one line each
  // ("refused: 192.168.1.77 aa-bb-cc-dd-ee-ff, 3 times").
  std::string Report();

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;
  struct Refusal {
    unsigned long count = 0;
    SteadyTime noted{};
  };
  Admission Refuse(const std::string& peer, const std::string& why, SteadyTime now);
  void Note(const std::string& line);
  bool PairingOpen(SteadyTime now);
  // Loads the list; false with *why (for a refusal) when it cannot be used,
  // a list that has gone since it was seen included. *found: the file is
  // there.
  bool LoadList(std::vector<TrustedScanner>* scanners, std::string* why, bool* found = nullptr);
  // What is said of a list that lost its scanners (`found`: the file is
  // there, naming none).
  std::string LostList(bool found) const;

  const TrustedScannerFile file_;
  const AddressFilter servedWithoutPairing_;
  const ScannerGatePorts ports_;
  std::FILE* const notes_;
  const std::string startOver_;

  std::mutex mutex_;
  SteadyTime pairUntil_{};                   // guarded by mutex_
  bool firstUse_ = false;                    // guarded by mutex_; pairUntil_ came from an empty list
  bool listSeen_ = false;                    // guarded by mutex_; the list's file was there
  std::map<std::string, Refusal> refusals_;  // guarded by mutex_; key: the peer in words
};

}  // namespace keyferry
