#include "nolva-js-runtime/engine.hpp"

#include <fmt/core.h>
#include <v8-array-buffer.h>
#include <v8-context.h>
#include <v8-exception.h>
#include <v8-isolate.h>
#include <v8-json.h>
#include <v8-locker.h>
#include <v8-microtask-queue.h>
#include <v8-primitive.h>
#include <v8-promise.h>
#include <v8-script.h>

#include <atomic>
#include <climits>
#include <limits>
#include <stdexcept>

#include "nolva-js-runtime/capped_allocator.hpp"
#include "nolva-js-runtime/platform.hpp"
#include "nolva-js-runtime/watchdog.hpp"

namespace nolva::js {
namespace {

// The heap starts small and grows on demand up to the limit.
constexpr std::size_t kInitialHeap = 4u << 20;

// ToString of any value, as the script would see it; never throws into the caller.
std::string text_of(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  v8::String::Utf8Value text(isolate, value);
  if (*text == nullptr) return "a value without a text form";
  return std::string(*text, text.length());
}

ScriptError exception(v8::Isolate* isolate, const v8::TryCatch& caught) {
  if (caught.HasTerminated() || caught.Exception().IsEmpty()) {
    return {"the script was terminated", ErrorKind::Exception};
  }
  return {text_of(isolate, caught.Exception()), ErrorKind::Exception};
}

}  // namespace

struct Engine::Impl {
  explicit Impl(std::size_t limit);
  ~Impl();

  static std::size_t near_heap_limit(void* data, std::size_t current, std::size_t initial);
  // Compiles and runs `source` in a fresh context; the isolate is locked and entered.
  ScriptResult evaluate(std::string_view source);

