#include "nolva-js-runtime/platform.hpp"

#include <libplatform/libplatform.h>
#include <v8-initialization.h>

#include <memory>
#include <mutex>
#include <stdexcept>

namespace nolva::js {
namespace {

// Background threads shared by all isolates. A few are enough for concurrent
// marking and off-thread compilation; V8's default (one per core) would park dozens
// of idle threads in a process that runs at most a handful of isolates.
constexpr int kPlatformThreads = 4;

}  // namespace

void initialize_platform() {
  static std::once_flag once;
  std::call_once(once, [] {
    // This V8 uses the system ICU, whose data is linked in (libicudata): there is
    // no data file to locate, and the call only confirms ICU is usable.
    if (!v8::V8::InitializeICU()) throw std::runtime_error("V8 could not initialise ICU");
    // Intentionally leaked: isolates on other threads may outlive static destructors.
    static v8::Platform* const platform =
        v8::platform::NewDefaultPlatform(kPlatformThreads).release();
    v8::V8::InitializePlatform(platform);
    // The inline Initialize() checks that these headers were compiled with the same
    // pointer-compression and sandbox settings as the library; a mismatch is fatal.
    if (!v8::V8::Initialize()) throw std::runtime_error("V8 failed to initialise");
  });
}

}  // namespace nolva::js
