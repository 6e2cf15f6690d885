#include "secrets/credential_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/logging.hpp"
#include "testing/temp_dir.hpp"
#include "util/fs.hpp"

namespace nolva::secrets {
namespace {

namespace fs = std::filesystem;
using nolva::testing::ScopedEnv;
using nolva::testing::TempDir;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Files in `dir` whose names start with "credentials.json.corrupt-".
std::vector<fs::path> set_aside_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("credentials.json.corrupt-")) {
      out.push_back(e.path());
    }
  }
  return out;
}

// Every store keeps the same promises; the file store must also keep them across
// instances, that is on disk.
TEST(CredentialStores, SetGetRemoveRoundTrip) {
  TempDir tmp;
  std::vector<std::pair<std::string, std::shared_ptr<CredentialStore>>> stores = {
      {"memory", memory_credential_store()}, {"file", file_credential_store(tmp.path())}};
  for (const auto& [name, store] : stores) {
    SCOPED_TRACE(name);
    EXPECT_EQ(store->get("model:a"), std::nullopt);
    store->set("model:a", "sk-first");
    store->set("gateway:1", "gw \"quoted\" \\ ünïcode");
    store->set("model:a", "sk-second");
    EXPECT_EQ(store->get("model:a"), "sk-second");
    EXPECT_EQ(store->get("gateway:1"), "gw \"quoted\" \\ ünïcode");
    store->remove("gateway:1");
    store->remove("never-stored");
    EXPECT_EQ(store->get("gateway:1"), std::nullopt);
  }
  const auto reopened = file_credential_store(tmp.path());
  EXPECT_EQ(reopened->get("model:a"), "sk-second");
  EXPECT_EQ(reopened->get("gateway:1"), std::nullopt);
}

TEST(FileCredentialStore, FileIsPrivateJson) {
  TempDir tmp;
  const auto dir = tmp / "data";  // created on demand
  const auto old_umask = ::umask(0);
  file_credential_store(dir)->set("browser_bridge_token", "tok_123");
  ::umask(old_umask);
  const auto path = dir / std::string(kCredentialFile);
  EXPECT_EQ(mode_of(path), 0600u);
  const auto json = boost::json::parse(util::read_file(path));
  EXPECT_EQ(json, (boost::json::object{{"browser_bridge_token", "tok_123"}}));
}

TEST(FileCredentialStore, NarrowsAFileOthersCouldReadAndLogsIt) {
  TempDir tmp;
  const auto path = tmp / std::string(kCredentialFile);
  util::write_file_atomic(path, R"({"jwt_token":"secret-value"})", 0664);
  logging::LogCapture capture;

  EXPECT_EQ(file_credential_store(tmp.path())->get("jwt_token"), "secret-value");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_TRUE(capture.contains("restricted to 0600"));
  for (const auto& r : capture.records())
    EXPECT_EQ(r.message.find("secret-value"), std::string::npos);
}

TEST(FileCredentialStore, ConcurrentWritersKeepEveryEntry) {
  TempDir tmp;
  // Two stores on one folder stand in for two parts of the program (or two processes)
  // that each opened the file.
  const std::vector<std::shared_ptr<CredentialStore>> stores = {file_credential_store(tmp.path()),
                                                                file_credential_store(tmp.path())};
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        stores[t % 2]->set(fmt::format("acct:{}:{}", t, i), fmt::format("secret-{}-{}", t, i));
      }
    });
  }
  for (auto& th : threads) th.join();

  const auto reader = file_credential_store(tmp.path());
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(reader->get(fmt::format("acct:{}:{}", t, i)), fmt::format("secret-{}-{}", t, i));
    }
  }
}

TEST(FileCredentialStore, SetsACorruptFileAsideAndStartsEmpty) {
  for (const std::string content :
       {"{\"model:a\": \"sk-1\"", "[\"sk-1\"]", R"({"model:a": 42})", ""}) {
    SCOPED_TRACE(content);
    TempDir tmp;
    const auto path = tmp / std::string(kCredentialFile);
    util::write_file_atomic(path, content, 0600);
    logging::LogCapture capture;
    const auto store = file_credential_store(tmp.path());

    EXPECT_EQ(store->get("model:a"), std::nullopt);
    const auto aside = set_aside_files(tmp.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(util::read_file(aside[0]), content);  // kept for the user, byte for byte
    EXPECT_TRUE(capture.contains("is corrupt"));
    EXPECT_TRUE(capture.contains(aside[0].filename().string()));

    store->set("model:b", "sk-2");
    EXPECT_EQ(boost::json::parse(util::read_file(path)),
              (boost::json::object{{"model:b", "sk-2"}}));
  }
}

TEST(FileCredentialStore, RefusesASymbolicLink) {
  TempDir tmp;
  util::write_file_atomic(tmp / "elsewhere.json", R"({"jwt_token":"t"})", 0600);
  fs::create_symlink(tmp / "elsewhere.json", tmp / std::string(kCredentialFile));
  const auto store = file_credential_store(tmp.path());
  EXPECT_THROW(store->get("jwt_token"), CredentialError);
  EXPECT_THROW(store->set("jwt_token", "u"), CredentialError);
  EXPECT_EQ(util::read_file(tmp / "elsewhere.json"), R"({"jwt_token":"t"})");
}

TEST(CredentialStoreSelection, FallsBackToTheFileWithoutAUsableSessionBus) {
  // Unset, empty, and an address nothing listens on.
  for (const char* bus : {static_cast<const char*>(nullptr), "", "unix:path=/nonexistent/bus"}) {
    SCOPED_TRACE(bus ? bus : "unset");
    TempDir tmp;
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus);
    EXPECT_EQ(secret_service_store(std::chrono::seconds(10)), nullptr);
    const auto store = open_credential_store(tmp.path());
    store->set("jwt_token", "t");
    EXPECT_TRUE(fs::exists(tmp / std::string(kCredentialFile)));
    EXPECT_EQ(file_credential_store(tmp.path())->get("jwt_token"), "t");
  }
}

