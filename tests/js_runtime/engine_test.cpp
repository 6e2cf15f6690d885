#include "nolva-js-runtime/engine.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nolva::js {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1u << 20;

struct Case {
  const char* source;
  const char* expected;
};

void expect_values(Engine& engine, std::span<const Case> cases) {
  for (const auto& c : cases) {
    const auto result = engine.run_script(c.source);
    ASSERT_TRUE(result.has_value()) << c.source << ": " << result.error().message;
    EXPECT_EQ(*result, c.expected) << c.source;
  }
}

TEST(Engine, ReturnsTheCompletionValueAsJson) {
  const Case cases[] = {
      {"1 + 2", "3"},
      {"'a' + 'b'", R"("ab")"},
      {"({a: [1, 'x', null], b: {c: true}})", R"({"a":[1,"x",null],"b":{"c":true}})"},
      {"undefined", "null"},
      {"'\\u00e9\\u4e2d'", "\"\u00e9\u4e2d\""},
      {"({toJSON() { return 'custom'; }})", R"("custom")"},
      {"Promise.resolve(5)", "5"},
      {"(async () => { await null; return [7]; })()", "[7]"},
      {"let x = 2; x * 21", "42"},
  };
  Engine engine(64 * kMiB);
  expect_values(engine, cases);
}

TEST(Engine, ReportsErrorsWithTheScriptsOwnText) {
  struct ErrorCase {
    const char* source;
    ErrorKind kind;
    const char* message;  // Exact text, or its start when it ends with "…".
  };
  const ErrorCase cases[] = {
      {"throw new Error('boom')", ErrorKind::Exception, "Error: boom"},
      {"throw 'plain text'", ErrorKind::Exception, "plain text"},
      {"null.x", ErrorKind::Exception, "TypeError: …"},
      {"1 +", ErrorKind::Exception, "SyntaxError: …"},
      {"Promise.reject(new RangeError('later'))", ErrorKind::Exception, "RangeError: later"},
      {"(async () => { throw new Error('inside'); })()", ErrorKind::Exception, "Error: inside"},
      {"const o = {}; o.self = o; o", ErrorKind::Exception, "TypeError: Converting circular…"},
      {"10n", ErrorKind::Exception, "TypeError: …"},
      {"(function f() {})", ErrorKind::NoResult, "the script's value has no JSON form"},
      {"new Promise(() => {})", ErrorKind::NoResult, "the script's promise never settled"},
  };
  Engine engine(64 * kMiB);
  for (const auto& c : cases) {
    const auto result = engine.run_script(c.source);
    ASSERT_FALSE(result.has_value()) << c.source << " gave " << *result;
    EXPECT_EQ(result.error().kind, c.kind) << c.source;
    std::string_view want = c.message;
    if (want.ends_with("…")) {
      want.remove_suffix(std::string_view("…").size());
      EXPECT_TRUE(result.error().message.starts_with(want))
          << c.source << ": " << result.error().message;
    } else {
      EXPECT_EQ(result.error().message, want) << c.source;
    }
  }
}

TEST(Engine, NothingOfOneRunIsSeenByTheNext) {
  Engine engine(64 * kMiB);
  ASSERT_TRUE(engine
                  .run_script("globalThis.leak = 1; let kept = 2; Promise.resolve().then("
                              "() => { globalThis.late = 3; }); throw new Error('x')")
                  .error()
                  .message.starts_with("Error"));
  EXPECT_EQ(engine.run_script("[typeof leak, typeof kept, typeof late]").value(),
            R"(["undefined","undefined","undefined"])");
  // Redeclaring a top-level binding is no error in a fresh context.
  EXPECT_EQ(engine.run_script("let kept = 5; kept").value(), "5");
}

TEST(Engine, TimeLimitStopsEndlessScriptsAndTheEngineGoesOn) {
  const char* loops[] = {
      "while (true) {}",
      // Termination cannot be caught.
      "for (;;) { try { while (true) {} } catch (e) {} }",
      // Endless microtasks are stopped too.
      "(async () => { for (;;) await 0; })()",
      // The error's text form is produced within the limit as well.
      "throw {toString() { for (;;) {} }}",
  };
  Engine engine(64 * kMiB);
  for (const char* source : loops) {
    const auto result = engine.run_script(source, 100ms);
    ASSERT_FALSE(result.has_value()) << source;
    EXPECT_EQ(result.error().kind, ErrorKind::Timeout) << source;
    EXPECT_EQ(result.error().message, "JS 执行超时(>100ms),已中断") << source;
    EXPECT_EQ(engine.run_script("1 + 1").value(), "2") << "after " << source;
  }
}

