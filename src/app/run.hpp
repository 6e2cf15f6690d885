#pragma once

namespace nolva::app {

// The process: logs the start line, builds the shell from its context, opens the
// main window and runs the event loop on the calling (main) thread. Returns only
// for a start-up failure (101: the shell context failed; 1: the shell could not be
// built) or the shell's own exit during a restart; every other exit ends the
// process inside force_exit.
int run(int argc, char** argv);

// The exit path's account step: takes the mounted account down and waits (at most
// 2 s) until every call-record writer has written what it holds. False at the bound.
bool stop_accounts_for_exit();

}  // namespace nolva::app
