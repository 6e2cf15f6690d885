#pragma once

// The guard against internal and reserved addresses for requests to URLs that the
// platform or a user hands over. A checked host name is resolved once; the transfer is
// then pinned to the addresses that passed, so a second lookup cannot swap in another.

#include <boost/asio/ip/address.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace nolva::platform::http {

using IpAddress = boost::asio::ip::address;

// Resolves (host, port) to addresses, blocking. Throws std::runtime_error carrying the
// resolver's own text when the lookup fails.
using Resolver = std::function<std::vector<IpAddress>(const std::string& host, std::uint16_t port)>;

// getaddrinfo.
std::vector<IpAddress> system_resolve(const std::string& host, std::uint16_t port);

struct GuardOptions {
  Resolver resolver = system_resolve;
  // Addresses exempt from the blocked set. Empty in the product; tests name the fake
  // servers they start on 127.0.0.1 here.
  std::vector<IpAddress> allowed;
};

// The blocked set: loopback, private, shared, link-local, multicast, broadcast and
// reserved IPv4 ranges; the IPv6 unspecified, loopback, unique-local, site-local,
// link-local and multicast ranges; and every IPv6 form that carries an IPv4 address
// (mapped, compatible, NAT64, 6to4) whose IPv4 address is blocked.
bool is_blocked_ip(const IpAddress& address);

// Logs the refusal and returns the forbidden kind with "禁止访问内网/保留地址: {detail}".
AppError forbidden_ssrf(std::string_view detail);

// Where a checked URL may be fetched: the host, the port, and libcurl pins
// ("host:port:addr,…") binding a host name to the addresses that were checked.
struct CheckedTarget {
  std::vector<std::string> resolve_pins;
};

// The explicit port of the URL, else the scheme's default, else 0.
std::uint16_t effective_port(const boost::urls::url_view& url);

// Fails (throws AppError) when the URL has no host, or its host is or resolves to a
// blocked address that the options do not allow. Blocking: it may resolve the name.
CheckedTarget ensure_url_not_internal(const boost::urls::url_view& url,
                                      const GuardOptions& options);

// Whether the host of the URL is blocked, with the same rules, for redirect targets
// (true also when the lookup fails). Pins the checked addresses into `target`.
bool redirect_target_blocked(const boost::urls::url_view& url, const GuardOptions& options,
                             CheckedTarget& target);

}  // namespace nolva::platform::http
