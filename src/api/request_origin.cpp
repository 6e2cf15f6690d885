#include "api/request_origin.hpp"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <charconv>
#include <string>

namespace nolva::api {

namespace {

struct HostPort {
  std::string host;  // lower-case; an IPv6 address keeps its brackets
  std::optional<std::uint32_t> port;
};

// "name", "name:port", "[v6]" or "[v6]:port"; nullopt when malformed.
std::optional<HostPort> split_host_port(std::string_view text) {
  HostPort out;
  std::string_view rest;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(text.substr(0, close + 1));
    rest = text.substr(close + 1);
  } else {
    const auto colon = text.find(':');
    out.host = std::string(text.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (out.host.empty()) return std::nullopt;
  boost::algorithm::to_lower(out.host);
  if (!rest.empty()) {
    if (rest.front() != ':' || rest.size() == 1 || rest.size() > 6) return std::nullopt;
    std::uint32_t port = 0;
    const auto digits = rest.substr(1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) {
      return std::nullopt;
    }
    out.port = port;
  }
  return out;
}

bool is_ipv4_loopback(std::string_view host) {
  // Four decimal parts, the first 127.
  int parts = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    const auto dot = host.find('.', i);
    const auto part = host.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || ec != std::errc() || end != part.data() + part.size() ||
        value > 255) {
      return false;
    }
    if (parts == 0 && value != 127) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  return parts == 4;
}

}  // namespace

bool is_loopback_host(std::string_view raw) {
  std::string host(raw);
  boost::algorithm::to_lower(host);
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  if (host == "[::1]" || host == "[0:0:0:0:0:0:0:1]") return true;
  return is_ipv4_loopback(host);
}

bool host_allowed(std::optional<std::string_view> host_header, std::uint16_t port) {
  if (!host_header) return false;
  const auto parsed = split_host_port(*host_header);
  if (!parsed || !is_loopback_host(parsed->host)) return false;
  // Without a port the client means the scheme's default one.
  return parsed->port.value_or(80) == port;
}

bool origin_allowed(std::optional<std::string_view> origin_header) {
  if (!origin_header) return true;
  const std::string_view origin = *origin_header;
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos) return true;  // "null" and the like
  const auto scheme = origin.substr(0, sep);
  if (!boost::algorithm::iequals(scheme, "http") && !boost::algorithm::iequals(scheme, "https")) {
    return true;  // the app's own scheme
  }
  auto authority = origin.substr(sep + 3);
  if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
    authority = authority.substr(0, slash);
  }
  if (authority.find('@') != std::string_view::npos) return false;
  const auto parsed = split_host_port(authority);
  return parsed && is_loopback_host(parsed->host);
}

}  // namespace nolva::api
