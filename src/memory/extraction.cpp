#include "memory/extraction.hpp"

#include "runtime/cancellation.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "agent/run/fork.hpp"
#include "log/logging.hpp"
#include "memory/fragments.hpp"
#include "memory/recall.hpp"
#include "runtime/blocking.hpp"

namespace nolva::memory::extraction {

namespace {

auto log() { return logging::get("memory::extraction"); }

constexpr std::string_view kInstruction =
    R"INSTR(You are the memory extraction subagent. Analyze the recent messages and extract information worth remembering long-term.

Output a JSON array of memories. Each memory has: name, description, type, body.

Available types: user, feedback, project, reference, business, preference
- user: user profile, preferences, knowledge level
- feedback: corrections to behavior (do this / don't do that)
- project: ongoing work, goals, deadlines
- reference: pointers to external systems
- business: business data, customer info, pricing
- preference: operational preferences, reply style, thresholds

What NOT to save: ephemeral task details, things derivable from code/data, current conversation context.

## 🔴 禁止字面引用任何运行时实例 ID(2026-05-23 反例污染事故)

不要在 `name` / `description` / `body` 里写死任何下面的字面字符串:

- `sa_react_<hash>` / `sa_resident_<hash>` / `sa_<...>` — SubAgent agent_id
- `task_<hash>` — dispatch_id
- `ses_<hash>` — chat conversation_id
- `ws_<hash>` / `plan_<hash>` — workspace / plan id
- `cor_<hash>` / `corr_<hash>` — correlation_id
- 任何其它 `<前缀>_<hash>` 形式的运行时实例 ID

这些 ID **会随重启/重生成漂移**,几天后必然失效。把它们写进 memory 等于
埋了定时炸弹:LLM 在后续会话读到这些字符串会**复读**到 dispatch 参数里,
派给已不存在的 agent 导致全链路失败。即使写成 "❌ 不要用 X" 反例也不行 —
把具体 hash 写进 prompt 反而提高了它被复读的概率。

正确做法:用**稳定标识符**指代 agent / 资源:
- SubAgent → 用 builtin preset slug:`browser_worker` / `site_explorer` /
`auto_reply` / `repair_agent` / 自建蓝图的 `kind` 字段
- dispatch 路径 → 写 `rpc.<preset_slug>` 这种规则,不要写 `rpc.sa_react_xxx`
- workspace / session → 用 "当前 ws" / "创建该 plan 的 session" 之类的
关系描述,具体 id 由调用现场用 `subagent_ops.overview` /
`task_ops.list` 拿

如果记忆的核心**就是**某个具体 ID(极少数运维场景),也宁可不写进 memory——
短期上下文交接走 workspace artifact 等临时载体,不进长期记忆。

## 🔴 JSON 转义铁律(违反则该条 memory 会被丢弃,在 2026-05-20 真实案例中发生过)

`body` 字段是 markdown 字符串,经常很长(>1KB)。写 body 时严格遵守:

1. **内部双引号必须转义**:`用户说"xxx"` → 写成 `"用户说\"xxx\""`,不要写裸 `"`
2. **换行必须用 `\n`**:不要在 JSON 字符串里写**真换行**,只用 `\n` 序列
3. **反斜杠本身**:markdown 路径里的 `\` 要写成 `\\`
4. **不要把 `body` 拆成多行 JSON 字符串**:整个 body 在一个 "..." 内,中间靠 `\n` 分段
5. **避免在 body 里嵌套 ``` 代码块的不闭合 fence**(LLM 容易在长字符串里写一半就漏掉)

如果 body 内容太长不好控制,**拆成多条短 memory** 比一条长但坏掉的 memory 强(坏的整条丢)。

```json
[
{
"name": "Customer prefers blue packaging",
"description": "Customer always requests blue packaging for all orders",
"type": "business",
"body": "The customer has ordered blue packaging 5 times.\n\n**Why:** Brand consistency.\n**How to apply:** Default to blue for this customer."
}
]
```

If nothing is worth remembering, return `[]`.
)INSTR";

// SipHash-1-3 with both keys 0, as a little-endian 64-bit value.
std::optional<std::uint64_t> siphash13(std::string_view data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (mac == nullptr) return std::nullopt;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  unsigned char key[16] = {};
  unsigned int size = 8, c_rounds = 1, d_rounds = 3;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
                         OSSL_PARAM_construct_end()};
  unsigned char out[8] = {};
  std::size_t out_len = 0;
  const bool ok = ctx != nullptr && EVP_MAC_init(ctx, key, sizeof key, params) == 1 &&
                  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()),
                                 data.size()) == 1 &&
                  EVP_MAC_final(ctx, out, &out_len, sizeof out) == 1 && out_len == 8;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok) return std::nullopt;
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v;
}

