// The application binary with its ingest queue: a job queued in the account's rag.db is
// claimed by the running application, parsed and chunked from the account's vault, and
// its progress reaches /ws stage by stage; a job whose process is killed mid-run is
// claimed again after a restart and finishes.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <csignal>
#include <fstream>

#include "db/pool.hpp"
#include "net/http_client.hpp"
#include "net/websocket.hpp"
#include "process.hpp"
#include "rag/jobs/store.hpp"
#include "runtime/runtime.hpp"
#include "runtime/support.hpp"
#include "testing/temp_dir.hpp"
#include "testing/ws_json.hpp"
#include "util/time.hpp"

namespace nolva::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using Socket = std::shared_ptr<net::WebSocket>;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AppIngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "platform");
    fs::create_directories(dir_ / "app");
    platform_.emplace(std::vector<std::string>{NOLVA_FAKE_PLATFORM_BIN}, dir_ / "platform");
    ASSERT_TRUE(wait_until([&] {
      const auto out = platform_->out();
      const auto at = out.find("listening on ");
      if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
      platform_url_ = out.substr(at + 13, out.find('\n', at) - at - 13);
      return true;
    })) << platform_->err();
    start_app();
  }
  void TearDown() override {
    if (!app_) return;
    app_->signal(SIGTERM);
    EXPECT_TRUE(app_->wait(std::chrono::seconds(60)).has_value());
  }

  void start_app() {
    std::error_code ec;
    fs::remove(dir_ / "api.json", ec);
    ScopedEnv data("NOLVAAI_DATA_DIR", (dir_ / "data").c_str());
    ScopedEnv info("NOLVAAI_API_INFO_FILE", (dir_ / "api.json").c_str());
    ScopedEnv api("NOLVAAI_PLATFORM_API_BASE", platform_url_.c_str());
    ScopedEnv gateway("NOLVAAI_PLATFORM_GATEWAY_BASE", platform_url_.c_str());
    ScopedEnv xdg_data("XDG_DATA_HOME", (dir_ / "xdg-data").c_str());
    ScopedEnv xdg_cache("XDG_CACHE_HOME", (dir_ / "xdg-cache").c_str());
    ScopedEnv xdg_config("XDG_CONFIG_HOME", (dir_ / "xdg-config").c_str());
    app_.emplace(std::vector<std::string>{NOLVA_AGENT_BIN}, dir_ / "app");
    ASSERT_TRUE(
        wait_until([&] { return fs::exists(dir_ / "api.json"); }, std::chrono::seconds(120)))
        << app_->out() << app_->err();
    ASSERT_TRUE(wait_until([&] {
      try {
        const auto v = bj::parse(read_file(dir_ / "api.json"));
        port_ = std::to_string(v.at("port").as_int64());
        token_ = v.at("token").as_string();
        return true;
      } catch (const std::exception&) {
        return false;
      }
    }));
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return runtime::testing::run(runtime::global().executor(), std::move(a));
  }
  Socket connect() {
    return run(net::ws_connect("ws://127.0.0.1:" + port_ + "/ws?token=" + token_));
  }
  bj::value next(const Socket& s) {
    return ws_next_json([this](auto a) { return run(std::move(a)); }, s);
  }

  // The signed-out account's folder, where the application keeps rag.db and the vault.
  fs::path account_dir() const { return dir_ / "data" / "accounts" / "_init"; }
  rag::jobs::JobStore store() const {
    return rag::jobs::JobStore(
        db::DbPool::open((account_dir() / "rag.db").string(), db::PoolScope::Rag));
  }
  // Queues a job for a file of the vault, as the knowledge base does on upload.
  void queue_job(const std::string& id, const std::string& rel) {
    rag::jobs::IngestJob j;
    j.id = id;
    j.source_type = "file";
    j.source_path = rel;
    j.display_path = fs::path(rel).filename().string();
    j.batch_id = "batch-" + id;
    j.max_attempts = 3;
    j.created_at = util::now_ms();
    store().insert(j);
  }
  net::HttpResponse call(const std::string& method, const std::string& path) {
    net::HttpRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + port_ + path;
    r.headers.emplace_back("x-nolva-token", token_);
    r.timeout = std::chrono::seconds(60);
    return net::perform(r);
  }
  bool job_reaches(const std::string& id, rag::jobs::IngestJobStatus status) {
    return wait_until(
        [&] {
          const auto j = store().get(id);
          return j && j->status == status;
        },
        std::chrono::seconds(120));
  }

  // The frames of the ingest messages of one job until its final report.
  std::vector<bj::value> job_frames(const Socket& s, const std::string& id) {
    std::vector<bj::value> out;
    while (true) {
      auto f = next(s);
      if (f.is_null()) {
        ADD_FAILURE() << "no final report for " << id;
        return out;
      }
      const auto type = f.at("type").as_string();
      if (!type.starts_with("Rag")) continue;
      const auto* payload = f.at("payload").if_object();
      if (type.starts_with("RagJob") && payload->at("job_id") != bj::value(id)) continue;
      out.push_back(f);
      if (type == "RagBatchDone") return out;
    }
  }

  TempDir dir_;
  std::optional<Child> platform_, app_;
  std::string port_, token_, platform_url_;
};

