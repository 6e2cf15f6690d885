#include "api/projects/project_fs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cstring>
#include <fstream>

#include "api/files/local_paths.hpp"
#include "api/projects/project_routes.hpp"
#include "config/dirs.hpp"
#include "runtime/blocking.hpp"
#include "util/text.hpp"

namespace nolva::api::projects {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kSkippedDirs = {".git", "node_modules", "target",
                                                          "dist", ".venv",        "__pycache__"};

struct Listed {
  fs::path path;
  std::string name;
  bool dir = false;
};

std::string as_text(const fs::path& p) { return config::path_text(p); }

}  // namespace

void walk(const fs::path& root, const fs::path& dir, int depth, bj::array& entries,
          bool& truncated) {
  if (depth > kMaxFsDepth || truncated) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<Listed> listed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    const bool is_dir = fs::is_directory(it->path(), tec);  // links followed
    listed.push_back({it->path(), it->path().filename().string(), is_dir});
  }
  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.dir != b.dir) return a.dir;
    return a.name < b.name;
  });
  for (const auto& e : listed) {
    if (entries.size() >= kMaxFsEntries) {
      truncated = true;
      return;
    }
    if (e.name.starts_with(".")) continue;
    if (e.dir && std::find(kSkippedDirs.begin(), kSkippedDirs.end(), e.name) != kSkippedDirs.end())
      continue;
    std::string rel;
    const auto r = e.path.lexically_relative(root);
    if (!r.empty() && *r.begin() != "..") rel = as_text(r);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    std::uint64_t size = 0;
    if (!e.dir) {
      std::error_code sec;
      const auto s = fs::file_size(e.path, sec);
      if (!sec) size = s;
    }
    entries.push_back(bj::object{{"rel", rel},
                                 {"name", as_text(e.path.filename())},
                                 {"dir", e.dir},
                                 {"sizeBytes", size},
                                 {"depth", depth}});
    if (e.dir) walk(root, e.path, depth + 1, entries, truncated);
  }
}

boost::asio::awaitable<Reply> list_fs_files(Call& call) {
  require_identity(call.state);
  const std::string id(call.param("id").value_or(""));
  auto op = runtime::blocking([&]() -> bj::value {
    const auto root = project_fs_root(call.state, id);
    bj::array entries;
    bool truncated = false;
    std::error_code ec;
    if (fs::is_directory(root, ec)) walk(root, root, 1, entries, truncated);
    return bj::object{
        {"root", as_text(root)}, {"entries", std::move(entries)}, {"truncated", truncated}};
  });
  co_return json_reply(co_await std::move(op));
}

boost::asio::awaitable<Reply> read_fs_file(Call& call) {
  std::uint64_t cap = kMaxFsFileBytes;
  const std::string rel(call.request().query_param("rel").value_or(""));
  if (!call.request().query_param("rel"))
    co_return text_reply(400, "Failed to deserialize query string: missing field `rel`");
  if (auto v = call.request().query_param("maxBytes")) {
    const auto n = parse_query_number<std::uint64_t>(*v);
    if (!n)
      co_return text_reply(400, "Failed to deserialize query string: maxBytes: invalid digit");
    cap = std::min(*n, kMaxFsFileBytes);
  }
  require_identity(call.state);
  const std::string id(call.param("id").value_or(""));
  auto op = runtime::blocking([&]() -> bj::value {
    const auto root = project_fs_root(call.state, id);
    std::error_code ec;
    const auto canon_root = fs::canonical(root, ec);
    if (ec) throw AppError::not_found("项目目录不存在");
    const auto target = fs::canonical(canon_root / rel, ec);
    if (ec) throw AppError::not_found(fmt::format("文件不存在: {}", rel));
    if (!files::is_within(target, canon_root)) throw AppError::validation("路径越出项目目录,拒绝");
    if (fs::is_directory(target, ec)) throw AppError::validation("是目录,不是文件");
    const auto size = fs::file_size(target, ec);
    if (ec) throw AppError::other(ec.message());
    std::ifstream in(target, std::ios::binary);
    if (!in) throw AppError::other(std::strerror(errno));
    std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(cap, size)), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    bj::object out{{"rel", rel}, {"sizeBytes", size}, {"bytesReturned", bytes.size()}};
    if (util::is_valid_utf8(bytes))
      out["content"] = bytes;
    else
      out["binary"] = true;
    return out;
  });
  co_return json_reply(co_await std::move(op));
}

}  // namespace nolva::api::projects
