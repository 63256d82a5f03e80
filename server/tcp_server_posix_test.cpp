// TcpServer where only Linux can show it: the listen backlog as the kernel
// reports it, and a peer with a public source address from a network
// namespace joined to the host by a veth pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/tcp_server.h"
#include "server/tcp_server_testing.h"

namespace keyferry {
namespace {

using namespace std::chrono_literals;
using namespace tcp_testing;

// Scanners reconnecting together after an access point restarts: every
// connect of the burst is taken at once, none has its SYN dropped and
// retried a second later.
TEST_F(TcpServerTest, BurstOfSimultaneousConnectsIsAllAcceptedWithoutRetries) {
  ASSERT_NO_FATAL_FAILURE(Start());
  constexpr int kBurst = 200;
  {
    // Linux reports a listener's backlog as its tcpi_sacked.
    std::lock_guard<std::mutex> lock(server_.listenMutex);
    tcp_info listener{};
    socklen_t size = sizeof listener;
    ASSERT_EQ(getsockopt(static_cast<int>(server_.listenSocket), IPPROTO_TCP, TCP_INFO, &listener,
                         &size),
              0);
    EXPECT_GE(listener.tcpi_sacked, static_cast<unsigned>(kBurst)) << "listen backlog";
  }

  std::vector<Peer> peers;
  std::vector<pollfd> waits;
  for (int i = 0; i < kBurst; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    peers.emplace_back(fd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server_.boundPort);
    to.sin_addr.s_addr = htonl(kLoopback);
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << SocketErrorText(errno);
    waits.push_back({fd, POLLOUT, 0});
  }
  auto deadline = std::chrono::steady_clock::now() + kGenerous;
  for (pollfd& w : waits) {
    while (w.revents == 0 && std::chrono::steady_clock::now() < deadline) poll(&w, 1, 100);
    int error = -1;
    socklen_t size = sizeof error;
    getsockopt(w.fd, SOL_SOCKET, SO_ERROR, &error, &size);
    EXPECT_EQ(error, 0) << SocketErrorText(error);
  }
  ClientId last = recorder_.ConnectedId(kBurst - 1);
  EXPECT_NE(last, 0u) << "not every connect was accepted";
  for (std::size_t i = 0; i < peers.size(); ++i) {
    tcp_info peer{};
    socklen_t size = sizeof peer;
    ASSERT_EQ(getsockopt(static_cast<int>(peers[i].handle()), IPPROTO_TCP, TCP_INFO, &peer, &size), 0);
    EXPECT_EQ(peer.tcpi_total_retrans, 0u) << "peer " << i << " had to send its SYN again";
  }
}

// A peer with a public source address, which only a real second network can
// give: a namespace holding one end of a veth pair, the host the other.
class VethNamespace {
 public:
  VethNamespace() {
    int pid = static_cast<int>(getpid());
    name_ = "kf-tcp-" + std::to_string(pid);
    host_if_ = "kfh" + std::to_string(pid);
    peer_if_ = "kfp" + std::to_string(pid);
    // A /30 of its own inside 203.0.113.0/24 (documentation range, never
    // routed beyond this pair), so concurrent test processes do not clash.
    int base = 4 * (pid % 64);
    host_address_ = "203.0.113." + std::to_string(base + 1);
    peer_address_ = "203.0.113." + std::to_string(base + 2);
  }
  ~VethNamespace() {
    // Deleting the namespace deletes the veth end inside it, and with it the
    // pair; the link delete covers a failure half-way through creation.
    Run("ip netns del " + name_);
    Run("ip link del " + host_if_);
  }

  // Empty on success, else why the namespace cannot be had.
  std::string Create() {
    if (geteuid() != 0) return "needs root to create a network namespace";
    if (std::system("command -v ip >/dev/null 2>&1") != 0) return "the ip tool (iproute2) is missing";
    const std::string steps[] = {
        "ip netns add " + name_,
        "ip link add " + host_if_ + " type veth peer name " + peer_if_ + " netns " + name_,
        "ip addr add " + host_address_ + "/30 dev " + host_if_,
        "ip link set " + host_if_ + " up",
        "ip -n " + name_ + " addr add " + peer_address_ + "/30 dev " + peer_if_,
        "ip -n " + name_ + " link set " + peer_if_ + " up",
        "ip -n " + name_ + " link set lo up",
    };
    for (const std::string& step : steps) {
      if (!Run(step)) return "\"" + step + "\" failed (no network namespaces here?)";
    }
    return "";
  }

  // Connects from inside the namespace. setns changes only the calling
  // thread's namespace, so a short-lived thread does it; the socket keeps
  // its namespace wherever it is used afterwards.
  SocketHandle ConnectToHost(std::uint16_t port, int* error) {
    SocketHandle s = kInvalidSocket;
    std::thread inside([&] {
      int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        *error = errno;
        if (fd >= 0) close(fd);
        return;
      }
      close(fd);
      std::uint32_t host = 0;
      ParseIpv4(host_address_, &host);
      s = ConnectTcp4(host, port, error);
    });
    inside.join();
    return s;
  }

  const std::string& peer_address() const { return peer_address_; }

 private:
  static bool Run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }

  std::string name_, host_if_, peer_if_, host_address_, peer_address_;
};

TEST_F(TcpServerTest, PublicPeerIsRefusedByDefaultAndAcceptedWhenItsNetworkIsAllowed) {
  VethNamespace ns;
  std::string why = ns.Create();
  if (!why.empty()) GTEST_SKIP() << why;

  struct Case {
    const char* allowed;  // added to the default filter; null: default only
    bool accepted;
  };
  const Case cases[] = {{nullptr, false}, {"203.0.113.0/24", true}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    ServerStop(server_);
    server_.allowedPeers = AddressFilter::LocalNetworks();
    if (cases[i].allowed != nullptr) {
      std::string error;
      ASSERT_TRUE(server_.allowedPeers.Add(cases[i].allowed, &error)) << error;
    }
    std::size_t events_before = recorder_.events().size();
    ASSERT_NO_FATAL_FAILURE(Start());

    int error = 0;
    Peer peer(ns.ConnectToHost(server_.boundPort, &error));
    ASSERT_TRUE(peer.ok()) << SocketErrorText(error);
    ASSERT_TRUE(peer.SendAll("\x05\x26" "abc") || !cases[i].accepted);
    if (!cases[i].accepted) {
      std::string answer;
      EXPECT_TRUE(peer.ReadUntilClosed(&answer));
      EXPECT_EQ(answer, "");
      EXPECT_EQ(recorder_.events().size(), events_before) << "a refused peer reached a callback";
      continue;
    }
    ClientId id = recorder_.ConnectedId(connections_++);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(recorder_.Peer(id).first, ns.peer_address());
    ASSERT_TRUE(recorder_.WaitForReceived(id, 5));
    EXPECT_EQ(recorder_.Received(id), "\x05\x26" "abc");
  }
}

}  // namespace
}  // namespace keyferry
