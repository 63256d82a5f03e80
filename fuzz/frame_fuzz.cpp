// Frame cutting and checking on arbitrary byte streams cut into arbitrary
// reads. The first byte of the input chooses the read sizes. A second
// cutter takes the same reads a frame at a time (FeedOne, as the window
// thread does) and must give the same frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "server/scan_frame.h"

using keyferry::FrameCutter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned seed = data[0];
  ++data;
  --size;
  FrameCutter cutter, one_by_one;
  auto now = FrameCutter::Clock::time_point{};
  std::size_t pos = 0, out = 0, step = 0;
  while (pos < size) {
    // Read sizes from 1 to 1024 bytes, the largest a connection reads at once.
    std::size_t n = 1 + ((seed * 131 + step * 17) % 1024);
    if (seed & 1) n = 1 + (seed + step) % 7;
    if (n > size - pos) n = size - pos;
    std::vector<std::unique_ptr<keyferry::RecvPacket>> frames;
    cutter.Feed(data + pos, n, now, &frames);
    std::size_t frame = 0;
    for (std::size_t taken = 0; taken < n;) {
      std::unique_ptr<keyferry::RecvPacket> one;
      const std::size_t took = one_by_one.FeedOne(data + pos + taken, n - taken, now, &one);
      if (took == 0 || took > n - taken) std::abort();
      taken += took;
      if (!one) {
        if (taken != n) std::abort();  // stopped without a frame before the end
        continue;
      }
      if (frame >= frames.size() || one->length != frames[frame]->length ||
          std::memcmp(one->data.get(), frames[frame]->data.get(), static_cast<std::size_t>(one->length)) != 0) {
        std::abort();
      }
      ++frame;
    }
    if (frame != frames.size()) std::abort();
    for (const auto& f : frames) {
      if (f->length < 1 || f->data[f->length] != 0) std::abort();
      const keyferry::FrameCheck check = keyferry::CheckFrame(*f);
      // A valid frame is never longer than a signed length byte allows.
      if (check.valid && (f->length > keyferry::kMaxFrameLength || f->length < 2)) std::abort();
      (void)keyferry::FormatStatusText(*f, check);
      out += static_cast<std::size_t>(f->length);
    }
    pos += n;
    ++step;
    now += std::chrono::milliseconds(100 * (seed % 7));
    auto expired = cutter.Expire(now);
    if ((expired == nullptr) != (one_by_one.Expire(now) == nullptr)) std::abort();
    if (expired) out += static_cast<std::size_t>(expired->length);
  }
  if (auto rest = cutter.Expire(now + keyferry::kIncompleteFrameTimeout)) {
    out += static_cast<std::size_t>(rest->length);
  }
  // No byte is lost or made up.
  if (out != size || !cutter.empty()) std::abort();
  return 0;
}
