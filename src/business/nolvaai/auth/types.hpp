#pragma once

// The records of the sign-in area: the session state of an account and the platform's
// replies to a code request and to a sign-in.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/json_record.hpp"

namespace nolva::business::nolvaai::auth {

struct AccountSummary {
  std::string id;
  std::string account_number;
  std::string account_type;
  std::string display_name;
  std::optional<std::string> avatar_url;

  bool operator==(const AccountSummary&) const = default;
  static constexpr std::string_view kRecordName = "AccountSummary";
  static constexpr auto record_fields() {
    using util::json::field;
    using R = AccountSummary;
    return std::tuple{
        field<&R::id>("id").required(),
        field<&R::account_number>("accountNumber").also_read_as("account_number").required(),
        field<&R::account_type>("accountType").also_read_as("account_type").required(),
        field<&R::display_name>("displayName").also_read_as("display_name").required(),
        field<&R::avatar_url>("avatarUrl").also_read_as("avatar_url").omit_when_absent()};
  }
};

struct Node {
  std::string id;
  std::string account_id;
  std::string role;
  std::string display_name;
  std::string status;

  bool operator==(const Node&) const = default;
  static constexpr std::string_view kRecordName = "Node";
  static constexpr auto record_fields() {
    using util::json::field;
    using R = Node;
    return std::tuple{
        field<&R::id>("id").required(),
        field<&R::account_id>("accountId").also_read_as("account_id").required(),
        field<&R::role>("role").required(),
        field<&R::display_name>("displayName").also_read_as("display_name").required(),
        field<&R::status>("status").required()};
  }
};

// The session state of one account. The default is the signed-out state.
// Invariant: `token_expires_at` counts seconds since the epoch (the token's "exp").
struct AccountAuthState {
  bool is_authenticated = false;
  std::string contact;
  std::optional<AccountSummary> account;
  std::vector<Node> nodes;
  std::optional<std::string> active_node_id;
  std::optional<std::string> token;
  std::optional<std::string> session_id;
  std::optional<std::int64_t> token_expires_at;

  bool operator==(const AccountAuthState&) const = default;
  static constexpr std::string_view kRecordName = "AccountAuthState";
  static constexpr auto record_fields() {
    using util::json::field;
    using R = AccountAuthState;
    return std::tuple{field<&R::is_authenticated>("isAuthenticated").required(),
                      field<&R::contact>("contact"),
                      field<&R::account>("account"),
                      field<&R::nodes>("nodes"),
                      field<&R::active_node_id>("activeNodeId").omit_when_absent(),
                      field<&R::token>("token"),
                      field<&R::session_id>("sessionId"),
                      field<&R::token_expires_at>("tokenExpiresAt")};
  }
};

struct SmsCodeResp {
  bool sent = false;
  std::uint64_t ttl_seconds = 0;
  std::string channel;
  std::optional<std::string> dev_code;

  bool operator==(const SmsCodeResp&) const = default;
  static constexpr std::string_view kRecordName = "SmsCodeResp";
  static constexpr auto record_fields() {
    using util::json::field;
    using R = SmsCodeResp;
    return std::tuple{field<&R::sent>("sent").required(),
                      field<&R::ttl_seconds>("ttl_seconds").required(),
                      field<&R::channel>("channel").required(),
                      field<&R::dev_code>("dev_code").omit_when_absent()};
  }
};

// A sign-in reply; read, never written.
struct LoginResp {
  std::string token;
  std::string session_id;
  std::string expires_at;
  AccountSummary account;
  std::vector<std::string> evicted_session_ids;
  std::optional<std::string> node_id;

  static constexpr std::string_view kRecordName = "LoginResp";
  static constexpr auto record_fields() {
    using util::json::field;
    using R = LoginResp;
    return std::tuple{field<&R::token>("token").required(),
                      field<&R::session_id>("session_id").required(),
                      field<&R::expires_at>("expires_at").required(),
                      field<&R::account>("account").required(),
                      field<&R::evicted_session_ids>("evicted_session_ids"),
                      field<&R::node_id>("node_id")};
  }
};

// The stored text forms of a state: compact (the database row) and pretty with two-space
// indentation (the sign-in state file).
std::string to_compact_json(const AccountAuthState& state);
std::string to_pretty_json(const AccountAuthState& state);
// Reads a state from text; only whitespace may follow the value.
std::expected<AccountAuthState, std::string> read_auth_state(std::string_view text);

}  // namespace nolva::business::nolvaai::auth
