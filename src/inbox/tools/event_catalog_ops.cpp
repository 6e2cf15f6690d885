#include "inbox/tools/event_catalog_ops.hpp"

#include <fmt/format.h>

#include "inbox/catalog/templates.hpp"
#include "inbox/tools/common.hpp"
#include "runtime/blocking.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace nolva::inbox::tools {

namespace bj = boost::json;
using catalog::EventCatalog;

namespace {

constexpr std::string_view kOps[] = {"register", "register_from_template", "list",   "get",   "search",
                                     "fork",     "update_renderer",        "update", "delete"};
constexpr std::string_view kTemplateList = "product | article | review | time_series | image_gallery";

std::string required_string(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) throw ItemError{fmt::format("missing field `{}`", key), true};
  if (!it->value().is_string())
    throw ItemError{fmt::format("invalid type: {}, expected a string for `{}`", json_type_name(it->value()), key), true};
  return std::string(it->value().get_string());
}

std::optional<std::string> opt_string(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::nullopt;
  if (!it->value().is_string())
    throw ItemError{fmt::format("invalid type: {}, expected a string for `{}`", json_type_name(it->value()), key), true};
  return std::string(it->value().get_string());
}

bool opt_bool(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return false;
  if (!it->value().is_bool()) throw ItemError{fmt::format("invalid type: {}, expected a boolean for `{}`", json_type_name(it->value()), key), true};
  return it->value().get_bool();
}

std::optional<std::string> strip_markdown_link(std::string_view text) {
  if (text.find("](") == std::string_view::npos) return std::nullopt;
  const auto open = text.find('[');
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = text.find(']', open + 1);
  if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != '(') return std::nullopt;
  const auto end = text.find(')', close + 2);
  if (end == std::string_view::npos) return std::nullopt;
  std::string joined = std::string(text.substr(0, open)) + std::string(text.substr(open + 1, close - open - 1)) +
                       std::string(text.substr(end + 1));
  std::string out;
  for (unsigned char c : joined) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c + 32);
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.') {
      out += static_cast<char>(c);
    } else if ((c & 0xC0) != 0x80) {
      out += '_';
    }
  }
  return out;
}

std::string last_segment(std::string_view s) {
  const auto dot = s.rfind('.');
  return std::string(dot == std::string_view::npos ? s : s.substr(dot + 1));
}