  const std::size_t heap_limit;
  // Outlives the isolate: buffers are freed during Dispose().
  const std::unique_ptr<v8::ArrayBuffer::Allocator> allocator;
  v8::Isolate* isolate = nullptr;
  // Set by the near-heap-limit callback during a run, read and cleared when it ends.
  std::atomic<bool> heap_exhausted{false};
  std::unique_ptr<Watchdog> watchdog;
};

Engine::Impl::Impl(std::size_t limit) : heap_limit(limit), allocator(make_capped_allocator(limit)) {
  initialize_platform();
  v8::Isolate::CreateParams params;
  params.array_buffer_allocator = allocator.get();
  params.constraints.ConfigureDefaultsFromHeapSize(kInitialHeap, limit);
  isolate = v8::Isolate::New(params);
  {
    v8::Locker locker(isolate);
    // Microtasks run only where a run drains them, inside its time limit.
    isolate->SetMicrotasksPolicy(v8::MicrotasksPolicy::kExplicit);
    isolate->AddNearHeapLimitCallback(&Impl::near_heap_limit, this);
  }
  try {
    // TerminateExecution is the one isolate call that is safe from another thread.
    watchdog = std::make_unique<Watchdog>([this] { isolate->TerminateExecution(); });
  } catch (...) {
    isolate->Dispose();
    throw;
  }
}

Engine::Impl::~Impl() {
  watchdog.reset();  // No termination may race the disposal.
  isolate->Dispose();
}

std::size_t Engine::Impl::near_heap_limit(void* data, std::size_t current, std::size_t) {
  auto* self = static_cast<Impl*>(data);
  self->heap_exhausted.store(true);
  self->isolate->TerminateExecution();
  // Returning the current limit would make V8 abort the process. The termination
  // takes effect at the script's next interrupt check, so the extra room is only
  // used briefly; run_script() puts the original limit back afterwards.
  return current > std::numeric_limits<std::size_t>::max() / 2
             ? std::numeric_limits<std::size_t>::max()
             : current * 2;
}

ScriptResult Engine::Impl::evaluate(std::string_view source) {
  v8::HandleScope handles(isolate);
  v8::TryCatch caught(isolate);
  const v8::Local<v8::Context> context = v8::Context::New(isolate);
  if (context.IsEmpty()) return std::unexpected(exception(isolate, caught));
  v8::Context::Scope in_context(context);

  v8::Local<v8::String> code;
  if (source.size() > static_cast<std::size_t>(INT_MAX) ||
      !v8::String::NewFromUtf8(isolate, source.data(), v8::NewStringType::kNormal,
                               static_cast<int>(source.size()))
           .ToLocal(&code)) {
    return std::unexpected(ScriptError{"the script is too long", ErrorKind::Exception});
  }
  v8::ScriptOrigin origin(isolate, v8::String::NewFromUtf8Literal(isolate, "script"));
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> value;
  if (!v8::Script::Compile(context, code, &origin).ToLocal(&script) ||
      !script->Run(context).ToLocal(&value)) {
    return std::unexpected(exception(isolate, caught));
  }

  isolate->PerformMicrotaskCheckpoint();
  if (caught.HasTerminated()) return std::unexpected(exception(isolate, caught));
  if (value->IsPromise()) {
    const auto promise = value.As<v8::Promise>();
    switch (promise->State()) {
      case v8::Promise::kPending:
        // Nothing outside the script can resolve it: there is no event loop.
        return std::unexpected(
            ScriptError{"the script's promise never settled", ErrorKind::NoResult});
      case v8::Promise::kRejected:
        return std::unexpected(
            ScriptError{text_of(isolate, promise->Result()), ErrorKind::Exception});
      case v8::Promise::kFulfilled:
        value = promise->Result();
        break;
    }
  }
  if (value->IsUndefined()) return "null";

  v8::Local<v8::String> json;
  if (!v8::JSON::Stringify(context, value).ToLocal(&json)) {
    return std::unexpected(exception(isolate, caught));
  }
  std::string text = text_of(isolate, json);
  // JSON.stringify yields undefined for functions and symbols, which V8 hands back
  // as the text "undefined"; no JSON text is spelt that way.
  if (text == "undefined") {
    return std::unexpected(ScriptError{"the script's value has no JSON form", ErrorKind::NoResult});
  }
  return text;
}

Engine::Engine(std::size_t heap_limit_bytes) {
  if (heap_limit_bytes < kMinHeapLimit) {
    throw std::invalid_argument(fmt::format("JS heap limit of {} bytes is below the minimum of {}",
                                            heap_limit_bytes, kMinHeapLimit));
  }
  impl_ = std::make_unique<Impl>(heap_limit_bytes);
}

Engine::~Engine() = default;

std::size_t Engine::heap_limit_bytes() const { return impl_->heap_limit; }

ScriptResult Engine::run_script(std::string_view source, std::chrono::milliseconds time_limit) {
  Impl& s = *impl_;
  v8::Isolate* isolate = s.isolate;
  v8::Locker locker(isolate);
  v8::Isolate::Scope entered(isolate);

  s.heap_exhausted.store(false);
  const uint64_t token = s.watchdog->arm(time_limit);
  ScriptResult outcome = s.evaluate(source);
  {
    // Microtasks left by a failed run would otherwise execute inside the next one.
    v8::HandleScope handles(isolate);
    isolate->PerformMicrotaskCheckpoint();
  }
  const bool timed_out = s.watchdog->disarm(token);
  const bool heap_exhausted = s.heap_exhausted.exchange(false);
  // A termination requested after the script finished would still be pending and
  // stop the next run. None can be requested any more (the run is disarmed), so
  // clearing here leaves the isolate clean.
  isolate->CancelTerminateExecution();

  if (heap_exhausted) {
    // Collect what the stopped run left, then bring the limit back down from the
    // headroom the callback granted, re-registering the callback with it.
    isolate->LowMemoryNotification();
    isolate->RemoveNearHeapLimitCallback(&Impl::near_heap_limit, s.heap_limit);
    isolate->AddNearHeapLimitCallback(&Impl::near_heap_limit, &s);
    return std::unexpected(ScriptError{
        fmt::format("JS 内存超限(V8 堆逼近 {}MB 上限),已中断本次 run。编排脚本是胶水层不该攒大对象 "
                    "—— 大数据走 effect 落库/落文件,循环里别无界 push",
                    s.heap_limit >> 20),
        ErrorKind::HeapLimit});
  }
  if (timed_out) {
    // Stopped after it had already produced its value: the value is discarded all the same.
    const char* format = outcome ? "JS 执行超时(临界,>{}ms),已中断" : "JS 执行超时(>{}ms),已中断";
    return std::unexpected(
        ScriptError{fmt::format(fmt::runtime(format), time_limit.count()), ErrorKind::Timeout});
  }
  return outcome;
}

}  // namespace nolva::js
