/*
 * Tests the frame functions with tables of raw bytes and the cutter with reads split in different
 * ways. Cut and CutOneByOne turn packets back into plain byte vectors, so both ways of feeding a
 * cutter can be compared with the same expected frames. Time is passed in as made-up time points,
 * so the timeout test never sleeps.
 */
#include "server/scan_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keyferry {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The bytes must not be empty, since a packet holds at least one.
std::unique_ptr<RecvPacket> Packet(const Bytes& bytes) {
  return MakeRecvPacket(bytes.data(), bytes.size());
}

// One packet with the verdict and the status line expected for it.
struct CheckCase {
  const char* name;
  Bytes read;
  bool valid;
  const char* status;
};

// In the worked example the data sums to 97 + 98 + 99 = 294, and 294 - 256 = 38, which is 0x26.
// The status text is checked for rejected frames too, because it is built whatever the verdict.
TEST(CheckFrame, VerdictAndStatusText) {
  const CheckCase cases[] = {
      {"worked example", {0x05, 0x26, 'a', 'b', 'c'}, true, "5,5,38,abc"},
      {"wrong checksum", {0x05, 0x27, 'a', 'b', 'c'}, false, "5,5,39,abc"},
      {"sum of 0 sent as 1", {0x04, 0x01, 0xFF, 0x01}, true, "4,4,1,\\xff\\x01"},
      {"sum of 0 sent as 0", {0x04, 0x00, 0xFF, 0x01}, false, "4,4,0,\\xff\\x01"},
      {"one byte", {0x01}, false, "1,1,0,"},
      {"one byte 05", {0x05}, false, "5,1,0,"},
      {"empty frame", {0x02, 0x01}, true, "2,2,1,"},
      {"empty frame, checksum 0", {0x02, 0x00}, false, "2,2,0,"},
      {"length byte too small", {0x03, 0x26, 'a', 'b', 'c'}, false, "3,5,38,abc"},
      {"length 0x80 shown signed", {0x80, 0xC8, 'x'}, false, "-128,3,-56,x"},
      {"checksum 0xC8 shown signed", {0x04, 0xC8, 'd', 'd'}, true, "4,4,-56,dd"},
      {"zero byte ends the text", {0x05, 0x61, 'a', 0x00, 0x00}, true, "5,5,97,a"},
      {"zero byte inside", {0x05, 0xC3, 'a', 0x00, 'b'}, true, "5,5,-61,a"},
      {"high data bytes count", {0x04, 0x00 + 0x10, 0x80, 0x90}, true, "4,4,16,\\x80\\x90"},
      {"control bytes escaped", {0x04, 0x28, 0x1B, 0x0D}, true, "4,4,40,\\x1b\\x0d"},
      {"backslash escaped", {0x03, 0x5C, '\\'}, true, "3,3,92,\\x5c"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto packet = Packet(c.read);
    FrameCheck check = CheckFrame(*packet);
    EXPECT_EQ(check.valid, c.valid);
    EXPECT_EQ(FormatStatusText(*packet, check), c.status);
  }
}

TEST(CheckFrame, LongestValidFrameAndOneMore) {
  // The checksum place is filled in after the sum is known; 127 counts these two bytes plus 125 of
  // data.
  Bytes frame = {127, 0};
  unsigned sum = 0;
  for (int i = 0; i < 125; ++i) {
    frame.push_back('0' + i % 10);
    sum += frame.back();
  }
  // The digits sum to 6550, which leaves 150. That is negative as a signed byte, so this also
  // shows that the verdict compares the checksum unsigned.
  frame[1] = sum % 256 ? sum % 256 : 1;
  EXPECT_TRUE(CheckFrame(*Packet(frame)).valid);

  frame.push_back('x');  // 128 bytes can never match a signed length byte
  frame[0] = 0x80;
  EXPECT_FALSE(CheckFrame(*Packet(frame)).valid);
}

// Ties the encoder to the checker. The fixed cases pin the exact bytes, including both ways to
// reach a sum of 0: no data at all, and 0xFF + 0x01 = 256.
TEST(EncodeScanFrame, GivesFramesTheCheckAccepts) {
  EXPECT_EQ(EncodeScanFrame("abc"), (Bytes{5, 0x26, 'a', 'b', 'c'}));
  EXPECT_EQ(EncodeScanFrame(""), (Bytes{2, 1}));
  EXPECT_EQ(EncodeScanFrame("\xff\x01"), (Bytes{4, 1, 0xFF, 0x01}));
  // The second string is 125 characters, the most a frame can carry.
  for (const std::string& data : {std::string("192.168.1.20\r"), std::string(125, '~')}) {
    auto frame = EncodeScanFrame(data);
    EXPECT_TRUE(CheckFrame(*Packet(frame)).valid) << data;
  }
}

TEST(MakeRecvPacket, CopiesAndTerminates) {
  const Bytes bytes = {1, 2, 3};
  auto packet = Packet(bytes);
  ASSERT_EQ(packet->length, 3);
  EXPECT_EQ(packet->data[0], 1);
  EXPECT_EQ(packet->data[2], 3);
  // This byte lies past length and is not part of the frame.
  EXPECT_EQ(packet->data[3], 0);
}

// Frames as hex-like lists for readable failures.
std::vector<Bytes> Cut(FrameCutter& cutter, const Bytes& read,
                       FrameCutter::Clock::time_point now = {}) {
  std::vector<std::unique_ptr<RecvPacket>> frames;
  cutter.Feed(read.data(), read.size(), now, &frames);
  std::vector<Bytes> out;
  // Copies length bytes only, so the added zero never shows up in a comparison.
  for (const auto& f : frames) out.emplace_back(f->data.get(), f->data.get() + f->length);
  return out;
}

// The same through FeedOne, a frame at a time, as the window thread takes
// them; each call must stop right after its frame, or take the whole rest.
std::vector<Bytes> CutOneByOne(FrameCutter& cutter, const Bytes& read) {
  std::vector<Bytes> out;
  std::size_t pos = 0;
  while (pos < read.size()) {
    std::unique_ptr<RecvPacket> frame;
    const std::size_t taken = cutter.FeedOne(read.data() + pos, read.size() - pos, {}, &frame);
    // A call that took nothing would keep this loop running forever.
    EXPECT_GT(taken, 0u);
    EXPECT_LE(taken, read.size() - pos);
    pos += taken;
    if (frame) {
      out.emplace_back(frame->data.get(), frame->data.get() + frame->length);
    } else {
      // Without a frame, the call must have used up the read and be holding an unfinished frame.
      EXPECT_EQ(pos, read.size()) << "stopped without a frame";
      EXPECT_FALSE(cutter.empty()) << "took bytes without holding them";
    }
  }
  return out;
}

// A sequence of reads fed to one cutter, and what must come out of it.
struct CutCase {
  const char* name;
  std::vector<Bytes> reads;
  std::vector<Bytes> frames;  // all frames the reads give, in order
  bool leftPending;
};

// The cutter does not check checksums, so {3, 'x', 'x'} serves as a frame here although CheckFrame
// would reject it. In the partial case the bytes 4, 1 stay held, as two more are still due.
TEST(FrameCutter, CutsByLengthByte) {
  const CutCase cases[] = {
      {"one frame, one read", {{5, 0x26, 'a', 'b', 'c'}}, {{5, 0x26, 'a', 'b', 'c'}}, false},
      {"two frames, one read",
       {{5, 0x26, 'a', 'b', 'c', 3, 'x', 'x'}},
       {{5, 0x26, 'a', 'b', 'c'}, {3, 'x', 'x'}},
       false},
      {"split over two reads", {{5, 0x26, 'a'}, {'b', 'c'}}, {{5, 0x26, 'a', 'b', 'c'}}, false},
      {"split after the length byte", {{5}, {0x26, 'a', 'b', 'c'}}, {{5, 0x26, 'a', 'b', 'c'}}, false},
      {"byte by byte", {{3}, {'x'}, {'x'}}, {{3, 'x', 'x'}}, false},
      {"split then joined",
       {{5, 0x26}, {'a', 'b', 'c', 3, 'x'}, {'x'}},
       {{5, 0x26, 'a', 'b', 'c'}, {3, 'x', 'x'}},
       false},
      {"frame then a partial one", {{3, 'x', 'x', 4, 1}}, {{3, 'x', 'x'}}, true},
      {"first byte 1: rest of read is one frame", {{1, 3, 'x', 'x'}}, {{1, 3, 'x', 'x'}}, false},
      {"first byte 0", {{0}}, {{0}}, false},
      {"first byte 0x80 and above", {{0xC8, 5, 0x26}}, {{0xC8, 5, 0x26}}, false},
      {"bad byte after a good frame",
       {{2, 1, 0x90, 2, 1}},
       {{2, 1}, {0x90, 2, 1}},
       false},
  };
  for (const CutCase& c : cases) {
    // Each case runs through Feed and through FeedOne, with a new cutter each time so that held
    // bytes cannot leak from one run into the next.
    for (bool one_by_one : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (one_by_one ? ", a frame at a time" : ", whole reads"));
      FrameCutter cutter;
      std::vector<Bytes> frames;
      for (const Bytes& read : c.reads) {
        for (Bytes& f : one_by_one ? CutOneByOne(cutter, read) : Cut(cutter, read)) {
          frames.push_back(std::move(f));
        }
      }
      // Frames are gathered over all reads, so the case does not say which read completed which
      // frame.
      EXPECT_EQ(frames, c.frames);
      EXPECT_EQ(!cutter.empty(), c.leftPending);
    }
  }
}