// The checks run on the raw item before it is read, with texts that show the model the
// shape it should send. Returns the refusal text, if any.
std::optional<std::string> precheck(std::size_t i, const bj::object& item, const std::string& agent_id) {
  auto type_it = item.find("type");
  const bj::object* data = nullptr;
  if (auto d = item.find("data"); d != item.end() && d->value().is_object()) data = &d->value().get_object();
  const bool has_data = item.contains("data");
  if (type_it == item.end() || !type_it->value().is_string()) return std::nullopt;
  const std::string type(type_it->value().get_string());
  const std::string prefix = agent_id + ".";
  if (type == "delete" || type == "update_renderer") {
    if (!has_data) return fmt::format("items[{}] missing `data`. Each op needs {{type, data: {{...}}}}.", i);
    return std::nullopt;
  }
  if (type == "register") {
    if (!has_data) return fmt::format("items[{}] missing `data`. Each op needs {{type, data: {{...}}}}.", i);
    if (!data) return std::nullopt;
    for (const char* key : {"event_type", "display_name", "schema_json"}) {
      if (!data->contains(key))
        return fmt::format(
            "items[{}].data.{} is required for register. Minimum register call: "
            "{{type:\"register\",data:{{event_type:\"<{}.something>\",display_name:\"<人话名字>\",schema_json:{{\"type\":"
            "\"object\",...}}}}}}. For kind=entity also need: kind:\"entity\", identity_fields:[\"<key field>\"].",
            i, key, agent_id);
    }
    const auto& et = data->at("event_type");
    if (et.is_string()) {
      const std::string_view e = et.get_string();
      if (auto cleaned = strip_markdown_link(e))
        return fmt::format(
            "items[{}].data.event_type contains Markdown link syntax `[label](url)` — `{}`. event_type is a dotted "
            "identifier (`<agent_id>.<channel>`), not a URL. Don't let your formatter wrap it. Use `{}.{}` (or "
            "whatever the channel name is, lowercase + dots/underscores).",
            i, e, agent_id, *cleaned);
      bool ok = e.starts_with(prefix);
      for (auto sys : {"system.", "task.", "demand.", "message.", "nolvaai.", "approval."}) ok = ok || e.starts_with(sys);
      if (!ok)
        return fmt::format(
            "items[{}].data.event_type = `{}` must start with the calling agent's id. Use `{}{}` (replace last "
            "segment with your channel name).",
            i, e, prefix, last_segment(e));
    }
    if (auto ids = data->find("identity_fields"); ids != data->end()) {
      if (!ids->value().is_array())
        return fmt::format(
            "items[{}].data.identity_fields must be an ARRAY of field-name strings, e.g. [\"book_id\"] or "
            "[\"title\",\"author\"]. Got: {} — don't wrap in an object.",
            i, json_type_name(ids->value()));
      const auto& arr = ids->value().get_array();
      for (std::size_t k = 0; k < arr.size(); ++k)
        if (!arr[k].is_string())
          return fmt::format(
              "items[{}].data.identity_fields[{}] must be a string (field name), got {}. Shape: [\"field_name\", ...].",
              i, k, json_type_name(arr[k]));
    }
    if (!data->at("schema_json").is_object())
      return fmt::format(
          "items[{}].data.schema_json must be an OBJECT (the JSONSchema itself), got {}. Don't wrap it in a string "
          "or array. Shape: {{\"type\":\"object\",\"properties\":{{...}},\"required\":[...]}}.",
          i, json_type_name(data->at("schema_json")));
    if (auto media = data->find("media_fields"); media != data->end()) {
      if (!media->value().is_array())
        return fmt::format(
            "items[{}].data.media_fields must be an ARRAY of {{field, kind}} objects, got {}. Shape: "
            "[{{\"field\":\"cover_image_url\",\"kind\":\"image\"}},...]. Valid kind: image | video | audio | file. "
            "Optional: fetch (eager|lazy|manual, default lazy), max_size_bytes, accept_mime:[\"image/jpeg\",...].",
            i, json_type_name(media->value()));
      const auto& arr = media->value().get_array();
      for (std::size_t k = 0; k < arr.size(); ++k) {
        const auto& m = arr[k];
        const bool ok = m.is_object() && m.get_object().contains("field") && m.get_object().at("field").is_string() &&
                        m.get_object().contains("kind") && m.get_object().at("kind").is_string();
        if (!ok)
          return fmt::format(
              "items[{}].data.media_fields[{}] must be {{\"field\":\"<payload field name>\",\"kind\":\"<image|video|"
              "audio|file>\"}}, got {}. Each entry is an OBJECT with named keys, not a bare field-name string. "
              "Optional: fetch (eager|lazy|manual), max_size_bytes, accept_mime.",
              i, k, summarize_value(m));
      }
    }
    return std::nullopt;
  }
  if (type == "register_from_template") {
    if (!has_data)
      return fmt::format(
          "items[{}] (register_from_template): missing `data`. Required shape: "
          "{{type:\"register_from_template\",data:{{template:\"<id>\",event_type:\"{}.<name>\",display_name:\"<人话>\","
          "overrides?:{{...}}}}}}.Templates: {}.",
          i, agent_id, kTemplateList);
    if (!data) return std::nullopt;
    for (const char* key : {"template", "event_type", "display_name"}) {
      if (!data->contains(key))
        return fmt::format(
            "items[{}].data.{} is required for register_from_template. Minimum call: "
            "{{type:\"register_from_template\",data:{{template:\"product\",event_type:\"{}.my_channel\",display_name:"
            "\"我的频道\"}}}}.",
            i, key, agent_id);
    }
    if (const auto& t = data->at("template"); t.is_string() && !catalog_templates::find(t.get_string()))
      return fmt::format(
          "items[{}].data.template = `{}` is not valid. Valid templates: {}. Their defaults are listed in "
          "event_catalog_ops.description.",
          i, std::string_view(t.get_string()), kTemplateList);
    if (const auto& et = data->at("event_type"); et.is_string()) {
      const std::string_view e = et.get_string();
      if (auto cleaned = strip_markdown_link(e))
        return fmt::format("items[{}].data.event_type contains Markdown link syntax `[label](url)` — `{}`. Use `{}.{}`.",
                           i, e, agent_id, *cleaned);
      if (!e.starts_with(prefix))
        return fmt::format("items[{}].data.event_type = `{}` must start with `{}`. Try `{}{}`.", i, e, prefix, prefix,
                           last_segment(e));
    }
    if (auto o = data->find("overrides"); o != data->end() && !o->value().is_object())
      return fmt::format(
          "items[{}].data.overrides must be an OBJECT, got {}. Shape: "
          "{{identity_field?:\"<name>\",extra_fields?:{{<field>:<json-schema>}},...}}.",
          i, json_type_name(o->value()));
  }
  return std::nullopt;
}

