#pragma once

// The process-wide routing of call records to the writer of their account. Each mount
// installs its account's writer; a record goes to the writer of the account it was
// made for and to no other, so a call that closes during an account switch never lands
// in the new account's database.

#include <memory>
#include <string>
#include <string_view>

#include "observability/writer.hpp"

namespace nolva::observability::sink {

enum class Sent { Accepted, NoSink, Closed, Full };

// Registers `writer` for its account and makes that account the current one. Logs
// "agent_call_log sink installed" when no writer was current, "agent_call_log sink
// replaced (account re-mount)" otherwise. The registry keeps no writer alive.
void install(const std::shared_ptr<CallLogWriter>& writer);

// The account of the writer installed last ("" before the first install).
std::string current_account();

// Hands a record to the writer of `account_id` ("" means the current account).
// Never waits. NoSink when no writer was ever installed for it; Closed when its writer
// has stopped or is gone.
Sent send(std::string_view account_id, AgentCallRecord record);

// Starts the writer of `account_id` over its business pool and installs it. `token`
// is a child of the account's token: cancelling the account stops the writer after it
// wrote what it holds. The caller keeps the writer (the mounted account does).
std::shared_ptr<CallLogWriter> spawn_agent_call_log_sink(std::string account_id,
                                                         db::DbPool business,
                                                         const runtime::CancellationToken& token,
                                                         WriterOptions options = {});

// Forgets every writer (process shutdown, tests).
void clear();

}  // namespace nolva::observability::sink
