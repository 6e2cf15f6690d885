#include "agent/tools/dispatch/payload.hpp"

#include <algorithm>

#include "runtime/race.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace nolva::agent::tools::dispatch {

namespace bj = boost::json;

bool has_builtin_prefix(std::string_view event_type) {
  return std::any_of(std::begin(kBuiltinPrefixes), std::end(kBuiltinPrefixes),
                     [&](std::string_view p) { return event_type.starts_with(p); });
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

std::string builtin_prefix_list() {
  return quoted_list(std::vector<std::string>(std::begin(kBuiltinPrefixes), std::end(kBuiltinPrefixes)));
}

namespace {
bj::value sorted(const bj::value& v) {
  if (v.is_array()) {
    bj::array out;
    out.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) out.push_back(sorted(e));
    return out;
  }
  if (v.is_object()) {
    std::vector<const bj::key_value_pair*> members;
    for (const auto& kv : v.get_object()) members.push_back(&kv);
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) {
      return std::string_view(a->key()) < std::string_view(b->key());
    });
    bj::object out;
    out.reserve(members.size());
    for (auto* kv : members) out.emplace(kv->key(), sorted(kv->value()));
    return out;
  }
  return v;
}
}  // namespace

std::string canonical_json(const bj::value& v) { return util::json::dump(sorted(v)); }

std::string compute_payload_hash(std::string_view event_type, const bj::value& payload) {
  std::string text(event_type);
  text += '|';
  text += canonical_json(payload);
  return util::sha256_hex(text);
}

std::string compose_dedupe_key(std::string_view first, std::string_view second) {
  std::string out(first);
  out += '|';
  out += second;
  return out;
}

std::optional<int64_t> DedupeMemory::check(const std::string& key, int64_t now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (now >= it->second) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void DedupeMemory::record(const std::string& key, int64_t expires_at) {
  std::lock_guard lock(mu_);
  if (entries_.size() >= kSweepAt) {
    const int64_t cutoff = sweep_ == Sweep::WindowBehindNewExpiry
                               ? expires_at - kDefaultDedupeWindowMs
                               : expires_at;
    std::erase_if(entries_, [&](const auto& kv) { return kv.second <= cutoff; });
    if (sweep_ == Sweep::UpToNewExpiryThenQuarter && entries_.size() >= kSweepAt) {
      std::vector<std::pair<int64_t, std::string>> snapshot;
      snapshot.reserve(entries_.size());
      for (const auto& [k, e] : entries_) snapshot.emplace_back(e, k);
      std::sort(snapshot.begin(), snapshot.end());
      const std::size_t n = snapshot.size() / 4;
      for (std::size_t i = 0; i < n; ++i) entries_.erase(snapshot[i].second);
    }
  }
  entries_[key] = expires_at;
}

std::size_t DedupeMemory::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

boost::asio::awaitable<std::expected<void, SendFailure>> send_within(
    const runtime::Channel<::nolva::dispatch::DispatchTask>& sender,
    ::nolva::dispatch::DispatchTask task, std::chrono::milliseconds wait) {
  if (sender.is_closed()) co_return std::unexpected(SendFailure::Closed);
  auto send = runtime::with_timeout(wait, sender.send(std::move(task)));
  auto sent = co_await std::move(send);
  if (!sent) co_return std::unexpected(SendFailure::Timeout);
  if (!*sent) co_return std::unexpected(SendFailure::Closed);
  co_return std::expected<void, SendFailure>{};
}

std::string data_preview(const bj::value& data) {
  return util::truncate_chars(util::json::dump(data), 200);
}

std::optional<std::vector<std::string>> data_keys(const bj::value& data) {
  if (!data.is_object()) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& kv : data.get_object()) keys.emplace_back(kv.key());
  return keys;
}

std::string caller_agent_id(const AgentContext& ctx) {
  if (auto id = ctx.meta_string("agent_id")) return *id;
  return ctx.identity_id;
}

std::optional<std::string> meta_nonempty(const AgentContext& ctx, std::string_view key) {
  auto v = ctx.meta_string(key);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace nolva::agent::tools::dispatch