struct Batch {
  const service::InboxService& service;
  std::string agent_id;
  int64_t now_ms;

  EventCatalog& cat() const { return *service.catalog(); }

  void announce(const std::string& event_type, std::optional<uint32_t> version, bool deleted) const {
    service.notify_catalog_changed(event_type, version, deleted);
  }

  std::optional<std::string> owner_by_scope(const bj::object& d) const {
    auto scope = opt_string(d, "scope");
    if (scope && *scope == "all") return std::nullopt;
    return agent_id;
  }

  bj::object registered(bj::object out, const std::string& event_type, catalog::NewCatalogEntry entry) const {
    const auto r = cat().register_agent(agent_id, std::move(entry), now_ms);
    announce(event_type, r.version, false);
    out["event_type"] = event_type;
    out["version"] = r.version;
    out["created"] = !r.updated;
    return out;
  }

  bj::object run(const std::string& op, const bj::object& d) const {
    bj::object out;
    out["op"] = op;
    if (op == "register") {
      auto entry = catalog::new_entry_from_json(d);
      if (!entry) throw ItemError{entry.error(), true};
      const auto event_type = entry->event_type;
      return registered(std::move(out), event_type, std::move(*entry));
    }
    if (op == "register_from_template") {
      const auto name = required_string(d, "template");
      const auto event_type = required_string(d, "event_type");
      auto display = required_string(d, "display_name");
      bj::value overrides;
      if (auto it = d.find("overrides"); it != d.end()) overrides = it->value();
      auto entry = catalog_templates::materialise_template(name, event_type, std::move(display), overrides);
      if (!entry) throw ItemError{"invalid register_from_template: " + entry.error()};
      out["template"] = name;
      return registered(std::move(out), event_type, std::move(*entry));
    }
    if (op == "list") {
      auto scope = opt_string(d, "scope");
      out["scope"] = scope.value_or("mine");
      bj::array entries;
      for (const auto& e : cat().list(owner_by_scope(d))) entries.push_back(catalog::to_json(e));
      out["entries"] = std::move(entries);
      return out;
    }
    if (op == "get") {
      const auto event_type = required_string(d, "event_type");
      auto entry = cat().lookup(event_type);
      out["event_type"] = event_type;
      out["found"] = entry.has_value();
      out["entry"] = entry ? bj::value(catalog::to_json(*entry)) : bj::value();
      return out;
    }
    if (op == "search") {
      catalog::SearchQuery q;
      auto query = opt_string(d, "query");
      if (query) {
        std::string normalised = *query;
        for (auto pos = normalised.find("，"); pos != std::string::npos; pos = normalised.find("，"))
          normalised.replace(pos, std::string_view("，").size(), ",");
        std::size_t start = 0;
        while (start <= normalised.size()) {
          auto end = std::min(normalised.find(',', start), normalised.size());
          std::string_view piece(normalised.data() + start, end - start);
          while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
          while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
          if (!piece.empty()) q.terms.emplace_back(piece);
          start = end + 1;
        }
      }
      if (auto m = opt_string(d, "match")) {
        std::string lower;
        for (char c : *m)
          if (!std::isspace(static_cast<unsigned char>(c))) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        q.match_any = lower == "any" || lower == "or";
      }
      q.kind = opt_string(d, "kind");
      q.category = opt_string(d, "category");
      q.parent = opt_string(d, "parent");
      q.owner_agent = owner_by_scope(d);
      if (auto it = d.find("limit"); it != d.end() && (it->value().is_int64() || it->value().is_uint64()))
        q.limit = static_cast<std::size_t>(std::max<int64_t>(0, it->value().to_number<int64_t>()));
      auto found = cat().search(q);
      out["scope"] = opt_string(d, "scope").value_or("mine");
      out["query"] = query ? bj::value(*query) : bj::value();
      out["keywords"] = bj::value_from(q.terms);
      out["match"] = q.match_any ? "any" : "all";
      out["count"] = found.size();
      bj::array entries;
      for (const auto& e : found) entries.push_back(catalog::to_json(e));
      out["entries"] = std::move(entries);
      return out;
    }
    if (op == "fork") {
      const auto source = required_string(d, "source_event_type");
      const auto target = required_string(d, "new_event_type");
      auto display = required_string(d, "display_name");
      std::optional<catalog::EventCatalogEntry> src;
      try {
        src = cat().lookup(source);
      } catch (const std::exception& e) {
        throw ItemError{fmt::format("source lookup failed: {}", e.what())};
      }
      if (!src)
        throw ItemError{fmt::format(
            "source event_type `{}` not found in catalog — check with `event_catalog_ops.search` first", source)};
      if (!target.starts_with(agent_id + "."))
        throw ItemError{fmt::format("new_event_type `{}` must start with `{}.` (your agent_id is `{}`)", target,
                                    agent_id, agent_id)};
      if (cat().lookup(target))
        throw ItemError{fmt::format(
            "new_event_type `{}` already exists — pick a different name or use `register` to update it explicitly",
            target)};
      auto entry = catalog::as_new_entry(*src);
      entry.event_type = target;
      entry.display_name = std::move(display);
      if (auto it = d.find("overrides"); it != d.end() && it->value().is_object()) {
        // The display name and event type are the fork's own; a patch carries neither
        // the type nor, here, the name.
        if (auto patch = catalog::patch_from_json(it->value())) {
          patch->display_name.reset();
          catalog::apply_patch(entry, *patch);
        }
      }
      catalog::UpsertResult r;
      try {
        r = cat().register_agent(agent_id, std::move(entry), now_ms);
      } catch (const std::exception& e) {
        throw ItemError{fmt::format("register_agent failed: {}", e.what())};
      }
      announce(target, r.version, false);
      out["source_event_type"] = source;
      out["new_event_type"] = target;
      out["owner_agent"] = agent_id;
      out["version"] = r.version;
      out["note"] = "snapshot fork — source updates won't propagate";
      return out;
    }
    if (op == "update_renderer") {
      const auto event_type = required_string(d, "event_type");
      const auto renderer = required_string(d, "default_renderer");
      cat().update_renderer(event_type, renderer, agent_id, now_ms);
      std::optional<uint32_t> version;
      try {
        if (auto e = cat().lookup(event_type)) version = e->version;
      } catch (const std::exception&) {
      }
      announce(event_type, version, false);
      out["event_type"] = event_type;
      out["default_renderer"] = renderer;
      return out;
    }
    if (op == "update") {
      catalog::PatchRequest req;
      req.owner = agent_id;
      req.event_type = required_string(d, "event_type");
      auto bv = d.find("base_version");
      if (bv == d.end() || !(bv->value().is_int64() || bv->value().is_uint64()))
        throw ItemError{"missing field `base_version`", true};
      req.base_version = static_cast<uint32_t>(bv->value().to_number<int64_t>());
      auto patch_it = d.find("patch");
      if (patch_it == d.end()) throw ItemError{"missing field `patch`", true};
      auto patch = catalog::patch_from_json(patch_it->value());
      if (!patch) throw ItemError{patch.error(), true};
      req.patch = std::move(*patch);
      req.force = opt_bool(d, "force");
      req.dry_run = opt_bool(d, "dry_run");
      if (auto acks = d.find("acknowledged_risks"); acks != d.end() && acks->value().is_array()) {
        for (const auto& a : acks->value().get_array()) {
          std::string_view name;
          if (a.is_string()) {
            name = a.get_string();
          } else if (a.is_object() && a.get_object().size() == 1) {
            name = a.get_object().begin()->key();
          }
          auto risk = catalog::parse_risk(name);
          if (!risk)
            throw ItemError{fmt::format(
                "unknown variant `{}`, expected one of `IdentityChangeBreaksOldEntities`, "
                "`SchemaTightenedMayRejectEmits`, `SchemaFieldRemoved`, `KindChangeBreaksSinkBindings`",
                name), true};
          req.acknowledged_risks.push_back(*risk);
        }
      }
      const bool dry = req.dry_run;
      const auto event_type = req.event_type;
      auto outcome = cat().patch_agent(std::move(req), now_ms);
      if (outcome.persisted) announce(event_type, outcome.version_after, false);
      out["event_type"] = event_type;
      out["version"] = outcome.version_after;
      out["previous_version"] = outcome.version_before;
      out["changed_fields"] = bj::value_from(outcome.changed_fields);
      bj::array warnings;
      for (const auto& w : outcome.warnings) warnings.push_back(catalog::to_json(w));
      out["warnings"] = std::move(warnings);
      out["persisted"] = outcome.persisted;
      out["dry_run"] = dry;
      return out;
    }
    // delete
    const auto event_type = required_string(d, "event_type");
    const bool removed = cat().remove(event_type, agent_id);
    if (removed) announce(event_type, std::nullopt, true);
    out["event_type"] = event_type;
    out["removed"] = removed;
    return out;
  }
};

}  // namespace

