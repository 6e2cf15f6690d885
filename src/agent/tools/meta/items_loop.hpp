#pragma once

// What the meta tools share around the items envelope: the numbering of item results,
// the two shapes of a failing item, context values every tool reads, and the front-end
// notices they send besides those of approval creation.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/approval/requests.hpp"
#include "agent/types.hpp"
#include "util/json_record.hpp"

namespace nolva::agent::tools::meta {

using types::AgentContext;
using types::ToolResult;

// An item that refused or failed validation: its own result, "[i] " in front of the text
// (which already starts "Error: "), data and kind unchanged.
ToolResult item_refused(std::size_t index, ToolResult result);
// An item that failed inside (a database or serialisation failure): "Error: [i] message",
// kind Internal, no data.
ToolResult item_failed(std::size_t index, std::string_view message);

// How the items of one envelope went: every item's result in order, or the first
// failing item's numbered result (later items are not run).
struct ItemsRun {
  std::vector<ToolResult> results;
  std::optional<ToolResult> failure;
};

// The per-item loop of the meta tools: awaits `run(item)` for each item in order and
// stops at the first failure. An exception becomes item_failed(i, what()), a result with
// is_error item_refused(i, result). `run` is a callable returning
// boost::asio::awaitable<ToolResult>; it is held by reference and must outlive the loop.
template <class Item, class Run>
boost::asio::awaitable<ItemsRun> run_items(const std::vector<Item>& items, Run& run) {
  ItemsRun out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::optional<ToolResult> result;
    std::string thrown;
    try {
      result = co_await run(items[i]);
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    if (!result) {
      out.failure = item_failed(i, thrown);
      co_return out;
    }
    if (result->is_error) {
      out.failure = item_refused(i, std::move(*result));
      co_return out;
    }
    out.results.push_back(std::move(*result));
  }
  co_return out;
}

// The same loop for tools whose items yield a text or a message: the texts in order, or
// item_failed(i, message) for the first item that fails.
template <class Item, class Run>
std::expected<std::vector<std::string>, ToolResult> collect_item_texts(
    const std::vector<Item>& items, Run&& run) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::expected<std::string, std::string> text = run(items[i]);
    if (!text) return std::unexpected(item_failed(i, text.error()));
    texts.push_back(std::move(*text));
  }
  return texts;
}

// The numbered report of an envelope's items: "[0] a", "[1] b", … joined by `separator`.
std::string numbered(std::span<const std::string> texts, std::string_view separator);
// The same over the results' contents.
std::string numbered(std::span<const ToolResult> results, std::string_view separator);

// The run facts every meta tool reads: the calling agent (empty when the metadata holds
// no string) and the conversation id (absent when not a string).
struct RunFacts {
  std::string identity;
  std::string agent_id;
  std::optional<std::string> conversation_id;
};
RunFacts run_facts(const AgentContext& ctx);

// "%Y-%m-%d %H:%M:%S"-stamped pending request written with create_approval_request,
// announced with the conversation as its display scope.
approval::NewApproval draft_request(const RunFacts& facts, std::string title, std::string context,
                                    std::string question, std::string kind, std::string payload,
                                    std::string options_json);

// "### 用户原始需求\n\n{intent}\n\n---\n\n{preview}" when the intent holds more than white
// space; the preview alone otherwise.
std::string context_with_intent(const std::optional<std::string>& intent, std::string preview);

// The hub messages of the meta tools beyond approval creation and counting.
class MetaHub : public approval::ApprovalHub {
 public:
  virtual void approval_response_received(const std::string& id, const std::string& agent_id,
                                          const std::optional<std::string>& conversation_id) = 0;
  // `AgentEvent` on the "global" channel.
  virtual void agent_event(boost::json::object payload) = 0;
};

// One item of an envelope read as {"type": op, "data": …} (keys in either order, other
// keys ignored, a key given twice an error) or as the pair [op, data]. Returns the index
// of the operation in `ops` and the data (nullptr when absent); fails with the strict
// reader's texts ("missing field `type`", "unknown variant `x`, expected one of …").
struct TypedItem {
  std::size_t op = 0;
  const boost::json::value* data = nullptr;
};
TypedItem read_typed_item(const boost::json::value& v, std::span<const std::string_view> ops,
                          bool data_required, util::json::Reader& r);

// Reads `data` as record R under the path "data".
template <class R>
R read_item_data(const boost::json::value& data, util::json::Reader& r) {
  util::json::Reader::Step step(r, "data");
  R out = util::json::record_default<R>();
  util::json::Codec<R>::read(data, out, r);
  return out;
}

// Data that must be absent or null (operations without fields).
void require_no_data(const boost::json::value* data, util::json::Reader& r);
// Data that must be an object whose members are ignored.
void require_object_data(const boost::json::value* data, util::json::Reader& r);

// The parameters schema of a tool whose argument is the items envelope: an array
// `items` of {type, data} objects, `type` one of `ops` described by `guide`.
boost::json::object items_envelope_schema(std::span<const std::string_view> ops,
                                          std::string_view guide);

}  // namespace nolva::agent::tools::meta
