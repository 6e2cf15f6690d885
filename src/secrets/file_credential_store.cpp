#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#include "secrets/credential_store.hpp"
#include "util/json.hpp"
#include "log/logging.hpp"
#include "util/fs.hpp"
#include "util/time.hpp"

namespace nolva::secrets {

namespace {

namespace fs = std::filesystem;

constexpr const char* kLockName = ".credentials.json.lock";

auto log() { return logging::get("auth::credential_store"); }

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Closes a descriptor on every path out of a scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

using Entries = std::map<std::string, std::string, std::less<>>;

class FileCredentialStore final : public CredentialStore {
 public:
  explicit FileCredentialStore(fs::path dir)
      : dir_(std::move(dir)), path_(dir_ / kCredentialFile), lock_path_(dir_ / kLockName) {}

  std::optional<std::string> get(std::string_view account) override {
    auto guard = lock();
    const auto entries = read();
    const auto it = entries.find(account);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }

  void set(std::string_view account, std::string_view secret) override {
    auto guard = lock();
    auto entries = read();
    entries.insert_or_assign(std::string(account), std::string(secret));
    write(entries);
  }

  void remove(std::string_view account) override {
    auto guard = lock();
    auto entries = read();
    const auto it = entries.find(account);
    if (it == entries.end()) return;
    entries.erase(it);
    write(entries);
  }

 private:
  // Threads of this process take the mutex; the flock on a sidecar file keeps other
  // stores on the same folder (and other processes) out of a read-modify-write. The
  // sidecar is locked rather than the file itself because every write replaces the file.
  struct Guard {
    std::unique_lock<std::mutex> in_process;
    Fd file;
  };

  Guard lock() {
    Guard g{std::unique_lock(mu_), {}};
    std::error_code ec;
    fs::create_directories(dir_, ec);
    g.file.fd = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (g.file.fd < 0) {
      throw CredentialError("cannot open " + lock_path_.string() + ": " + errno_text(errno));
    }
    while (::flock(g.file.fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        throw CredentialError("cannot lock " + lock_path_.string() + ": " + errno_text(errno));
      }
    }
    return g;
  }

  Entries read() {
    Fd f{::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (f.fd < 0) {
      if (errno == ENOENT) return {};
      if (errno == ELOOP) {
        throw CredentialError(path_.string() + " is a symbolic link; refusing to use it");
      }
      throw CredentialError("cannot open " + path_.string() + ": " + errno_text(errno));
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) {
      throw CredentialError("cannot inspect " + path_.string() + ": " + errno_text(errno));
    }
    if (!S_ISREG(st.st_mode)) {
      throw CredentialError(path_.string() + " is not a regular file; refusing to use it");
    }
    if (st.st_uid != ::geteuid()) {
      throw CredentialError(path_.string() + " belongs to another user; refusing to use it");
    }
    if ((st.st_mode & 077) != 0) {
      // Others may have read the secrets already; nothing can undo that, but they should
      // not go on doing so. The entries stay in use: refusing them would lose them.
      if (::fchmod(f.fd, 0600) != 0) {
        throw CredentialError("cannot restrict " + path_.string() + ": " + errno_text(errno));
      }
      log()->warn("credential file {} was open to other users (mode {:o}); restricted to 0600",
                  path_.string(), st.st_mode & 0777);
    }
    // Read through the descriptor already checked, not by name again.
    std::string text;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw CredentialError("cannot read " + path_.string() + ": " + errno_text(errno));
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    std::string problem;
    if (auto entries = parse(text, problem)) return std::move(*entries);
    set_aside(problem);
    return {};
  }

  // The entries of `text`, or nullopt with `problem` saying why (without any content).
  static std::optional<Entries> parse(const std::string& text, std::string& problem) {
    boost::system::error_code ec;
    const auto value = boost::json::parse(text, ec);
    if (ec) {
      problem = "not JSON: " + ec.message();
      return std::nullopt;
    }
    if (!value.is_object()) {
      problem = "not a JSON object";
      return std::nullopt;
    }
    Entries entries;
    for (const auto& [key, secret] : value.get_object()) {
      if (!secret.is_string()) {
        problem = "the entry \"" + std::string(key) + "\" is not a string";
        return std::nullopt;
      }
      entries.emplace(std::string(key), std::string(secret.get_string()));
    }
    return entries;
  }

  // Keeps a file that does not parse for the user to recover by hand; the store then
  // starts empty rather than failing every call.
  void set_aside(const std::string& problem) {
    auto aside = path_;
    aside += ".corrupt-" + std::to_string(util::now_ms());
    if (::rename(path_.c_str(), aside.c_str()) != 0) {
      throw CredentialError("credential file " + path_.string() + " is corrupt (" + problem +
                            ") and cannot be moved aside: " + errno_text(errno));
    }
    log()->error("credential file {} is corrupt ({}); moved aside to {}, starting empty",
                 path_.string(), problem, aside.string());
  }

  void write(const Entries& entries) {
    boost::json::object obj;
    for (const auto& [account, secret] : entries) obj.emplace(account, secret);
    try {
      util::write_file_atomic(path_, util::json::dump(obj), 0600);
    } catch (const std::system_error& e) {
      throw CredentialError(std::string("cannot write credential file: ") + e.what());
    }
  }

  const fs::path dir_;
  const fs::path path_;
  const fs::path lock_path_;
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<CredentialStore> file_credential_store(const fs::path& data_dir) {
  return std::make_shared<FileCredentialStore>(data_dir);
}

}  // namespace nolva::secrets
