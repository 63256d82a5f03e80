/*
 * Builds, checks and prints length-prefixed frames, and cuts a byte stream into them. FrameCutter
 * looks only at a frame's first byte and leaves the checksum to CheckFrame, so a malformed frame
 * still comes out as a packet. An unfinished frame stays in pending_ between calls until later
 * bytes complete it or Expire hands it out short.
 */
#include "server/scan_frame.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace keyferry {

std::vector<std::uint8_t> EncodeScanFrame(const std::string& data) {
  // Two places for the length and checksum, filled in once the data has been counted and summed.
  std::vector<std::uint8_t> frame(2);
  unsigned sum = 0;
  for (char c : data) {
    frame.push_back(static_cast<std::uint8_t>(c));
    sum += static_cast<std::uint8_t>(c);
  }
  frame[0] = static_cast<std::uint8_t>(frame.size());
  frame[1] = static_cast<std::uint8_t>(sum % 256 == 0 ? 1 : sum % 256);
  return frame;
}

std::unique_ptr<RecvPacket> MakeRecvPacket(const std::uint8_t* bytes, std::size_t count) {
  auto packet = std::make_unique<RecvPacket>();
  // The extra zero byte lets CheckFrame read b[1] even from a one-byte packet.
  packet->data = std::make_unique<std::uint8_t[]>(count + 1);
  std::memcpy(packet->data.get(), bytes, count);
  packet->data[count] = 0;
  packet->length = static_cast<std::int32_t>(count);
  return packet;
}

FrameCheck CheckFrame(const RecvPacket& packet) {
  const std::uint8_t* b = packet.data.get();
  const int n = packet.length;
  FrameCheck check;
  // Signed, so 0x80 becomes -128 and can never equal a byte count.
  check.lengthByte = static_cast<std::int8_t>(b[0]);
  check.readLength = n;
  check.checksumByte = static_cast<std::int8_t>(b[1]);  // b[n] is the added 0 when n is 1
  if (check.lengthByte != n) return check;
  // Without data the sum is 0, which counts as 1: {2, 1} passes. A lone {1} matches its length but
  // fails here, as its b[1] is the added 0.
  unsigned sum = 1;
  if (n > 2) {
    sum = 0;
    for (int i = 2; i < n; ++i) sum += b[i];
    sum %= 256;
    if (sum == 0) sum = 1;
  }
  check.valid = (sum == b[1]);
  return check;
}

std::string FormatStatusText(const RecvPacket& packet, const FrameCheck& check) {
  char numbers[48];
  std::snprintf(numbers, sizeof numbers, "%d,%d,%d,", check.lengthByte, check.readLength,
                check.checksumByte);
  std::string text = numbers;
  if (packet.length < 3) return text;
  const std::uint8_t* data = packet.data.get() + 2;
  const std::size_t size = static_cast<std::size_t>(packet.length) - 2;
  std::size_t n = 0;
  while (n < size && data[n] != 0) ++n;
  AppendPrintable(data, n, &text);
  return text;
}

void AppendPrintable(const std::uint8_t* bytes, std::size_t count, std::string* text) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t b = bytes[i];
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      *text += static_cast<char>(b);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", b);
      *text += escaped;
    }
  }
}

void FrameCutter::Feed(const std::uint8_t* bytes, std::size_t count, Clock::time_point now,
                       std::vector<std::unique_ptr<RecvPacket>>* frames) {
  std::size_t pos = 0;
  while (pos < count) {
    std::unique_ptr<RecvPacket> frame;
    // FeedOne takes at least one byte whenever it is given some, so this loop ends.
    pos += FeedOne(bytes + pos, count - pos, now, &frame);
    if (frame) frames->push_back(std::move(frame));
  }
}

std::size_t FrameCutter::FeedOne(const std::uint8_t* bytes, std::size_t count,
                                 Clock::time_point now, std::unique_ptr<RecvPacket>* frame) {
  std::size_t pos = 0;
  while (pos < count) {
    if (pending_.empty()) {
      const std::uint8_t first = bytes[pos];
      if (first < 2 || first >= 0x80) {
        *frame = MakeRecvPacket(bytes + pos, count - pos);
        // No later byte can be trusted as a frame start, so the whole rest of the read is used up.
        return count;
      }
      // Set only for a frame's first byte; later pieces leave the deadline alone.
      started_ = now;
    }
    // With {5, 0x26} held, wanted is 5 and at most 3 more bytes are taken. Fewer than wanted are
    // ever held here, so the subtraction cannot wrap.
    const std::size_t wanted = pending_.empty() ? bytes[pos] : pending_[0];
    const std::size_t take = std::min(wanted - pending_.size(), count - pos);
    if (pending_.empty() && take == wanted) {
      *frame = MakeRecvPacket(bytes + pos, take);  // whole frame in this read
      return pos + take;
    }
    pending_.insert(pending_.end(), bytes + pos, bytes + pos + take);
    pos += take;
    if (pending_.size() == wanted) {
      *frame = MakeRecvPacket(pending_.data(), pending_.size());
      pending_.clear();
      return pos;
    }
  }
  return pos;
}

std::optional<FrameCutter::Clock::time_point> FrameCutter::deadline() const {
  if (pending_.empty()) return std::nullopt;
  return started_ + kIncompleteFrameTimeout;
}

std::unique_ptr<RecvPacket> FrameCutter::Expire(Clock::time_point now) {
  // The deadline itself already counts as expired.
  if (pending_.empty() || now < started_ + kIncompleteFrameTimeout) return nullptr;
  auto packet = MakeRecvPacket(pending_.data(), pending_.size());
  pending_.clear();
  return packet;
}

}  // namespace keyferry