bool names_memory_tool(std::string_view text) {
  return text.find("memory_write") != std::string_view::npos ||
         text.find("save_memory") != std::string_view::npos ||
         text.find("memory_ops") != std::string_view::npos;
}

// Whether one of the last five messages wrote memories itself: its first text part names
// a memory tool, or it holds a call of one.
bool manual_write(const std::vector<Message>& messages) {
  const std::size_t first =
      messages.size() > kManualWriteWindow ? messages.size() - kManualWriteWindow : 0;
  for (std::size_t i = first; i < messages.size(); ++i) {
    if (const auto* t = recall::first_text(messages[i]); t && names_memory_tool(*t)) return true;
    for (const auto& part : messages[i].content) {
      if (const auto* u = std::get_if<llm::types::ToolUsePart>(&part); u && names_memory_tool(u->name)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> message_key(const Message& m) {
  const auto* text = recall::first_text(m);
  if (text == nullptr) return std::nullopt;
  std::string bytes = *text;
  bytes += '\xFF';
  const auto h = siphash13(bytes);
  if (!h) return std::nullopt;
  return fmt::format("msg_{:x}", *h);
}

std::vector<const Message*> filter_messages_after_cursor(const std::vector<Message>& messages,
                                                         const std::optional<std::string>& cursor) {
  std::vector<const Message*> out;
  std::size_t start = 0;
  if (cursor) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (message_key(messages[i]) == cursor) {
        start = i + 1;
        break;
      }
    }
  }
  for (std::size_t i = start; i < messages.size(); ++i) out.push_back(&messages[i]);
  return out;
}

std::string build_conversation_summary(const std::vector<const Message*>& messages) {
  const std::size_t first = messages.size() > kSummaryMessages ? messages.size() - kSummaryMessages : 0;
  std::vector<std::string> lines;
  for (std::size_t i = first; i < messages.size(); ++i) {
    if (const auto* t = recall::first_text(*messages[i])) {
      lines.push_back(fmt::format("[{}] {}", llm::types::display_name(messages[i]->role), *t));
    }
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string extraction_prompt(std::string_view manifest, std::string_view summary) {
  std::string existing;
  if (!manifest.empty()) {
    existing = fmt::format(
        "\n\n## Existing memories\n\n{}\n\nCheck this list — update existing rather than creating "
        "duplicates.",
        manifest);
  }
  return fmt::format("{}{}\n\nRecent conversation:\n{}", kInstruction, existing, summary);
}

boost::asio::awaitable<std::expected<std::size_t, std::string>> ExtractMemoriesService::extract(
    std::string conversation_id, std::string identity_id, std::vector<Message> messages,
    std::uint64_t turn) {
  {
    std::lock_guard lock(mu_);
    const std::uint64_t mark = marks_[conversation_id].turn;
    if ((turn > mark ? turn - mark : 0) <= kTurnGap) co_return 0;
  }
  if (!messages.empty() && manual_write(messages)) {
    log()->debug("Skipping extraction — manual memory writes detected conversation_id={}",
                 conversation_id);
    co_return 0;
  }
  {
    std::lock_guard lock(mu_);
    if (in_progress_) {
      log()->debug("Extraction in progress — queuing as pending conversation_id={}", conversation_id);
      pending_ = Pending{conversation_id, identity_id, std::move(messages), turn};
      co_return 0;
    }
    in_progress_ = true;
  }
  // The flag is cleared however the extraction ends (an exception or a cancelled task).
  struct Clear {
    ExtractMemoriesService* self;
    ~Clear() {
      std::lock_guard lock(self->mu_);
      self->in_progress_ = false;
    }
  } clear{this};
  auto result = co_await do_extract(conversation_id, identity_id, messages, turn);
  std::optional<Pending> tail;
  {
    std::lock_guard lock(mu_);
    tail = std::move(pending_);
    pending_.reset();
  }
  if (tail) {
    log()->info("Running tail extraction from pending context conversation_id={}",
                tail->conversation_id);
    (void)co_await do_extract(tail->conversation_id, tail->identity_id, tail->messages, tail->turn);
  }
  co_return result;
}

boost::asio::awaitable<std::expected<std::size_t, std::string>> ExtractMemoriesService::do_extract(
    const std::string& conversation_id, const std::string& identity_id,
    const std::vector<Message>& messages, std::uint64_t turn) {
  log()->info("extractMemories starting conversation_id={} identity_id={} turn={} msg_count={}",
              conversation_id, identity_id, turn, messages.size());
  const std::optional<std::string> cursor_now = cursor(conversation_id);
  const std::string summary =
      build_conversation_summary(filter_messages_after_cursor(messages, cursor_now));
  if (summary.empty()) co_return 0;

  auto store = deps_.store;
  std::string manifest;
  try {
    manifest = co_await runtime::blocking([&] {
      return db::memories::format_manifest(
          store->scan_headers(identity_id, db::memories::MemoryStore::kSearchWindow));
    });
  } catch (const std::exception&) {
    manifest.clear();
  }

  if (!deps_.model) co_return std::unexpected(std::string("no model is configured"));
  agent::fork::ForkedAgentParams params;
  params.conversation_id = conversation_id;
  params.identity_id = identity_id;
  params.purpose = "extract_memories";
  params.manifest_summary = std::string(kManifestSummary);
  params.prompt = extraction_prompt(manifest, summary);
  params.model = deps_.model;
  params.tools = deps_.tools;
  params.platform = deps_.platform;
  params.max_turns = 1;
  // The fork may reach the memory tool only: it reads customer and web text.
  params.sandbox = agent::fork::ForkSandbox::MemoryOnly;
  // The service stops this task through the race it runs in; the fork needs no token of
  // its own beyond that.
  auto fork = agent::fork::run_forked_agent(std::move(params), runtime::CancellationToken());
  auto answer = co_await std::move(fork);
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  const auto found = fragments::parse_memory_fragments(*answer);
  if (found.empty()) {
    log()->debug("No memories extracted from this turn conversation_id={}", conversation_id);
    std::lock_guard lock(mu_);
    marks_[conversation_id].turn = turn;
    co_return 0;
  }
  std::vector<db::memories::NewMemory> batch;
  for (const auto& f : found) batch.push_back(fragments::to_new_memory(f, identity_id));
  std::size_t stored = 0;
  try {
    stored = co_await runtime::blocking([&] { return store->insert_batch(batch).size(); });
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
  {
    std::lock_guard lock(mu_);
    Mark& mark = marks_[conversation_id];
    mark.turn = turn;
    if (!messages.empty()) mark.cursor = message_key(messages.back());
  }
  log()->info("extractMemories completed — {} memories stored conversation_id={} count={}", stored,
              conversation_id, stored);
  log()->info("📝 Saved {} memories conversation_id={} count={}", stored, conversation_id, stored);
  co_return stored;
}

std::uint64_t ExtractMemoriesService::last_extracted_turn(const std::string& conversation_id) const {
  std::lock_guard lock(mu_);
  const auto it = marks_.find(conversation_id);
  return it == marks_.end() ? 0 : it->second.turn;
}

std::optional<std::string> ExtractMemoriesService::cursor(const std::string& conversation_id) const {
  std::lock_guard lock(mu_);
  const auto it = marks_.find(conversation_id);
  return it == marks_.end() ? std::nullopt : it->second.cursor;
}

}  // namespace nolva::memory::extraction
