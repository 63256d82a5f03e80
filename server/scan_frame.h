// The scanner's wire format. Scanner to server, one frame per scan:
//
//   offset 0  length    all bytes of the frame, this one and the checksum
//                       included; read as a signed 8-bit number (so <= 127)
//   offset 1  checksum  sum of the data bytes modulo 256; a sum of 0 is sent as 1
//   offset 2  data      the characters to type, one byte each
//
// Server to scanner: the single byte "1" for every frame handled, valid or
// not (a receipt, not a verdict). docs/wire-format.md has the details.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace keyferry {

inline constexpr int kMaxFrameLength = 127;
inline constexpr std::uint8_t kAckByte = '1';
// An incomplete frame not completed within this time is handled (and so
// rejected and acknowledged) as it is.
inline constexpr std::chrono::milliseconds kIncompleteFrameTimeout{500};

inline constexpr std::size_t kMaxFrameData = kMaxFrameLength - 2;

// The frame a scanner sends for `data` (at most kMaxFrameData bytes).
std::vector<std::uint8_t> EncodeScanFrame(const std::string& data);

// The bytes of one frame as handed to the window thread.
struct RecvPacket {
  std::int32_t length = 0;            // number of bytes, >= 1
  std::unique_ptr<std::uint8_t[]> data;  // length + 1 bytes; the last one is 0
};

// Copies `count` (>= 1) bytes into a new packet. Throws std::bad_alloc.
std::unique_ptr<RecvPacket> MakeRecvPacket(const std::uint8_t* bytes, std::size_t count);

// The verdict on one frame and the numbers its status text shows.
struct FrameCheck {
  bool valid = false;
  int lengthByte = 0;    // b[0], signed
  int readLength = 0;    // n
  int checksumByte = 0;  // b[1], signed (0 for a one-byte frame: the added 0)
};

// Steps of the check: the length byte must equal the byte count and the
// checksum byte the sum of the data bytes (0 counted as 1).
FrameCheck CheckFrame(const RecvPacket& packet);

// "L,n,C,text": the length byte, the byte count, the checksum byte (signed)
// and the data up to its first zero byte (empty below 3 bytes). Bytes outside
// printable ASCII appear as \xNN, so a frame cannot send control sequences
// to the terminal that shows the line.
std::string FormatStatusText(const RecvPacket& packet, const FrameCheck& check);

// Appends `count` bytes to *text as the status text shows them: printable
// ASCII as it is, every other byte (and the backslash) as \xNN.
void AppendPrintable(const std::uint8_t* bytes, std::size_t count, std::string* text);

// Cuts one connection's byte stream into frames by their length byte. A
// read may hold several frames, and a frame may come in several reads.
// Time comes in as a parameter. Not thread-safe: one per connection, used on
// one thread.
class FrameCutter {
 public:
  using Clock = std::chrono::steady_clock;

  // Appends to *frames every frame that `bytes` completes, in order. A first
  // byte that cannot start a frame (below 2, or 0x80 and above) makes the
  // rest of the read one frame, which the check then rejects.
  void Feed(const std::uint8_t* bytes, std::size_t count, Clock::time_point now,
            std::vector<std::unique_ptr<RecvPacket>>* frames);

  // As Feed, but stops at the first frame: sets *frame to the first frame
  // that `bytes` completes, if any, and returns how many of the `count`
  // bytes it took. The bytes not taken are the caller's to feed next; a
  // frame is held incomplete only once all `count` bytes were taken.
  std::size_t FeedOne(const std::uint8_t* bytes, std::size_t count, Clock::time_point now,
                      std::unique_ptr<RecvPacket>* frame);

  // When the incomplete frame held (if any) times out.
  std::optional<Clock::time_point> deadline() const;

  // The incomplete frame, if it has timed out by `now`; the cutter is then
  // empty again.
  std::unique_ptr<RecvPacket> Expire(Clock::time_point now);

  bool empty() const { return pending_.empty(); }

 private:
  std::vector<std::uint8_t> pending_;  // first bytes of an incomplete frame
  Clock::time_point started_{};
};

}  // namespace keyferry
