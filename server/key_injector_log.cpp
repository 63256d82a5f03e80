// The `log` backend: types nothing, prints the events instead. For machines
// without keyboard access, and for watching what a scan would type.
#include <cstdio>
#include <memory>

#include "server/key_injector_backends.h"

namespace keyferry {

namespace {

class LogInjector : public KeyInjector {
 public:
  explicit LogInjector(std::FILE* out) : out_(out) {}

  // Nothing is held down by us, and we cannot see the user's keyboard.
  ModifierState ReadModifierState() override { return ModifierState{}; }

  void SendKeyEvent(std::uint16_t vk, bool keyUp, bool extended) override {
    std::fprintf(out_, "%s 0x%02x%s\n", keyUp ? "up" : "down", static_cast<unsigned>(vk),
                 extended ? " extended" : "");
  }

  void Flush() override { std::fflush(out_); }

 private:
  std::FILE* out_;  // not owned
};

}  // namespace

std::unique_ptr<KeyInjector> CreateLogInjector(std::FILE* out) {
  return std::make_unique<LogInjector>(out);
}

}  // namespace keyferry
