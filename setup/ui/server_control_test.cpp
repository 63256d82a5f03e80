/*
 * Checks StartServer and StopServer against a fake world that hands out scripted probe answers and
 * logs each call as text. Comparing the whole log proves the order of the steps and also that no
 * others were taken, such as a launch when a server already runs.
 */
#include "setup/ui/server_control.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace keyferry {
namespace {

// Records what the buttons did to the outside world.
struct FakeWorld {
  // Each probe takes one answer from the front, and the deque must not be empty then, so a case
  // lists as many answers as StartServer probes.
  std::deque<EventPresence> probes;  // answers, in order
  std::vector<std::string> calls;
  // The callbacks hold this object's address, so it must outlive the ports and stay where it is.
  // Ports left unset here are ones that StartServer and StopServer don't call.
  ServerControlPorts Ports() {
    ServerControlPorts p;
    p.probe = [this] {
      calls.push_back("probe");
      EventPresence r = probes.front();
      probes.pop_front();
      return r;
    };
    p.launch = [this](const std::string& dataDir) {
      calls.push_back("launch " + dataDir);
      return true;
    };
    p.sleep = [this](std::chrono::milliseconds d) { calls.push_back("sleep " + std::to_string(d.count())); };
    p.setExitEvent = [this] { calls.push_back("set"); };
    return p;
  }
};

TEST(StartServer, FollowsTheProbes) {
  using P = EventPresence;
  const struct {
    const char* name;
    std::deque<P> probes;
    ServerButtons result;
    const char* message;
    std::vector<std::string> calls;
  } cases[] = {
      {"already running", {P::kPresent}, ServerButtons::kRunning, "", {"probe"}},
      {"started", {P::kAbsent, P::kPresent}, ServerButtons::kRunning, "",
       {"probe", "launch D:\\data", "sleep 500", "probe"}},
      {"not up after 500 ms", {P::kAbsent, P::kAbsent}, ServerButtons::kUnchanged, "启动服务失败",
       {"probe", "launch D:\\data", "sleep 500", "probe"}},
      {"second probe failed", {P::kAbsent, P::kFailed}, ServerButtons::kUnchanged, "启动服务失败",
       {"probe", "launch D:\\data", "sleep 500", "probe"}},
      {"first probe failed", {P::kFailed}, ServerButtons::kUnchanged, "启动服务失败", {"probe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld world;
    world.probes = c.probes;
    std::string message;
    EXPECT_EQ(StartServer(world.Ports(), "D:\\data", &message), c.result);
    EXPECT_EQ(message, c.message);
    // With the first probe kPresent or kFailed the log is just "probe": no launch and no wait.
    EXPECT_EQ(world.calls, c.calls);
  }
}

TEST(StopServer, SetsTheEventAndAlwaysEndsStopped) {
  FakeWorld world;
  EXPECT_EQ(StopServer(world.Ports()), ServerButtons::kStopped);
  EXPECT_EQ(world.calls, std::vector<std::string>{"set"});
}

}  // namespace
}  // namespace keyferry
