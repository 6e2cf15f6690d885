#include "business/nolvaai/auth/fingerprint.hpp"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>

#include "log/logging.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace nolva::business::nolvaai::auth {

namespace {

constexpr std::string_view kLogTarget = "business::nolvaai::auth::fingerprint";

std::optional<std::string> read_text(const std::filesystem::path& path, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = fmt::format("{}: cannot be opened", path.string());
    return std::nullopt;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    error = fmt::format("{}: cannot be read", path.string());
    return std::nullopt;
  }
  return ss.str();
}

// The value of `key` in a KEY=value file (os-release, machine-info), quotes removed.
std::optional<std::string> key_value(const std::filesystem::path& path, std::string_view key) {
  std::string ignored;
  const auto text = read_text(path, ignored);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos || util::trim(line.substr(0, eq)) != key) continue;
    std::string value = std::string(util::trim(std::string_view(line).substr(eq + 1)));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return std::nullopt;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::optional<std::string> first_mac() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> mac;
  for (ifaddrs* p = list; p != nullptr && !mac; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
    if (ll->sll_halen != 6) continue;
    if (std::all_of(ll->sll_addr, ll->sll_addr + 6, [](unsigned char c) { return c == 0; })) {
      continue;
    }
    mac = format_mac(ll->sll_addr, 6);
  }
  freeifaddrs(list);
  return mac;
}

std::string user_name() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && *found->pw_name != '\0') {
    return found->pw_name;
  }
  return "unknown";
}

}  // namespace

std::string format_mac(const unsigned char* bytes, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ':';
    out += fmt::format("{:02X}", bytes[i]);
  }
  return out;
}

boost::json::object DeviceFingerprint::to_json() const {
  boost::json::object o;
  o["machine_code"] = machine_code;
  o["device_type"] = device_type;
  auto put = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v) o[key] = *v;
  };
  put("mac_address", mac_address);
  put("os_name", os_name);
  put("os_version", os_version);
  put("cpu_arch", cpu_arch);
  put("hostname", hostname);
  put("app_version", app_version);
  put("user_agent", user_agent);
  if (extras) o["extras"] = *extras;
  return o;
}

DeviceFingerprint compute(const FingerprintSources& sources) {
  DeviceFingerprint fp;
  std::string error;
  std::optional<std::string> machine_id;
  for (const auto& path : sources.machine_id_files) {
    if (auto text = read_text(path, error)) {
      machine_id = util::trim(*text);
      break;
    }
  }
  if (machine_id) {
    fp.machine_code = "desktop:" + *machine_id;
  } else {
    logging::get(kLogTarget)
        ->warn("machine identifier unavailable; using a random UUID for machine_code error={}",
               error);
    std::string id = util::uuid_v4();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    fp.machine_code = "desktop:fallback:" + id;
  }
  fp.device_type = "desktop_app";
  fp.mac_address = first_mac();

  utsname uts{};
  const bool have_uts = uname(&uts) == 0;
  const auto os_id = key_value(sources.os_release_file, "ID");
  fp.os_name = lower(os_id && !os_id->empty() ? *os_id : (have_uts ? uts.sysname : "linux"));
  const auto os_version = key_value(sources.os_release_file, "VERSION_ID");
  fp.os_version = os_version ? *os_version : (have_uts ? uts.release : "");
  fp.cpu_arch = have_uts && uts.machine[0] != '\0' ? std::string(uts.machine) : "unknown";

  std::string device = key_value(sources.machine_info_file, "PRETTY_HOSTNAME").value_or("");
  if (device.empty()) {
    char host[256] = {0};
    device = gethostname(host, sizeof(host) - 1) == 0 ? std::string(host) : "LocalHost";
  }
  if (!device.empty()) fp.hostname = device;

  fp.app_version = std::string(kAppVersion);
  fp.user_agent =
      fmt::format("NolvaAI-Agent-Desktop/{} ({}; {})", kAppVersion, *fp.os_name, *fp.cpu_arch);
  boost::json::object extras;
  extras["webview_runtime"] = "webkitgtk-2";
  extras["username"] = user_name();
  extras["platform"] = "linux";
  fp.extras = std::move(extras);
  return fp;
}

DeviceFingerprint current() {
  static std::once_flag once;
  static DeviceFingerprint cached;
  std::call_once(once, [] { cached = compute(); });
  return cached;
}

}  // namespace nolva::business::nolvaai::auth
