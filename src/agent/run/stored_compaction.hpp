#pragma once

// Stored-conversation compaction: a background worker per mounted account that has a
// model summarise old ranges of stored conversations and records each summary as a
// "summary" row, marking the range compacted.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/run/model.hpp"
#include "db/conversations.hpp"
#include "db/pool.hpp"
#include "runtime/cancellation.hpp"

namespace nolva::agent::compaction {

inline constexpr std::chrono::seconds kPassInterval{300};
inline constexpr std::int64_t kConversationsPerPass = 100;
inline constexpr std::int64_t kMinRange = 10;
inline constexpr std::int64_t kMaxRange = 200;

struct CompactionPlan {
  std::string conversation_id;
  std::vector<db::conversations::MessageRecord> messages;  // kind "message", seq ascending
  std::int64_t from_seq = 0;
  std::int64_t to_seq = 0;
};

class Summarizer {
 public:
  virtual ~Summarizer() = default;
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> summarize(
      const CompactionPlan& plan) = 0;
};

// Summarises through the model (role Chat, thinking off).
class LlmSummarizer : public Summarizer {
 public:
  explicit LlmSummarizer(std::shared_ptr<runner::TurnModel> model) : model_(std::move(model)) {}
  boost::asio::awaitable<std::expected<std::string, std::string>> summarize(
      const CompactionPlan& plan) override;

 private:
  std::shared_ptr<runner::TurnModel> model_;
};

// "[role] content\n" per row ("?" for a row without a role).
std::string transcript_of(const CompactionPlan& plan);

// The work for one conversation, if its configuration and size call for it; errors
// name the failing read. Blocking (SQLite).
std::expected<std::optional<CompactionPlan>, std::string> prepare_compaction(
    const db::DbPool& pool, const db::conversations::ConversationRecord& conversation);

// The summary row's seq. Blocking (SQLite).
std::expected<std::int64_t, std::string> finalize_compaction(const db::DbPool& pool,
                                                             const CompactionPlan& plan,
                                                             const std::string& summary);

class CompactionService {
 public:
  CompactionService(db::DbPool pool, std::shared_ptr<Summarizer> summarizer)
      : pool_(std::move(pool)), summarizer_(std::move(summarizer)) {}
  static CompactionService new_with_llm(db::DbPool pool, std::shared_ptr<runner::TurnModel> model);

  // A pass every 300 s (the first one 300 s after the start) until `token` is cancelled.
  boost::asio::awaitable<void> run_periodic(runtime::CancellationToken token);
  // One pass; the number of conversations compacted. Database work runs on the
  // blocking pool.
  boost::asio::awaitable<std::size_t> tick();
  boost::asio::awaitable<std::expected<void, std::string>> compact_one(const CompactionPlan& plan);

 private:
  boost::asio::awaitable<void> periodic_loop(runtime::CancellationToken token);

  db::DbPool pool_;
  std::shared_ptr<Summarizer> summarizer_;
};

}  // namespace nolva::agent::compaction
