#pragma once

// `feedback_ops`: the agent files experience reports about this system (tool errors,
// awkward interfaces, missing capabilities) with the vendor's platform, and lists the
// fixed categories and severities. Nothing is stored locally; every submit item makes
// exactly one submission through the FeedbackSubmitter.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <memory>
#include <optional>
#include <string>

#include "agent/tools/tool.hpp"
#include "util/json_record.hpp"

namespace nolva::agent::tools::meta {

// Posts one report body to the platform's "/feedback" endpoint for the run's account,
// holding the platform client's shared lock for the duration of the call. Returns the
// reply body; throws with the client's error text on a refusal (non-2xx), an unreachable
// platform or a reply that is not JSON.
class FeedbackSubmitter {
 public:
  virtual ~FeedbackSubmitter() = default;
  virtual boost::asio::awaitable<boost::json::value> post_feedback(boost::json::object body,
                                                                   const AgentContext& ctx) = 0;
};

// Used until the platform client is wired in: every submission fails with a text saying
// that feedback cannot be sent from this build yet.
class UnwiredFeedbackSubmitter : public FeedbackSubmitter {
 public:
  boost::asio::awaitable<boost::json::value> post_feedback(boost::json::object body,
                                                           const AgentContext& ctx) override;
};

// Posts through the platform client the run's context carries; a run without one fails
// with "not authenticated".
class PlatformFeedbackSubmitter : public FeedbackSubmitter {
 public:
  boost::asio::awaitable<boost::json::value> post_feedback(boost::json::object body,
                                                           const AgentContext& ctx) override;
};

struct FeedbackItem {
  enum class Op : std::uint8_t { Submit, ListCategories };
  Op op = Op::ListCategories;
  std::string category;
  std::string content;
  std::optional<std::string> title;
  std::optional<std::string> severity;
  std::optional<boost::json::value> context;
};

inline constexpr std::string_view kFeedbackAppVersion = "0.2.2";

class FeedbackOpsTool : public Tool {
 public:
  explicit FeedbackOpsTool(
      std::shared_ptr<FeedbackSubmitter> submitter = std::make_shared<UnwiredFeedbackSubmitter>())
      : submitter_(std::move(submitter)) {}

  std::string name() const override { return "feedback_ops"; }
  std::string display_name() const override { return "反馈上报"; }
  std::string description() const override;
  ToolPermission permission() const override { return ToolPermission::Write; }
  boost::json::value parameters_schema() const override;
  // Unreadable arguments throw ToolArgsError "bad params: {reader message}".
  boost::asio::awaitable<ToolResult> execute(boost::json::value args,
                                             const AgentContext& ctx) override;

 private:
  boost::asio::awaitable<boost::json::object> submit(const FeedbackItem& item,
                                                     const AgentContext& ctx);

  std::shared_ptr<FeedbackSubmitter> submitter_;
};

}  // namespace nolva::agent::tools::meta

namespace nolva::util::json {
template <>
struct Codec<agent::tools::meta::FeedbackItem> {
  static std::string expecting() { return "a feedback item"; }
  static void read(const bj::value& v, agent::tools::meta::FeedbackItem& out, Reader& r);
};
}  // namespace nolva::util::json
