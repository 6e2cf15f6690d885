#include "agent/policy.hpp"

#include <algorithm>
#include <boost/json.hpp>

namespace nolva::agent::policy {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The more restrictive of two optional modes; one side's when the other has none.
std::optional<ApprovalMode> stricter(std::optional<ApprovalMode> a, std::optional<ApprovalMode> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

EffectivePolicy EffectivePolicy::inherit(const EffectivePolicy& parent,
                                         const std::optional<ApprovalPolicy>& child,
                                         const std::string& label) {
  EffectivePolicy out;
  out.source.value = PolicySource::InheritedFrom{label};
  if (!child) {
    out.inner = parent.inner;
    out.mode = parent.mode;
    return out;
  }
  out.inner.trust_level = std::max(parent.inner.trust_level, child->trust_level);
  for (const auto& e : child->auto_approve) {
    if (contains(parent.inner.auto_approve, e)) out.inner.auto_approve.push_back(e);
  }
  out.inner.always_approve = parent.inner.always_approve;
  for (const auto& e : child->always_approve) {
    if (!contains(out.inner.always_approve, e)) out.inner.always_approve.push_back(e);
  }
  out.inner.mode.reset();
  out.mode = stricter(parent.mode, child->mode);
  return out;
}

EffectivePolicy resolve(const std::optional<std::string>& definition_id,
                        const std::optional<std::string>& parent_label,
                        const std::optional<ApprovalPolicy>& definition_policy,
                        const std::optional<EffectivePolicy>& parent) {
  if (parent) {
    return EffectivePolicy::inherit(*parent, definition_policy, parent_label.value_or("parent"));
  }
  EffectivePolicy out;
  if (definition_policy) {
    out.inner = *definition_policy;
    out.mode = definition_policy->mode;
    if (definition_id) out.source.value = PolicySource::Definition{*definition_id};
  }
  return out;
}

SpawnContext SpawnContext::from_context(const types::AgentContext& ctx) {
  SpawnContext out;
  if (const auto* snap = ctx.meta(kPolicySnapshotKey)) {
    if (auto p = util::json::read<EffectivePolicy>(*snap)) out.parent_policy = std::move(*p);
  }
  out.origin_conversation_id = ctx.meta_string("origin_conversation_id");
  if (!out.origin_conversation_id && !ctx.conversation_id.empty()) {
    out.origin_conversation_id = ctx.conversation_id;
  }
  out.parent_agent_id = ctx.meta_string("agent_id");
  out.parent_unattended = ctx.meta_true("is_unattended");
  return out;
}

}  // namespace nolva::agent::policy

namespace nolva::util::json {

using agent::policy::PolicySource;

void Codec<PolicySource>::read(const bj::value& v, PolicySource& out, Reader& r) {
  static constexpr std::string_view kNames[] = {"Factory", "Definition", "InheritedFrom"};
  if (v.is_string()) {
    const std::string_view name(v.get_string());
    if (name == "Factory") {
      out.value = PolicySource::Factory{};
      return;
    }
    if (name == "Definition" || name == "InheritedFrom") r.fail_type(v, "newtype variant");
    r.fail("unknown variant `" + std::string(name) + "`, " + one_of(kNames, ""));
  }
  if (!v.is_object()) r.fail_type(v, "string or map");
  const auto& o = v.get_object();
  if (o.size() != 1) r.fail_value(v, "map with a single key");
  const auto& entry = *o.begin();
  const std::string_view key(entry.key());
  Reader::Step step(r, key);
  if (key == "Factory") {
    if (!entry.value().is_null()) r.fail_type(entry.value(), "unit variant");
    out.value = PolicySource::Factory{};
    return;
  }
  if (key != "Definition" && key != "InheritedFrom") {
    r.fail("unknown variant `" + std::string(key) + "`, " + one_of(kNames, ""));
  }
  if (!entry.value().is_string()) r.fail_type(entry.value(), "a string");
  std::string payload(entry.value().get_string());
  if (key == "Definition") {
    out.value = PolicySource::Definition{std::move(payload)};
  } else {
    out.value = PolicySource::InheritedFrom{std::move(payload)};
  }
}

bj::value Codec<PolicySource>::write(const PolicySource& s, Writer&) {
  if (const auto* d = std::get_if<PolicySource::Definition>(&s.value)) {
    return bj::object{{"Definition", d->id}};
  }
  if (const auto* i = std::get_if<PolicySource::InheritedFrom>(&s.value)) {
    return bj::object{{"InheritedFrom", i->label}};
  }
  return bj::value("Factory");
}

}  // namespace nolva::util::json
