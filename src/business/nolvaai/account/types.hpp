#pragma once

// The platform's account replies: the own account, its identities, limits, API keys and
// sign-in sessions. Readers accept each multi-word key in camelCase and in snake_case;
// writers use camelCase only.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "util/json_record.hpp"

namespace nolva::business::nolvaai::account {

// A UUID read from the hyphenated, plain, braced or urn:uuid: form; held and written as
// lower-case hyphenated text.
struct Uuid {
  std::string text;
  bool operator==(const Uuid&) const = default;
};

// An instant read from RFC 3339 text (any offset); held as UTC milliseconds and written
// as RFC 3339 in UTC with "Z".
struct DateTime {
  std::int64_t ms = 0;
  bool operator==(const DateTime&) const = default;
};

std::optional<std::string> normalize_uuid(std::string_view text);
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

struct UuidCodec {
  static std::string expecting() { return "a UUID string"; }
  static void read(const boost::json::value& v, Uuid& out, util::json::Reader& r);
  static boost::json::value write(const Uuid& u, util::json::Writer&);
};

struct DateTimeCodec {
  static std::string expecting() { return "an RFC 3339 date-time"; }
  static void read(const boost::json::value& v, DateTime& out, util::json::Reader& r);
  static boost::json::value write(const DateTime& d, util::json::Writer&);
};

// Any JSON value, held unchanged; absent gives null.
struct AnyValueCodec {
  static std::string expecting() { return "any value"; }
  static void read(const boost::json::value& v, boost::json::value& out, util::json::Reader&) {
    out = v;
  }
  static boost::json::value write(const boost::json::value& v, util::json::Writer&) { return v; }
};

inline constexpr char kI32[] = "i32";
using I32Codec = util::json::IntegerCodec<std::int32_t, kI32>;

struct AccountView {
  Uuid id;
  std::string account_number;
  std::string account_type;
  std::string display_name;
  std::optional<std::string> avatar_url;
  std::string kyc_status;
  std::int32_t max_nodes = 0;
  std::optional<std::int32_t> max_active_tokens;
  std::optional<std::int32_t> max_capability_sessions;
  std::string status;
  DateTime created_at;
  DateTime updated_at;

  static constexpr std::string_view kRecordName = "AccountView";
  static constexpr auto record_fields() {
    using util::json::field;
    using R = AccountView;
    return std::tuple{
        field<&R::id, UuidCodec>("id").required(),
        field<&R::account_number>("accountNumber").also_read_as("account_number").required(),
        field<&R::account_type>("accountType").also_read_as("account_type").required(),
        field<&R::display_name>("displayName").also_read_as("display_name").required(),
        field<&R::avatar_url>("avatarUrl").also_read_as("avatar_url").omit_when_absent(),
        field<&R::kyc_status>("kycStatus").also_read_as("kyc_status").required(),
        field<&R::max_nodes, I32Codec>("maxNodes").also_read_as("max_nodes").required(),
        field<&R::max_active_tokens, I32Codec>("maxActiveTokens")
            .also_read_as("max_active_tokens")
            .omit_when_absent(),
        field<&R::max_capability_sessions, I32Codec>("maxCapabilitySessions")
            .also_read_as("max_capability_sessions")
            .omit_when_absent(),
        field<&R::status>("status").required(),
        field<&R::created_at, DateTimeCodec>("createdAt").also_read_as("created_at").required(),
        field<&R::updated_at, DateTimeCodec>("updatedAt").also_read_as("updated_at").required()};
  }
};

struct IdentityView {
  Uuid id;
  Uuid account_id;
  std::string identity_type;
  std::string identity_value;
  bool verified = false;
  bool is_primary = false;
  DateTime created_at;

  static constexpr std::string_view kRecordName = "IdentityView";
  static constexpr auto record_fields() {
    using util::json::field;
    using R = IdentityView;
    return std::tuple{
        field<&R::id, UuidCodec>("id").required(),
        field<&R::account_id, UuidCodec>("accountId").also_read_as("account_id").required(),
        field<&R::identity_type>("identityType").also_read_as("identity_type").required(),
        field<&R::identity_value>("identityValue").also_read_as("identity_value").required(),
        field<&R::verified>("verified").required(),
        field<&R::is_primary>("isPrimary").also_read_as("is_primary").required(),
        field<&R::created_at, DateTimeCodec>("createdAt").also_read_as("created_at").required()};
  }
};

struct IdentityList {
  std::vector<IdentityView> items;
  static constexpr std::string_view kRecordName = "IdentityList";
  static constexpr auto record_fields() {
    return std::tuple{util::json::field<&IdentityList::items>("items")};
  }
};

struct LimitsView {
  std::string account_type;
  std::int32_t max_nodes = 0;
  std::int64_t nodes_used = 0;
  std::optional<std::int32_t> max_active_tokens;
  std::int64_t active_sessions = 0;
  std::int64_t max_api_keys = 0;
  std::int64_t active_api_keys = 0;