std::string EventCatalogOps::description() const {
  return "管理 event_catalog 的**配置/schema**（schema_json、identity_fields、media_fields、widgets）。\n"
         "与 dataset_ops 的区别：本工具是**配置**（数据通道长什么样），dataset_ops 存**数据**；看配置用 get / list / "
         "search，看数据用 dataset_ops。\n"
         "\n"
         "操作（search 的 query 用逗号分隔关键词；fork 是快照克隆，**ops** 如下）：\n"
         "· search: {query?, match?:\"all\"|\"any\", kind?, category?, parent?, scope?:\"mine\"|\"all\", limit?:20}  "
         "⭐找现成 catalog\n"
         "· get: {event_type}  ⭐查单个配置一击即中\n"
         "· list: {scope?:\"mine\"|\"all\"}\n"
         "· register_from_template: {template, event_type:\"<agent_id>.<name>\", display_name, overrides?}  ⭐首选\n"
         "· register: {event_type, display_name, schema_json, kind?, identity_fields?, media_fields?, list_widget?, "
         "detail_widget?}  手写完整 spec ⚠️ 二次 register 会清空所有未传字段；改单字段请用 update\n"
         "· update: {event_type, base_version, patch:{...仅传想改的字段...}, "
         "acknowledged_risks?:[\"IdentityChangeBreaksOldEntities\"|\"SchemaTightenedMayRejectEmits\"|"
         "\"SchemaFieldRemoved\"|\"KindChangeBreaksSinkBindings\"], dry_run?:bool, force?:bool}  ⭐partial "
         "patch；高危改动必须先把对应 RiskAck 放进 acknowledged_risks，否则会被回退并告诉你缺哪些 ack\n"
         "· fork: {source_event_type, new_event_type:\"<owner>.<name>\", display_name, overrides?}  借别人 schema "
         "起自己数据通道（snapshot，不联动）\n"
         "· update_renderer / delete: {event_type, ...}\n"
         "\n"
         "**5 个内置 template**: product (sku 主键) | article (url 主键) | review (review_id) | time_series "
         "(metric+timestamp，需 overrides.metric_name) | image_gallery (image_url)。\n"
         "overrides 常用: identity_field / extra_fields (merge schema.properties) / media_fields / list_widget / "
         "detail_widget。\n"
         "\n"
         "⚠️ event_type 必须 `<agent_id>.` 开头；系统前缀 (system./task./message./demand./approval./nolvaai.) "
         "不可用。agent_id 从 ctx 取，别拍脑袋。";
}

