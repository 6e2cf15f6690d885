#include "platform/address_guard.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/url/host_type.hpp>
#include <stdexcept>

#include "log/logging.hpp"

namespace nolva::platform::http {

namespace {

using V4 = boost::asio::ip::address_v4;
using V6 = boost::asio::ip::address_v6;

bool in_v4(std::uint32_t a, std::uint32_t net, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (a & mask) == (net & mask);
}

constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) |
         std::uint32_t(d);
}

bool blocked_v4(std::uint32_t a) {
  struct Range {
    std::uint32_t net;
    int prefix;
  };
  static constexpr std::array<Range, 13> kRanges = {{
      {v4(0, 0, 0, 0), 8},       // "this network", the unspecified address
      {v4(10, 0, 0, 0), 8},      // private
      {v4(100, 64, 0, 0), 10},   // shared address space (carrier NAT)
      {v4(127, 0, 0, 0), 8},     // loopback
      {v4(169, 254, 0, 0), 16},  // link-local (cloud metadata services)
      {v4(172, 16, 0, 0), 12},   // private
      {v4(192, 0, 0, 0), 24},    // protocol assignments
      {v4(192, 88, 99, 0), 24},  // 6to4 relay anycast
      {v4(192, 168, 0, 0), 16},  // private
      {v4(198, 18, 0, 0), 15},   // benchmarking
      {v4(224, 0, 0, 0), 4},     // multicast
      {v4(240, 0, 0, 0), 4},     // reserved, broadcast included
      {v4(255, 255, 255, 255), 32},
  }};
  return std::any_of(kRanges.begin(), kRanges.end(),
                     [a](const Range& r) { return in_v4(a, r.net, r.prefix); });
}

std::uint32_t embedded_v4(const V6::bytes_type& b, std::size_t at) {
  return v4(b[at], b[at + 1], b[at + 2], b[at + 3]);
}

bool all_zero(const V6::bytes_type& b, std::size_t from, std::size_t to) {
  return std::all_of(b.begin() + from, b.begin() + to, [](unsigned char c) { return c == 0; });
}

bool blocked_v6(const V6& address) {
  const auto b = address.to_bytes();
  if (address.is_unspecified() || address.is_loopback()) return true;
  if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7 unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10 link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;  // fec0::/10 site-local
  if (b[0] == 0xff) return true;                           // ff00::/8 multicast
  // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible).
  if (all_zero(b, 0, 10) && ((b[10] == 0xff && b[11] == 0xff) || (b[10] == 0 && b[11] == 0))) {
    return blocked_v4(embedded_v4(b, 12));
  }
  // NAT64: 64:ff9b::/96 translates to the embedded IPv4 address; 64:ff9b:1::/48 is for
  // local translators and so reaches whatever the local network decides.
  if (b[0] == 0 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) {
    if (all_zero(b, 4, 12)) return blocked_v4(embedded_v4(b, 12));
    if (b[4] == 0 && b[5] == 1) return true;
  }
  // 6to4: 2002:a.b.c.d::/48 tunnels to the embedded IPv4 address.
  if (b[0] == 0x20 && b[1] == 0x02) return blocked_v4(embedded_v4(b, 2));
  return false;
}

bool allowed(const IpAddress& a, const GuardOptions& options) {
  return std::find(options.allowed.begin(), options.allowed.end(), a) != options.allowed.end();
}

bool refused(const IpAddress& a, const GuardOptions& options) {
  return is_blocked_ip(a) && !allowed(a, options);
}

std::string pin_address(const IpAddress& a) {
  return a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
}

std::string pin_for(const std::string& host, std::uint16_t port,
                    const std::vector<IpAddress>& addresses) {
  std::string pin = fmt::format("{}:{}:", host, port);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) pin += ',';
    pin += pin_address(addresses[i]);
  }
  return pin;
}

std::optional<IpAddress> literal_host(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return IpAddress(V4(url.host_ipv4_address().to_uint()));
    case boost::urls::host_type::ipv6:
      return IpAddress(V6(url.host_ipv6_address().to_bytes()));
    default:
      return std::nullopt;
  }
}

}  // namespace

std::vector<IpAddress> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
  if (rc != 0) throw std::runtime_error(gai_strerror(rc));
  std::vector<IpAddress> out;
  for (addrinfo* p = result; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      out.emplace_back(V4(ntohl(sa->sin_addr.s_addr)));
    } else if (p->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      V6::bytes_type bytes;
      std::copy_n(reinterpret_cast<const unsigned char*>(&sa->sin6_addr), 16, bytes.begin());
      out.emplace_back(V6(bytes, sa->sin6_scope_id));
    }
  }
  freeaddrinfo(result);
  return out;
}

bool is_blocked_ip(const IpAddress& address) {
  if (address.is_v4()) return blocked_v4(address.to_v4().to_uint());
  return blocked_v6(address.to_v6());
}

AppError forbidden_ssrf(std::string_view detail) {
  logging::get("platform::http")
      ->warn("get_raw: 拒绝访问内网/保留地址(SSRF 防线) target={}", detail);
  return AppError::forbidden(fmt::format("禁止访问内网/保留地址: {}", detail));
}

std::uint16_t effective_port(const boost::urls::url_view& url) {
  if (url.has_port()) return url.port_number();
  if (url.scheme_id() == boost::urls::scheme::http) return 80;
  if (url.scheme_id() == boost::urls::scheme::https) return 443;
  return 0;
}

CheckedTarget ensure_url_not_internal(const boost::urls::url_view& url,
                                      const GuardOptions& options) {
  if (!url.has_authority() || url.encoded_host().empty()) {
    throw AppError::bad_request("URL 缺少主机");
  }
  if (const auto literal = literal_host(url)) {
    if (refused(*literal, options)) throw forbidden_ssrf(literal->to_string());
    return {};
  }
  const std::string host = url.host();
  const std::uint16_t port = effective_port(url);
  std::vector<IpAddress> addresses;
  try {
    addresses = options.resolver(host, port);
  } catch (const std::exception& e) {
    throw AppError::bad_request(fmt::format("无法解析主机 {}: {}", host, e.what()));
  }
  if (addresses.empty()) throw AppError::bad_request(fmt::format("主机无法解析: {}", host));
  for (const auto& a : addresses) {
    if (refused(a, options)) throw forbidden_ssrf(fmt::format("{} → {}", host, a.to_string()));
  }
  return CheckedTarget{{pin_for(host, port, addresses)}};
}

bool redirect_target_blocked(const boost::urls::url_view& url, const GuardOptions& options,
                             CheckedTarget& target) {
  if (const auto literal = literal_host(url)) return refused(*literal, options);
  if (!url.has_authority() || url.encoded_host().empty()) return true;
  const std::string host = url.host();
  const std::uint16_t port = effective_port(url);
  std::vector<IpAddress> addresses;
  try {
    addresses = options.resolver(host, port);
  } catch (const std::exception&) {
    return true;
  }
  if (addresses.empty()) return true;
  for (const auto& a : addresses) {
    if (refused(a, options)) return true;
  }
  target.resolve_pins.push_back(pin_for(host, port, addresses));
  return false;
}

}  // namespace nolva::platform::http
