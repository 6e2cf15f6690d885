#pragma once

// The description of this device sent with a sign-in, so that the platform can bind the
// session and the account's node to the installation.

#include <boost/json/object.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nolva::business::nolvaai::auth {

inline constexpr std::string_view kAppVersion = "0.2.2";

struct DeviceFingerprint {
  std::string machine_code;
  std::string device_type;
  std::optional<std::string> mac_address;
  std::optional<std::string> os_name;
  std::optional<std::string> os_version;
  std::optional<std::string> cpu_arch;
  std::optional<std::string> hostname;
  std::optional<std::string> app_version;
  std::optional<std::string> user_agent;
  std::optional<boost::json::object> extras;

  // Absent fields are left out.
  boost::json::object to_json() const;
};

// Where compute() looks; the defaults are the system's files.
struct FingerprintSources {
  std::vector<std::filesystem::path> machine_id_files = {"/var/lib/dbus/machine-id",
                                                         "/etc/machine-id"};
  std::filesystem::path machine_info_file = "/etc/machine-info";
  std::filesystem::path os_release_file = "/etc/os-release";
};

// Computes the fingerprint afresh; never fails.
DeviceFingerprint compute(const FingerprintSources& sources = {});

// The process's fingerprint: computed once (the first caller computes, concurrent callers
// wait), then copied.
DeviceFingerprint current();

// "0A:1B:2C:3D:4E:5F".
std::string format_mac(const unsigned char* bytes, std::size_t n);

}  // namespace nolva::business::nolvaai::auth
