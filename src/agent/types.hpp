#pragma once

// The small types every agent run, tool call and hook shares: the run context, the
// result of a tool call, tool permission classes and the approval policy record.

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/approval_mode.hpp"
#include "llm/types.hpp"
#include "util/json_record.hpp"

namespace nolva::platform::http {
// The platform API client of the signed-in account. It guards itself with an
// asynchronous read-write lock; the handle is shared with the rest of the application.
class PlatformHttpClient;
}  // namespace nolva::platform::http

namespace nolva::agent::types {

using PlatformHandle = std::shared_ptr<platform::http::PlatformHttpClient>;

// The context of one run, handed by reference to every tool call and hook.
//
// Invariant: the run changes `metadata` and `context_window` only between model calls
// and tool batches, never while a tool holds the context.
struct AgentContext {
  static constexpr std::uint64_t kDefaultContextWindow = 128'000;

  AgentContext(std::string conversation_id, std::string identity_id, PlatformHandle platform)
      : conversation_id(std::move(conversation_id)),
        identity_id(std::move(identity_id)),
        platform(std::move(platform)) {}

  std::string conversation_id;
  std::string identity_id;
  std::vector<llm::types::Message> messages;
  // Open set of run facts (see the metadata keys the run starters write).
  std::unordered_map<std::string, boost::json::value> metadata;
  PlatformHandle platform;
  std::uint64_t context_window = kDefaultContextWindow;

  // The metadata value under `key`, or nullptr.
  const boost::json::value* meta(std::string_view key) const;
  // The metadata string under `key`; nothing for a missing key or another JSON type.
  std::optional<std::string> meta_string(std::string_view key) const;
  // True only when the key holds the JSON value true.
  bool meta_true(std::string_view key) const;
};

// Ordered: a call with several operations counts with its highest.
enum class ToolPermission : std::uint8_t { ReadOnly = 0, Write = 1, Elevated = 2 };

enum class ToolErrorKind : std::uint8_t {
  InvalidParams = 0,
  NotFound = 1,
  PermissionDenied = 2,
  PlatformApi = 3,
  Timeout = 4,
  Internal = 5,
};

// "InvalidParams", "NotFound", … (the text stored as a call record's error kind).
std::string_view error_kind_name(ToolErrorKind k);

// What every tool call returns.
struct ToolResult {
  // The most bytes of text the model sees from one successful result.
  static constexpr std::size_t kMaxContentBytes = 12'000;

  std::string content;
  std::optional<boost::json::value> data;
  bool is_error = false;
  std::optional<ToolErrorKind> error_kind;

  // `content` is the text after maybe_truncate.
  static ToolResult success(std::string text);
  static ToolResult success_with_data(std::string text, boost::json::value data);
  // "Error: {message}", kind Internal. Error texts are never truncated.
  static ToolResult error(std::string_view message);
  static ToolResult error_with_kind(ToolErrorKind kind, std::string_view message);

  // Texts up to the cap come back unchanged. A longer text is cut on a character
  // boundary and followed by a note telling the model how to page or narrow the
  // result; the whole never exceeds the cap.
  static std::string maybe_truncate(std::string text);
};

// Ordered from least to most restrictive.
enum class TrustLevel : std::uint8_t { Trusted = 0, Standard = 1, Restricted = 2 };

inline constexpr std::string_view kTrustLevelNames[] = {"trusted", "standard", "restricted"};

// The approval policy an agent definition carries and a run inherits.
struct ApprovalPolicy {
  TrustLevel trust_level = TrustLevel::Trusted;
  // Whitelist entries ("tool" or "tool:op1,op2") that run without asking.
  std::vector<std::string> auto_approve;
  // Whitelist entries that always need approval.
  std::vector<std::string> always_approve;
  std::optional<domain::ApprovalMode> mode;

  bool operator==(const ApprovalPolicy&) const = default;

  static constexpr std::string_view kRecordName = "ApprovalPolicy";
  static constexpr auto record_fields() {
    using util::json::field;
    return std::tuple{field<&ApprovalPolicy::trust_level>("trust_level"),
                      field<&ApprovalPolicy::auto_approve>("auto_approve"),
                      field<&ApprovalPolicy::always_approve>("always_approve"),
                      field<&ApprovalPolicy::mode>("mode")};
  }
};

}  // namespace nolva::agent::types

namespace nolva::util::json {

// "trusted", "standard", "restricted" (exact case), or a one-key map naming one with
// a null value.
template <>
struct Codec<agent::types::TrustLevel> {
  static std::string expecting() { return "string or map"; }
  static void read(const bj::value& v, agent::types::TrustLevel& out, Reader& r) {
    out = static_cast<agent::types::TrustLevel>(
        read_unit_variant(v, agent::types::kTrustLevelNames, r));
  }
  static bj::value write(agent::types::TrustLevel t, Writer&) {
    return bj::value(bj::string_view(agent::types::kTrustLevelNames[static_cast<int>(t)]));
  }
};

// Exactly "plan", "ask", "auto" or "full".
template <>
struct Codec<domain::ApprovalMode> {
  static std::string expecting() { return "a string"; }
  static void read(const bj::value& v, domain::ApprovalMode& out, Reader& r);
  static bj::value write(domain::ApprovalMode m, Writer&) {
    return bj::value(bj::string_view(domain::approval_mode_name(m)));
  }
};

}  // namespace nolva::util::json
