#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "secrets/credential_store.hpp"
#include "log/logging.hpp"

namespace nolva::secrets {

namespace {

constexpr const char* kProbeAccount = "__nolvaai_probe__";

auto log() { return logging::get("auth::credential_store"); }

const SecretSchema* schema() {
  // Items are matched by their attributes alone, so entries filed under the same
  // service and account by another client are found too.
  static const SecretSchema s = {
      "com.nolvaai.agent.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &s;
}

// Owns a GError and turns it into a CredentialError.
struct Error {
  GError* e = nullptr;
  ~Error() {
    if (e) g_error_free(e);
  }
  [[noreturn]] void raise(std::string_view what, std::chrono::milliseconds bound) const {
    if (e && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      throw CredentialError(
          fmt::format("Secret Service: {} did not finish within {} ms", what, bound.count()));
    }
    throw CredentialError(
        fmt::format("Secret Service: {} failed: {}", what, e ? e->message : "unknown error"));
  }
};

// Runs `call` with a cancellable that is cancelled once `bound` has passed. libsecret's
// synchronous calls spin a private main context, so no GLib timer can reach them; a
// plain thread does, and GDBus gives up the pending call as soon as it is cancelled.
template <class F>
auto with_deadline(std::chrono::milliseconds bound, F&& call) {
  GCancellable* cancellable = g_cancellable_new();
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::thread timer([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, bound, [&] { return finished; })) g_cancellable_cancel(cancellable);
  });
  struct Done {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& finished;
    std::thread& timer;
    GCancellable* cancellable;
    ~Done() {
      {
        std::lock_guard lock(mu);
        finished = true;
      }
      cv.notify_one();
      timer.join();
      g_object_unref(cancellable);
    }
  } done{mu, cv, finished, timer, cancellable};
  return call(cancellable);
}

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds bound) : bound_(bound) {}

  std::optional<std::string> get(std::string_view account) override {
    const std::string name(account);
    std::lock_guard lock(mu_);
    Error err;
    gchar* secret = with_deadline(bound_, [&](GCancellable* c) {
      return secret_password_lookup_sync(schema(), c, &err.e, "service", kCredentialService.data(),
                                         "account", name.c_str(), nullptr);
    });
    if (err.e) err.raise("reading \"" + name + "\"", bound_);
    if (secret == nullptr) return std::nullopt;
    std::string out(secret);
    secret_password_free(secret);  // wipes the copy libsecret held
    return out;
  }

  void set(std::string_view account, std::string_view secret) override {
    const std::string name(account);
    const std::string value(secret);
    const std::string label = "NolvaAI Agent: " + name;
    std::lock_guard lock(mu_);
    Error err;
    const gboolean ok = with_deadline(bound_, [&](GCancellable* c) {
      return secret_password_store_sync(
          schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), c, &err.e, "service",
          kCredentialService.data(), "account", name.c_str(), nullptr);
    });
    if (!ok) err.raise("storing \"" + name + "\"", bound_);
  }

  void remove(std::string_view account) override {
    const std::string name(account);
    std::lock_guard lock(mu_);
    Error err;
    // False without an error only means there was nothing to delete.
    with_deadline(bound_, [&](GCancellable* c) {
      return secret_password_clear_sync(schema(), c, &err.e, "service", kCredentialService.data(),
                                        "account", name.c_str(), nullptr);
    });
    if (err.e) err.raise("deleting \"" + name + "\"", bound_);
  }

 private:
  const std::chrono::milliseconds bound_;
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<CredentialStore> secret_service_store(std::chrono::milliseconds probe_bound,
                                                      std::chrono::milliseconds call_bound) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || *bus == '\0') {
    log()->info("no session bus; the Secret Service is not used");
    return nullptr;
  }
  // A keyring that only answers look-ups (no default collection, a prompt nobody will
  // see) would fail every later save, so the probe writes, reads back and deletes.
  try {
    SecretServiceStore probe(probe_bound);
    probe.set(kProbeAccount, "probe");
    const bool read_back = probe.get(kProbeAccount) == "probe";
    probe.remove(kProbeAccount);
    if (!read_back) {
      log()->warn("the Secret Service did not return a stored entry; it is not used");
      return nullptr;
    }
  } catch (const CredentialError& e) {
    log()->info("the Secret Service is not usable: {}", e.what());
    return nullptr;
  }
  return std::make_shared<SecretServiceStore>(call_bound);
}

}  // namespace nolva::secrets
