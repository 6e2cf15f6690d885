#include "memory/retrieval/distill.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <map>

#include "log/logging.hpp"
#include "memory/retrieval/model_call.hpp"
#include "memory/unicode.hpp"
#include "util/json_repair.hpp"

namespace nolva::memory::retrieval::distill {

namespace bj = boost::json;

namespace {

auto log() { return logging::get("memory::retrieval::distill"); }

constexpr auto kBound = std::chrono::seconds(30);
constexpr std::size_t kBodyChars = 700;

constexpr std::string_view kDistillPrompt = R"PROMPT(You are a context compressor for a retrieval pipeline.

You receive (a) the user's original question and (b) a numbered list of candidate materials retrieved from memory / RAG / skill sources. Each candidate has an id, a short summary, and a body.

For each candidate, decide:
- "full"    — keep the body verbatim (load-bearing details the main agent will need word-for-word).
- "summary" — replace the body with a 1-sentence summary in the user's language.
- "drop"    — omit entirely; not relevant on closer read.

Output a STRICT JSON object:
{
  "items": [
    {"id": "<original id>", "keep": "full" | "summary" | "drop", "summary": "<only when keep=summary, else empty string>"}
  ]
}

Rules:
- Reference every input id exactly once (no skips, no duplicates).
- **Choose "full" generously when the body contains technical specifics the downstream agent will copy verbatim:** CSS selectors, URL formats, token rules (xsec_token / signature / cookie), API endpoints, catalog/event_type names, SubAgent dispatch templates, regex patterns, exact field names. Losing these by summarising defeats the recall.
- Choose "summary" for project-status / methodology-overview / historical-snapshot content where a one-line gist is enough for the main agent to know it exists (it can `_ops.get(id)` to read full if needed).
- Drop liberally if a candidate is off-topic (different domain / different platform) or strictly duplicated by another item you marked "full".
- Aim for 2-5 "full" + 3-8 "summary" + rest "drop" on a typical 15-20 candidate set. Avoid the "everything summary" failure mode — the main agent can't act on summaries alone for technical tasks.
- Summary lines should be ≤ 80 characters in the user's language.
- Output ONLY the JSON — no markdown fences, no surrounding prose.)PROMPT";

std::vector<DistilledMaterial> keep_all(std::vector<Material> materials) {
  std::vector<DistilledMaterial> out;
  out.reserve(materials.size());
  for (auto& m : materials) out.push_back(DistilledMaterial{std::move(m), {}, KeepDecision::Full});
  return out;
}

std::optional<DistillRaw> raw_from(std::string_view text) {
  auto parsed = strict_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto* items = parsed->as_object().if_contains("items");
  if (items == nullptr || !items->is_array()) return std::nullopt;
  DistillRaw raw;
  for (const auto& v : items->as_array()) {
    const auto* o = v.if_object();
    if (o == nullptr) return std::nullopt;
    const auto* id = o->if_contains("id");
    const auto* keep = o->if_contains("keep");
    const auto* summary = o->if_contains("summary");
    if (id == nullptr || !id->is_string() || keep == nullptr || !keep->is_string()) {
      return std::nullopt;
    }
    DistilledItem item;
    item.id = std::string(id->as_string());
    const std::string_view k = keep->as_string();
    if (k == "full") {
      item.keep = KeepDecision::Full;
    } else if (k == "summary") {
      item.keep = KeepDecision::Summary;
    } else if (k == "drop") {
      item.keep = KeepDecision::Drop;
    } else {
      return std::nullopt;
    }
    if (summary != nullptr) {
      if (!summary->is_string()) return std::nullopt;
      item.summary = std::string(summary->as_string());
    }
    raw.items.push_back(std::move(item));
  }
  return raw;
}

}  // namespace

std::uint32_t output_budget(std::size_t materials) {
  return static_cast<std::uint32_t>(std::clamp<std::size_t>(200 * materials + 256, 1024, 4096));
}

std::string render_payload(std::string_view question, const std::vector<Material>& materials) {
  std::string out = fmt::format("## User question\n\n{}\n\n## Candidates\n", question);
  std::size_t n = 0;
  for (const auto& m : materials) {
    const auto head = unicode::first_chars(m.body, kBodyChars);
    const std::string body = head.size() == m.body.size() ? m.body : std::string(head) + "\u2026";
    out += fmt::format("\n### [{}] id={} source={}\nTitle: {}\nSummary: {}\nBody:\n{}\n", ++n, m.id,
                       source_label(m.source), m.title, m.summary, body);
  }
  return out;
}

std::optional<DistillRaw> parse_distill(std::string_view reply) {
  const auto text = unicode::trim(reply);
  if (auto raw = raw_from(text)) return raw;
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    return raw_from(text.substr(open, close - open + 1));
  }
  return std::nullopt;
}

std::vector<DistilledMaterial> apply_decisions(std::vector<Material> materials,
                                               const std::vector<DistilledItem>& items) {
  std::map<std::string, const DistilledItem*> by_id;
  for (const auto& item : items) by_id[item.id] = &item;  // the later one wins
  std::vector<DistilledMaterial> out;
  out.reserve(materials.size());
  for (auto& m : materials) {
    const auto it = by_id.find(m.id);
    if (it == by_id.end()) {
      out.push_back(DistilledMaterial{std::move(m), {}, KeepDecision::Full});
      continue;
    }
    const DistilledItem& item = *it->second;
    by_id.erase(it);
    out.push_back(DistilledMaterial{std::move(m), item.summary, item.keep});
  }
  return out;
}

boost::asio::awaitable<std::vector<DistilledMaterial>> distill(
    std::shared_ptr<agent::runner::TurnModel> model, std::string question,
    std::vector<Material> materials) {
  if (materials.empty()) co_return std::vector<DistilledMaterial>{};
  if (unicode::trim(question).empty()) co_return keep_all(std::move(materials));
  std::string payload = render_payload(question, materials);
  log()->debug("distill: stage 3 starting candidate_count={}", materials.size());
  auto call = json_call(model.get(), std::string(kDistillPrompt), std::move(payload),
                        output_budget(materials.size()), kBound);
  auto answer = co_await std::move(call);
  if (!answer) {
    if (answer.error().timed_out) {
      log()->warn("distill: timed out after 30s; keeping all materials as-is");
    } else {
      log()->warn("distill: LLM call failed; keeping all materials as-is error={}",
                  answer.error().message);
    }
    co_return keep_all(std::move(materials));
  }
  auto raw = parse_distill(*answer);
  if (!raw) {
    log()->warn("distill: JSON parse failed; keeping all materials as-is raw_preview={}",
                unicode::first_chars(*answer, 200));
    co_return keep_all(std::move(materials));
  }
  co_return apply_decisions(std::move(materials), raw->items);
}

}  // namespace nolva::memory::retrieval::distill
