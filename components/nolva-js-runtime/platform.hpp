#pragma once

namespace nolva::js {

// Brings up V8 for the whole process: ICU, the platform (its worker threads serve
// every isolate's background GC and compilation) and the engine itself. Safe to
// call from any thread, any number of times; the first call does the work and the
// others wait for it. V8 cannot be started again once torn down, so it never is:
// the platform lives until the process exits.
void initialize_platform();

}  // namespace nolva::js
