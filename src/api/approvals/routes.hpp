#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/router.hpp"
#include "db/sqlite.hpp"

namespace nolva::api::approvals {

// The approval cards of the signed-in account, mounted under /api/approvals: list,
// count, read, answer and cancel requests, and read or set the approval mode.
Router routes();

// The owner of every approval request: the signed-in account's id. Throws the 401
// AppError "Not authenticated" or "No account".
std::string require_identity(const ApiState& state);

// Whether an answer text approves (the blueprint workflows' judgement): refusing words
// win over approving ones, and the English words must match whole.
bool is_approved_response(std::string_view text);

// Stores the approval as a standing grant of `scope_text` for what its side row names.
// Nothing when done or when there is nothing to grant; else the reason it was not
// stored. Blocking.
std::optional<std::string> remember_approval(db::Connection& conn, std::string_view approval_id,
                                             std::string_view identity,
                                             std::string_view scope_text);

// The text that tells the asking conversation's main agent of the answer.
std::string reply_text(std::string_view approval_id, std::string_view title,
                       std::string_view response);

boost::asio::awaitable<Reply> list_approvals(Call& call);
boost::asio::awaitable<Reply> count_approvals(Call& call);
boost::asio::awaitable<Reply> count_by_conversation(Call& call);
boost::asio::awaitable<Reply> get_approval(Call& call);
boost::asio::awaitable<Reply> cancel_approval(Call& call);
boost::asio::awaitable<Reply> respond_approval(Call& call);
boost::asio::awaitable<Reply> get_approval_mode(Call& call);
boost::asio::awaitable<Reply> put_approval_mode(Call& call);

// What the handlers share.
namespace detail {
// The request's query pairs of `names`, each at most once (400 when repeated).
std::expected<std::vector<std::optional<std::string>>, Reply> read_query(
    const Call& call, std::initializer_list<std::string_view> names);
AppError not_found(std::string_view id);
AppError not_pending();
}  // namespace detail

}  // namespace nolva::api::approvals