bj::value EventCatalogOps::parameters_schema() const { return items_schema(kOps); }

boost::asio::awaitable<agent::tools::ToolResult> EventCatalogOps::execute(bj::value args,
                                                                          const agent::tools::AgentContext& ctx) {
  auto agent_id = resolve_agent_id(ctx);
  if (!agent_id) co_return agent::tools::ToolResult::error(agent_id.error());
  const bj::array* items = nullptr;
  if (args.is_object()) {
    auto it = args.get_object().find("items");
    if (it != args.get_object().end() && it->value().is_array()) items = &it->value().get_array();
  }
  if (!items)
    co_return agent::tools::ToolResult::error(
        "invalid event_catalog_ops input: missing or non-array `items`. Shape: "
        "{\"items\":[{\"type\":\"register|register_from_template|list|get|search|fork|update_renderer|delete\","
        "\"data\":{...}}]}.");
  auto service = resolve_();
  if (!service) co_return agent::tools::ToolResult::error("inbox unavailable: no account is mounted");
  Batch batch{*service, *agent_id, util::now_ms()};
  constexpr std::string_view kListOnly[] = {"list"};
  ItemsSpec spec;
  spec.ops = kOps;
  spec.data_optional = kListOnly;
  spec.parse_failed = [](std::size_t i, const std::string& why, const bj::value& item) {
    return fmt::format("items[{}] parse failed: {}.\n--- you sent: {} ---", i, why, summarize_value(item));
  };
  spec.precheck = [&](std::size_t i, const bj::object& item) -> std::optional<std::string> {
    auto refusal = precheck(i, item, *agent_id);
    if (!refusal) return std::nullopt;
    return fmt::format("invalid event_catalog_ops input: {}", *refusal);
  };
  auto outcome = co_await runtime::blocking([&] {
    return run_items(*items, spec, [&](const std::string& op, const bj::object& data) { return batch.run(op, data); });
  });
  auto summary = batch_summary("event_catalog_ops", outcome.results.size(), outcome.failed,
                               "re-registering succeeded ones bumps catalog version + re-broadcasts");
  co_return agent::tools::ToolResult::success_with_data(std::move(summary),
                                                        bj::object{{"results", std::move(outcome.results)}});
}

}  // namespace nolva::inbox::tools