bool on_path(const char* program) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", program).c_str()) == 0;
}

// A private session bus in a temporary home, torn down with the object (a keyring
// daemon on it leaves when the bus goes away).
class PrivateBus {
 public:
  // `config`: a dbus-daemon configuration file, or empty for the standard session bus.
  PrivateBus(const fs::path& home, const fs::path& config = {})
      : home_("HOME", home.c_str()),
        data_("XDG_DATA_HOME", (home / "data").c_str()),
        runtime_("XDG_RUNTIME_DIR", nullptr) {
    const auto bus_args = config.empty() ? std::string("--session")
                                         : fmt::format("--config-file={}", config.string());
    FILE* out = ::popen(
        fmt::format("dbus-daemon {} --fork --print-address=1 --print-pid=1", bus_args).c_str(),
        "r");
    if (out == nullptr) return;
    char line[512];
    std::string address, pid;
    if (std::fgets(line, sizeof line, out)) address = trim_newline(line);
    if (std::fgets(line, sizeof line, out)) pid = trim_newline(line);
    ::pclose(out);
    if (address.empty() || pid.empty()) return;
    bus_pid_ = std::stoi(pid);
    bus_.emplace("DBUS_SESSION_BUS_ADDRESS", address.c_str());
  }
  ~PrivateBus() {
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
  }
  bool up() const { return bus_.has_value(); }

  // Starts a keyring daemon with an unlocked default collection and waits until it owns
  // its bus name: a call in between would have the bus start a second daemon whose
  // collection is locked.
  bool start_keyring() {
    if (std::system("printf pw | gnome-keyring-daemon --unlock --components=secrets "
                    ">/dev/null 2>&1") != 0) {
      return false;
    }
    return nolva::testing::wait_until([] {
      return std::system(
                 "dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                 "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "
                 "string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'") == 0;
    });
  }

 private:
  static std::string trim_newline(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  ScopedEnv home_, data_, runtime_;
  std::optional<ScopedEnv> bus_;
  pid_t bus_pid_ = 0;
};

// GLib keeps its first session-bus connection for the life of the process, so each
// test talks to its own bus from a forked child (set up before GLib is first used).
void in_child(const std::function<void()>& body) {
  EXPECT_EXIT(
      {
        body();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SecretServiceStoreDeathTest, KeepsEntriesInAKeyring) {
  if (!on_path("dbus-daemon") || !on_path("gnome-keyring-daemon")) {
    GTEST_SKIP() << "no dbus-daemon or gnome-keyring-daemon";
  }
  TempDir tmp;
  PrivateBus bus(tmp.path());
  ASSERT_TRUE(bus.up());
  ASSERT_TRUE(bus.start_keyring());
  in_child([&] {
    const auto store = open_credential_store(tmp / "data");
    store->set("model:a", "sk-in-keyring");
    const auto other = secret_service_store();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->get("model:a"), "sk-in-keyring");
    EXPECT_EQ(other->get("model:b"), std::nullopt);
    other->set("model:a", "sk-replaced");
    EXPECT_EQ(store->get("model:a"), "sk-replaced");
    store->remove("model:a");
    store->remove("model:a");
    EXPECT_EQ(other->get("model:a"), std::nullopt);
  });
  EXPECT_FALSE(fs::exists(tmp / "data" / std::string(kCredentialFile)));  // not the file store
}

TEST(SecretServiceStoreDeathTest, GivesUpOnAKeyringThatNeverAnswers) {
  if (!on_path("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
  TempDir tmp;
  // The bus "starts" a keyring that never takes its name, and would wait a minute for it.
  fs::create_directories(tmp / "services");
  util::write_file_atomic(tmp / "services" / "org.freedesktop.secrets.service",
                          "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sleep 10\n");
  util::write_file_atomic(
      tmp / "bus.conf",
      fmt::format(
          R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={}</listen>
  <servicedir>{}</servicedir>
  <limit name="service_start_timeout">60000</limit>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
          tmp.path().string(), (tmp / "services").string()));
  PrivateBus bus(tmp.path(), tmp / "bus.conf");
  ASSERT_TRUE(bus.up());
  in_child([] {
    logging::LogCapture capture;
    EXPECT_EQ(secret_service_store(std::chrono::milliseconds(300)), nullptr);
    EXPECT_TRUE(capture.contains("did not finish within 300 ms"));
  });
}

TEST(DefaultCredentialStore, IsMemoryUntilSetAndResetByNull) {
  const auto initial = default_credential_store();
  ASSERT_NE(initial, nullptr);
  EXPECT_EQ(default_credential_store(), initial);

  TempDir tmp;
  const auto file = file_credential_store(tmp.path());
  set_default_credential_store(file);
  EXPECT_EQ(default_credential_store(), file);

  set_default_credential_store(nullptr);
  const auto fresh = default_credential_store();
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, file);
  EXPECT_EQ(fresh->get("anything"), std::nullopt);
}

}  // namespace
}  // namespace nolva::secrets