TEST(FrameCutter, LongestFrameInPieces) {
  // Parentheses give 60 bytes of value 127 and 67 of 'a'. The first byte is thus the length, and
  // 60 + 67 = 127 completes the frame exactly.
  Bytes first(60, 127), second(67, 'a');
  FrameCutter cutter;
  EXPECT_TRUE(Cut(cutter, first).empty());
  auto frames = Cut(cutter, second);
  ASSERT_EQ(frames.size(), 1u);
  Bytes whole = first;
  whole.insert(whole.end(), second.begin(), second.end());
  EXPECT_EQ(frames[0], whole);
  EXPECT_TRUE(cutter.empty());
}

TEST(FrameCutter, IncompleteFrameExpiresOnce) {
  using namespace std::chrono_literals;
  // Differs from the clock's zero, which is the cutter's initial start time, so a start that was
  // never recorded would show in the deadline.
  const auto t0 = FrameCutter::Clock::time_point{} + 10s;
  FrameCutter cutter;
  EXPECT_FALSE(cutter.deadline());
  EXPECT_TRUE(Cut(cutter, {5, 0x26, 'a'}, t0).empty());
  ASSERT_TRUE(cutter.deadline());
  EXPECT_EQ(*cutter.deadline(), t0 + kIncompleteFrameTimeout);

  // A later piece does not move the deadline: it counts from the first bytes.
  EXPECT_TRUE(Cut(cutter, {'b'}, t0 + 400ms).empty());
  EXPECT_EQ(*cutter.deadline(), t0 + 500ms);

  // One millisecond early gives nothing and keeps the bytes held; the next call, exactly at the
  // deadline, gets them.
  EXPECT_EQ(cutter.Expire(t0 + 499ms), nullptr);
  auto expired = cutter.Expire(t0 + 500ms);
  ASSERT_NE(expired, nullptr);
  EXPECT_EQ(Bytes(expired->data.get(), expired->data.get() + expired->length),
            (Bytes{5, 0x26, 'a', 'b'}));
  // Four bytes arrived but the length byte says 5, so the check rejects the expired frame.
  EXPECT_FALSE(CheckFrame(*expired).valid);
  EXPECT_TRUE(cutter.empty());
  // Long past the old deadline, but nothing is held any more, so the same frame cannot be handed
  // out twice.
  EXPECT_EQ(cutter.Expire(t0 + 2s), nullptr);

  // The connection goes on normally afterwards.
  EXPECT_EQ(Cut(cutter, {3, 'x', 'x'}, t0 + 3s), (std::vector<Bytes>{{3, 'x', 'x'}}));
}

}  // namespace
}  // namespace keyferry
