#pragma once

// The file routes that move attachment content to and from the platform's object
// storage: upload, refreshing a download link, and a preview proxy.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "api/router.hpp"

namespace nolva::platform::http {
class PlatformHttpClient;
}

namespace nolva::api::files {

// What these routes use of the platform client. Failures are thrown as AppError.
class PlatformFiles {
 public:
  virtual ~PlatformFiles() = default;
  virtual boost::asio::awaitable<boost::json::value> post(std::string path,
                                                          boost::json::value body) = 0;
  virtual boost::asio::awaitable<boost::json::value> get(std::string path) = 0;
  // A PUT to a presigned storage URL, without the bearer token, behind the address guard.
  virtual boost::asio::awaitable<void> put_external(std::string url, std::string bytes,
                                                    std::string content_type) = 0;
  // A platform path (with the token) or an outside http(s) URL (guarded, without it).
  virtual boost::asio::awaitable<std::string> get_raw(std::string path_or_url) = 0;
};

// The platform client behind PlatformFiles.
std::shared_ptr<PlatformFiles> platform_files_over(
    std::shared_ptr<const platform::http::PlatformHttpClient> client);

// Where the app plugs the platform in; until then these routes answer that the
// platform is unavailable. Thread-safe.
class PlatformFilesSlot {
 public:
  void set(std::shared_ptr<PlatformFiles> files) {
    std::lock_guard lock(mu_);
    files_ = std::move(files);
  }
  std::shared_ptr<PlatformFiles> get() const {
    std::lock_guard lock(mu_);
    return files_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<PlatformFiles> files_;
};
PlatformFilesSlot& platform_files_slot();

// Adds /upload-attachment, /refresh-url and /preview to the file router.
void add_platform_routes(Router& router);

}  // namespace nolva::api::files
