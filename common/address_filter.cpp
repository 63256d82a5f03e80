// The peer filter, and the dotted-decimal form of IPv4 addresses that
// socket.h declares: it is pure text handling, so it lives here in the
// portable core, next to its other user, instead of once per socket backend.
#include "common/address_filter.h"

#include <string_view>

#include "common/socket.h"

namespace keyferry {

namespace {

// A decimal number of 1 to `max_digits` digits without sign, blanks or a
// leading zero (so "010" cannot be mistaken for octal); at most `max`.
bool ParseDecimal(std::string_view text, int max_digits, std::uint32_t max,
                  std::uint32_t* value) {
  if (text.empty() || static_cast<int>(text.size()) > max_digits) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > max) return false;
  *value = v;
  return true;
}

bool ParseIpv4View(std::string_view text, std::uint32_t* address) {
  std::uint32_t result = 0;
  for (int part = 0; part < 4; ++part) {
    std::size_t dot = text.find('.');
    bool last = part == 3;
    if (last != (dot == std::string_view::npos)) return false;
    std::uint32_t byte = 0;
    if (!ParseDecimal(text.substr(0, dot), 3, 255, &byte)) return false;
    result = result << 8 | byte;
    if (!last) text.remove_prefix(dot + 1);
  }
  *address = result;
  return true;
}

std::uint32_t PrefixMask(std::uint32_t length) {
  return length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
}

}  // namespace

bool ParseIpv4(const std::string& text, std::uint32_t* address) {
  return ParseIpv4View(text, address);
}

std::string FormatIpv4(std::uint32_t address) {
  return std::to_string(address >> 24) + '.' + std::to_string(address >> 16 & 0xff) + '.' +
         std::to_string(address >> 8 & 0xff) + '.' + std::to_string(address & 0xff);
}

AddressFilter AddressFilter::LocalNetworks() {
  AddressFilter filter;
  for (const char* cidr :
       {"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16"}) {
    filter.Add(cidr, nullptr);
  }
  return filter;
}

bool AddressFilter::Add(const std::string& cidr, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = "invalid IPv4 network \"" + cidr + "\": " + why;
    return false;
  };
  std::string_view text = cidr;
  std::size_t slash = text.find('/');
  std::uint32_t address = 0;
  if (!ParseIpv4View(text.substr(0, slash), &address)) {
    return fail("expected an address a.b.c.d with each part 0 to 255");
  }
  std::uint32_t length = 32;
  if (slash != std::string_view::npos &&
      !ParseDecimal(text.substr(slash + 1), 2, 32, &length)) {
    return fail("expected a prefix length 0 to 32 after '/'");
  }
  std::uint32_t mask = PrefixMask(length);
  if ((address & ~mask) != 0) {
    // Most likely a host address typed where its network was meant; say
    // which network that would be rather than guess.
    return fail("bits set after the prefix (the network is " + FormatIpv4(address & mask) +
                "/" + std::to_string(length) + ")");
  }
  networks_.push_back({address, mask});
  return true;
}

bool AddressFilter::Allows(std::uint32_t address) const {
  for (const Ipv4Network& network : networks_) {
    if ((address & network.mask) == network.address) return true;
  }
  return false;
}

}  // namespace keyferry
