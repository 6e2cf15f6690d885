#include "platform/address_guard.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "log/logging.hpp"

namespace nolva::platform::http {
namespace {

IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

struct GuardCase {
  const char* address;
  bool blocked;
};

class BlockedSet : public ::testing::TestWithParam<GuardCase> {};

TEST_P(BlockedSet, Classifies) {
  EXPECT_EQ(is_blocked_ip(ip(GetParam().address)), GetParam().blocked) << GetParam().address;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, BlockedSet,
    ::testing::Values(
        // loopback, private, shared, link-local, multicast, broadcast
        GuardCase{"127.0.0.1", true}, GuardCase{"127.255.0.9", true}, GuardCase{"0.1.2.3", true},
        GuardCase{"10.0.0.5", true}, GuardCase{"100.64.0.1", true},
        GuardCase{"100.127.255.255", true}, GuardCase{"172.31.0.1", true},
        GuardCase{"192.168.1.20", true}, GuardCase{"169.254.169.254", true},
        GuardCase{"239.1.1.1", true}, GuardCase{"255.255.255.255", true},
        GuardCase{"240.0.0.1", true}, GuardCase{"198.18.0.1", true},
        GuardCase{"100.128.0.1", false}, GuardCase{"172.32.0.1", false},
        GuardCase{"192.169.0.1", false}, GuardCase{"8.8.8.8", false},
        // IPv6 special ranges
        GuardCase{"::", true}, GuardCase{"::1", true}, GuardCase{"fd00::1", true},
        GuardCase{"fe80::1", true}, GuardCase{"ff02::1", true}, GuardCase{"fec0::1", true},
        GuardCase{"2001:4860:4860::8888", false},
        // IPv4 inside IPv6: mapped, compatible, NAT64, 6to4
        GuardCase{"::ffff:127.0.0.1", true}, GuardCase{"::ffff:10.1.2.3", true},
        GuardCase{"::ffff:8.8.8.8", false}, GuardCase{"::127.0.0.1", true},
        GuardCase{"64:ff9b::127.0.0.1", true}, GuardCase{"64:ff9b::a9fe:a9fe", true},
        GuardCase{"64:ff9b::8.8.8.8", false}, GuardCase{"64:ff9b:1::1", true},
        GuardCase{"2002:7f00:1::1", true}, GuardCase{"2002:808:808::1", false}));

boost::urls::url_view url(const char* text) { return *boost::urls::parse_uri(text); }

GuardOptions resolving_to(std::vector<IpAddress> addresses) {
  GuardOptions options;
  options.resolver = [addresses](const std::string&, std::uint16_t) { return addresses; };
  return options;
}

TEST(AddressGuard, LiteralBlockedHostFailsBeforeAnyLookupAndLogsTheTarget) {
  logging::LogCapture logs;
  bool looked_up = false;
  GuardOptions options;
  options.resolver = [&](const std::string&, std::uint16_t) {
    looked_up = true;
    return std::vector<IpAddress>{};
  };
  try {
    ensure_url_not_internal(url("https://10.0.0.5/x"), options);
    FAIL() << "not refused";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Forbidden);
    EXPECT_EQ(e.message(), "禁止访问内网/保留地址: 10.0.0.5");
  }
  EXPECT_FALSE(looked_up);
  EXPECT_TRUE(logs.contains("target=10.0.0.5"));
}

TEST(AddressGuard, NameResolvingToAnyBlockedAddressIsRefused) {
  auto options = resolving_to({ip("93.184.216.34"), ip("192.168.1.20")});
  try {
    ensure_url_not_internal(url("https://files.example.test/a"), options);
    FAIL() << "not refused";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "禁止访问内网/保留地址: files.example.test → 192.168.1.20");
  }
}

TEST(AddressGuard, PassedNameIsPinnedToTheCheckedAddresses) {
  auto options = resolving_to({ip("93.184.216.34"), ip("2606:2800:220:1::1")});
  const auto target = ensure_url_not_internal(url("https://files.example.test/a"), options);
  ASSERT_EQ(target.resolve_pins.size(), 1u);
  EXPECT_EQ(target.resolve_pins[0], "files.example.test:443:93.184.216.34,[2606:2800:220:1::1]");
}

TEST(AddressGuard, LookupFailuresAreBadRequests) {
  GuardOptions failing;
  failing.resolver = [](const std::string&, std::uint16_t) -> std::vector<IpAddress> {
    throw std::runtime_error("Name or service not known");
  };
  struct Case {
    GuardOptions options;
    const char* url;
    const char* message;
  };
  const Case cases[] = {
      {failing, "http://nowhere.test/", "无法解析主机 nowhere.test: Name or service not known"},
      {resolving_to({}), "http://empty.test/", "主机无法解析: empty.test"},
      {resolving_to({}), "file:///etc/passwd", "URL 缺少主机"},
  };
  for (const auto& c : cases) {
    try {
      ensure_url_not_internal(url(c.url), c.options);
      ADD_FAILURE() << c.url;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::BadRequest) << c.url;
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(AddressGuard, AllowListExemptsOnlyTheNamedAddresses) {
  auto options = resolving_to({ip("127.0.0.1")});
  options.allowed = {ip("127.0.0.1")};
  EXPECT_NO_THROW(ensure_url_not_internal(url("http://fake.test:8080/"), options));
  EXPECT_NO_THROW(ensure_url_not_internal(url("http://127.0.0.1:8080/"), options));
  EXPECT_THROW(ensure_url_not_internal(url("http://127.0.0.2/"), options), AppError);
  EXPECT_THROW(ensure_url_not_internal(url("http://[::ffff:127.0.0.1]/"), options), AppError);
  // The product guard allows nothing.
  EXPECT_TRUE(GuardOptions{}.allowed.empty());
  EXPECT_THROW(ensure_url_not_internal(url("http://127.0.0.1:8080/"), GuardOptions{}), AppError);
}

}  // namespace
}  // namespace nolva::platform::http