TEST_F(AppIngestTest, QueuedJobReportsStagesInOrderAndSurvivesAKillMidRun) {
  const auto vault = account_dir() / "rag_vault";
  fs::create_directories(vault / "aa");
  std::ofstream(vault / "aa" / "notes.md")
      << "# Notes\n\nFirst paragraph.\n\n| k | v |\n|---|---|\n| a | 1 |\n";
  auto socket = connect();
  queue_job("job-small", "aa/notes.md");

  const auto frames = job_frames(socket, "job-small");
  std::vector<std::string> seen;
  for (const auto& f : frames) {
    const std::string type(f.at("type").as_string());
    seen.push_back(type == "RagJobProgress" ? std::string(f.at("payload").at("stage").as_string())
                                            : type);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"parsing", "chunking", "RagJobDone", "RagBatchDone"}));
  const auto& done = frames.at(frames.size() - 2).at("payload");
  EXPECT_EQ(done.at("status"), "completed");
  const auto stored = store().get("job-small").value();
  EXPECT_EQ(stored.status, rag::jobs::IngestJobStatus::kCompleted);
  EXPECT_GE(stored.result->at("chunk_count").to_number<std::int64_t>(), 1);

  // A large document keeps the worker busy long enough to kill the process mid-run.
  {
    std::ofstream big(vault / "aa" / "big.md");
    for (int i = 0; i < 400000; ++i)
      big << "## Section " << i << "\n\nLine of text number " << i
          << " with some words to chunk and count.\n\n";
  }
  queue_job("job-big", "aa/big.md");
  ASSERT_TRUE(wait_until([&] {
    const auto j = store().get("job-big");
    return j && j->status == rag::jobs::IngestJobStatus::kRunning;
  })) << app_->err();
  app_->signal(SIGKILL);
  ASSERT_TRUE(app_->wait(std::chrono::seconds(30)).has_value());
  app_.reset();
  const auto killed = store().get("job-big").value();
  ASSERT_EQ(killed.status, rag::jobs::IngestJobStatus::kRunning)
      << "the job finished before the kill; the document is too small for this machine";

  start_app();
  ASSERT_TRUE(wait_until(
      [&] {
        const auto j = store().get("job-big");
        return j && j->status == rag::jobs::IngestJobStatus::kCompleted;
      },
      std::chrono::seconds(240)))
      << app_->err();
  EXPECT_EQ(store().get("job-big")->attempts, 2u);
}

// The job-control routes: a running job is cancelled (a finished one is not), a failed
// job runs again once its file is there, and a job that is not running is deleted.
TEST_F(AppIngestTest, JobsAreCancelledRetriedAndDeletedThroughTheApi) {
  using rag::jobs::IngestJobStatus;
  const auto vault = account_dir() / "rag_vault";
  fs::create_directories(vault / "aa");
  {
    std::ofstream big(vault / "aa" / "big.md");
    for (int i = 0; i < 400000; ++i)
      big << "## Section " << i << "\n\nLine of text number " << i << " with words.\n\n";
  }
  queue_job("job-long", "aa/big.md");
  ASSERT_TRUE(job_reaches("job-long", IngestJobStatus::kRunning)) << app_->err();
  auto r = call("POST", "/api/rag/cancel/job-long");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"cancelled":true})");
  ASSERT_TRUE(job_reaches("job-long", IngestJobStatus::kCancelled)) << app_->err();
  EXPECT_EQ(call("POST", "/api/rag/cancel/job-long").status, 409);
  EXPECT_EQ(call("POST", "/api/rag/cancel/job-none").status, 404);

  // The file is missing at first: the job fails, and runs again once it is there.
  {
    rag::jobs::IngestJob j;
    j.id = "job-late";
    j.source_type = "file";
    j.source_path = "aa/late.md";
    j.display_path = "late.md";
    j.max_attempts = 1;
    j.created_at = util::now_ms();
    store().insert(j);
  }
  ASSERT_TRUE(job_reaches("job-late", IngestJobStatus::kFailed)) << app_->err();
  std::ofstream(vault / "aa" / "late.md") << "# Late\n\nHere now.\n";
  r = call("POST", "/api/rag/jobs/job-late/retry");
  EXPECT_EQ(r.body, R"({"reset":true})");
  ASSERT_TRUE(job_reaches("job-late", IngestJobStatus::kCompleted)) << app_->err();

  r = call("DELETE", "/api/rag/jobs/job-long");
  EXPECT_EQ(r.body, R"({"deleted":true})");
  EXPECT_FALSE(store().get("job-long"));
}

}  // namespace
}  // namespace nolva::testing