  static constexpr std::string_view kRecordName = "LimitsView";
  static constexpr auto record_fields() {
    using util::json::field;
    using R = LimitsView;
    return std::tuple{
        field<&R::account_type>("accountType").also_read_as("account_type").required(),
        field<&R::max_nodes, I32Codec>("maxNodes").also_read_as("max_nodes").required(),
        field<&R::nodes_used>("nodesUsed").also_read_as("nodes_used").required(),
        field<&R::max_active_tokens, I32Codec>("maxActiveTokens").also_read_as("max_active_tokens"),
        field<&R::active_sessions>("activeSessions").also_read_as("active_sessions").required(),
        field<&R::max_api_keys>("maxApiKeys").also_read_as("max_api_keys").required(),
        field<&R::active_api_keys>("activeApiKeys").also_read_as("active_api_keys").required()};
  }
};

struct ApiKeyView {
  Uuid id;
  std::string key_prefix;
  std::string display_name;
  boost::json::value scopes;
  std::string status;
  DateTime created_at;
  std::optional<DateTime> last_used_at;
  std::optional<DateTime> revoked_at;
  std::optional<DateTime> expires_at;

  static constexpr std::string_view kRecordName = "ApiKeyView";
  static constexpr auto record_fields() {
    using util::json::field;
    using R = ApiKeyView;
    return std::tuple{
        field<&R::id, UuidCodec>("id").required(),
        field<&R::key_prefix>("keyPrefix").also_read_as("key_prefix").required(),
        field<&R::display_name>("displayName").also_read_as("display_name").required(),
        field<&R::scopes, AnyValueCodec>("scopes"),
        field<&R::status>("status").required(),
        field<&R::created_at, DateTimeCodec>("createdAt").also_read_as("created_at").required(),
        field<&R::last_used_at, DateTimeCodec>("lastUsedAt").also_read_as("last_used_at"),
        field<&R::revoked_at, DateTimeCodec>("revokedAt").also_read_as("revoked_at"),
        field<&R::expires_at, DateTimeCodec>("expiresAt").also_read_as("expires_at")};
  }
};

struct ApiKeyList {
  std::vector<ApiKeyView> items;
  static constexpr std::string_view kRecordName = "ApiKeyList";
  static constexpr auto record_fields() {
    return std::tuple{util::json::field<&ApiKeyList::items>("items")};
  }
};

struct SessionView {
  Uuid id;
  std::string identity_type;
  std::optional<std::string> device_name;
  std::string device_type;
  DateTime created_at;
  DateTime last_active_at;
  DateTime expires_at;
  bool is_current = false;

  static constexpr std::string_view kRecordName = "SessionView";
  static constexpr auto record_fields() {
    using util::json::field;
    using R = SessionView;
    return std::tuple{
        field<&R::id, UuidCodec>("id").required(),
        field<&R::identity_type>("identityType").also_read_as("identity_type").required(),
        field<&R::device_name>("deviceName").also_read_as("device_name"),
        field<&R::device_type>("deviceType").also_read_as("device_type").required(),
        field<&R::created_at, DateTimeCodec>("createdAt").also_read_as("created_at").required(),
        field<&R::last_active_at, DateTimeCodec>("lastActiveAt")
            .also_read_as("last_active_at")
            .required(),
        field<&R::expires_at, DateTimeCodec>("expiresAt").also_read_as("expires_at").required(),
        field<&R::is_current>("isCurrent").also_read_as("is_current")};
  }
};

struct SessionList {
  std::vector<SessionView> items;
  static constexpr std::string_view kRecordName = "SessionList";
  static constexpr auto record_fields() {
    return std::tuple{util::json::field<&SessionList::items>("items")};
  }
};

// Reads a reply into T, or throws the plain-message AppError "malformed {what} response:
// {}" (what: "/my/account", "PATCH /my/account", "/my/identities", …).
template <class T>
T read_reply(const util::json::Document& doc, std::string_view what);

}  // namespace nolva::business::nolvaai::account