// A limit that runs out just as a script finishes must never stop the next script.
TEST(Engine, LateTerminationNeverReachesTheNextRun) {
  // Turning a long string into JSON text happens outside script code, after the
  // script itself has finished: a limit passing then is the late case, and the
  // value is discarded.
  const char* racers[] = {
      "'x'.repeat(8 << 20)",
      "const end = Date.now() + 1; while (Date.now() < end) {} 1",
  };
  Engine engine(256 * kMiB);
  for (const char* source : racers) {
    for (int i = 0; i < 20; ++i) {
      const auto racing = engine.run_script(source, 1ms);
      if (!racing) {
        ASSERT_EQ(racing.error().kind, ErrorKind::Timeout);
        ASSERT_TRUE(racing.error().message == "JS 执行超时(临界,>1ms),已中断" ||
                    racing.error().message == "JS 执行超时(>1ms),已中断")
            << racing.error().message;
      }
      const auto next = engine.run_script("40 + 2");
      ASSERT_TRUE(next.has_value()) << source << ", run " << i << ": " << next.error().message;
      ASSERT_EQ(*next, "42");
    }
  }
}

TEST(Engine, HeapLimitStopsAllocationWithoutEndingTheProcess) {
  const char* bombs[] = {
      "const a = []; for (;;) a.push({i: a.length, s: 'x' + a.length});",
      "const m = new Map(); for (let i = 0;; ++i) m.set(i, [i, i + 1, i + 2]);",
      "let s = []; for (;;) s = [s, new Array(1000).fill(1.5)];",
  };
  Engine engine(64 * kMiB);
  for (const char* source : bombs) {
    // Twice each: the limit and its callback are back in place after the first stop.
    for (int round = 0; round < 2; ++round) {
      const auto result = engine.run_script(source, 60s);
      ASSERT_FALSE(result.has_value()) << source;
      EXPECT_EQ(result.error().kind, ErrorKind::HeapLimit) << source;
      EXPECT_TRUE(result.error().message.starts_with("JS 内存超限(V8 堆逼近 64MB 上限)"))
          << result.error().message;
    }
    // What the stopped run held is gone: a sizeable allocation fits again.
    EXPECT_EQ(
        engine.run_script("const a = []; for (let i = 0; i < 200000; ++i) a.push({i}); a.length")
            .value(),
        "200000");
  }
}

TEST(Engine, ArrayBuffersCountAgainstTheLimit) {
  Engine engine(64 * kMiB);
  const auto too_big = engine.run_script("new ArrayBuffer(128 * 1024 * 1024).byteLength");
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().kind, ErrorKind::Exception);
  EXPECT_TRUE(too_big.error().message.starts_with("RangeError")) << too_big.error().message;
  // Dropped buffers are collected to make room, within a run and across runs.
  EXPECT_EQ(
      engine.run_script("for (let i = 0; i < 20; ++i) new ArrayBuffer(16 << 20); 'ok'").value(),
      R"("ok")");
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(engine.run_script("new Uint8Array(16 << 20).length").value(), "16777216");
  }
}

TEST(Engine, RejectsAHeapLimitBelowTheMinimum) {
  EXPECT_THROW(Engine(Engine::kMinHeapLimit - 1), std::invalid_argument);
}

TEST(Engine, IsolatesRunInParallelAndATimeoutStaysInItsOwn) {
  constexpr int kThreads = 4;
  std::latch start(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Engine engine(32 * kMiB);
      start.arrive_and_wait();
      if (t == 0) {
        const auto stopped = engine.run_script("while (true) {}", 300ms);
        if (stopped || stopped.error().kind != ErrorKind::Timeout) failures[t] = "no timeout";
      }
      for (int i = 0; i < 50; ++i) {
        const auto source =
            "let s = 0; for (let i = 0; i < 100000; ++i) s += i % 7; s * " + std::to_string(t + 1);
        const auto result = engine.run_script(source);
        const auto want = std::to_string(299995 * (t + 1));
        if (!result || *result != want) {
          failures[t] = result ? *result : result.error().message;
          return;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST(Engine, MovesBetweenThreads) {
  Engine engine(32 * kMiB);
  ASSERT_EQ(engine.run_script("'main'").value(), R"("main")");
  std::string other;
  std::thread([&] { other = engine.run_script("'other'").value(); }).join();
  EXPECT_EQ(other, R"("other")");
  // Deep recursion is caught at the stack limit of whichever thread runs the script.
  EXPECT_TRUE(engine.run_script("(function f() { return f(); })()")
                  .error()
                  .message.starts_with("RangeError: Maximum call stack size exceeded"));
}

TEST(Engine, IntlFormatsWithFullLocaleData) {
  const Case cases[] = {
      {"new Intl.DateTimeFormat('en-US', {timeZone: 'UTC', dateStyle: 'long'}).format(0)",
       R"("January 1, 1970")"},
      {"new Intl.DateTimeFormat('de-DE', {timeZone: 'UTC'}).format(0)", R"("1.1.1970")"},
      {"new Intl.DateTimeFormat('zh-CN', {timeZone: 'Asia/Shanghai', dateStyle: 'full'}).format(0)",
       R"("1970年1月1日星期四")"},
      {"new Intl.NumberFormat('de-DE').format(1234567.891)", R"("1.234.567,891")"},
      {"(12.5).toLocaleString('en-US', {style: 'currency', currency: 'EUR'})", R"("€12.50")"},
      {"['b', 'a', 'C'].sort(new Intl.Collator('en').compare)", R"(["a","b","C"])"},
  };
  Engine engine(32 * kMiB);
  expect_values(engine, cases);
}

}  // namespace
}  // namespace nolva::js
