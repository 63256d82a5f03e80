// Which peers the server accepts: a list of IPv4 networks in CIDR form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace keyferry {

struct Ipv4Network {
  std::uint32_t address = 0;  // host order, host bits zero
  std::uint32_t mask = 0;     // host order
};

class AddressFilter {
 public:
  // Loopback and the private and link-local ranges: 127.0.0.0/8,
  // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16.
  static AddressFilter LocalNetworks();

  // Parses "a.b.c.d/n" or a bare "a.b.c.d" (/32) and adds it; false with
  // *error set on malformed text.
  bool Add(const std::string& cidr, std::string* error);

  bool Allows(std::uint32_t address) const;  // address in host order
  const std::vector<Ipv4Network>& networks() const { return networks_; }

 private:
  std::vector<Ipv4Network> networks_;
};

}  // namespace keyferry
