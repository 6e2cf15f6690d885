#include "memory/prefetch.hpp"

#include <array>

#include "memory/recall.hpp"
#include "memory/unicode.hpp"

namespace nolva::memory::prefetch {

namespace {

constexpr std::array<std::string_view, 20> kPunctuation = {
    "!", "?", ".", ",", ";", ":", "\uFF01", "\uFF1F", "\u3002", "\uFF0C",
    "\uFF1B", "\uFF1A", "~", "\uFF5E", "\u00B7", "\u2022", "\u2026", "\"", "'", "`"};

constexpr std::array<std::string_view, 65> kIdlePhrases = {
    "你好", "您好", "在吗", "在么", "在不", "在", "谢谢", "感谢", "多谢", "辛苦了", "辛苦",
    "再见", "拜拜", "回头见", "晚安", "早安", "嗯", "好", "好的", "对", "是", "是的", "行",
    "可以", "好啊", "好吧", "知道", "知道了", "明白", "明白了", "懂了", "什么", "啊", "哦",
    "哦哦", "嗯嗯", "哈", "哈哈", "hi", "hello", "hey", "yo", "sup", "thanks", "thank you",
    "thx", "thank u", "ty", "bye", "goodbye", "good night", "good morning", "ok", "okay", "k",
    "kk", "yes", "yep", "yeah", "yup", "no", "nope", "nah", "right", "sure"};

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

bool is_idle_message(std::string_view text) {
  std::string rest(unicode::trim(text));
  for (std::string_view p : kPunctuation) {
    for (auto at = rest.find(p); at != std::string::npos; at = rest.find(p, at)) rest.erase(at, p.size());
  }
  const std::string word = unicode::to_lower(unicode::trim(rest));
  if (word.empty()) return true;
  if (chars(word) <= 3 && word.find_first_of("0123456789") == std::string::npos) return true;
  for (std::string_view phrase : kIdlePhrases) {
    if (word == phrase) return true;
  }
  return false;
}

boost::asio::awaitable<std::optional<agent::hooks::RecalledMemories>> turn_zero_recall(
    std::shared_ptr<db::memories::MemoryStore> store,
    std::shared_ptr<agent::runner::TurnModel> model, std::string identity_id,
    std::string question, std::vector<std::string> surfaced) {
  if (!store || unicode::trim(question).empty() || is_idle_message(question)) co_return std::nullopt;
  recall::SurfacedIds skip(surfaced.begin(), surfaced.end());
  auto work = recall::find_relevant_memories(std::move(store), std::move(model),
                                             std::move(identity_id), std::move(question),
                                             std::move(skip));
  auto result = co_await std::move(work);
  const std::string block = result.format_for_prompt();
  if (block.empty()) co_return std::nullopt;
  co_return agent::hooks::RecalledMemories{block, std::move(result.surfaced_ids)};
}

}  // namespace nolva::memory::prefetch
