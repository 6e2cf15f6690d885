#include "rag/ingest/parse_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "rag/vault/unicode_space.hpp"
#include "util/text.hpp"

namespace nolva::rag::ingest {

namespace {

std::string escape_cell(std::string_view cell) {
  std::string out;
  out.reserve(cell.size());
  for (const char c : cell) {
    if (c == '|')
      out += "\\|";
    else if (c == '\r')
      out += ' ';
    else if (c == '\n')
      out += "<br>";
    else
      out += c;
  }
  return out;
}

void append_row(std::string& out, const std::vector<std::string>& cells, std::size_t n) {
  out += "| ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += " | ";
    if (i < cells.size()) out += escape_cell(cells[i]);
  }
  out += " |\n";
}

}  // namespace

std::string ext_of(const std::filesystem::path& path) {
  const auto name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return {};
  std::string ext = name.substr(dot + 1);
  if (!util::is_valid_utf8(ext)) return {};
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

std::optional<std::string> render_table_as_markdown(const TableData& table) {
  std::size_t n = table.headers.size();
  for (const auto& row : table.rows) n = std::max(n, row.size());
  if (n == 0) return std::nullopt;
  std::string out;
  if (table.caption) out += fmt::format("**{}**\n\n", *table.caption);
  if (table.title) {
    const auto title = vault::trim_ws(*table.title);
    if (!title.empty()) out += fmt::format("**{}**\n\n", title);
  }
  append_row(out, table.headers, n);
  out += "| ";
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "---" : " | ---";
  out += " |\n";
  for (const auto& row : table.rows) append_row(out, row, n);
  return out;
}

std::string quoted_path(const std::filesystem::path& path) {
  std::string out = "\"";
  for (const char c : path.string()) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\')
      (out += '\\') += c;
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (u < 0x20 || u == 0x7F)
      out += fmt::format("\\u{{{:x}}}", u);
    else
      out += c;
  }
  return out + "\"";
}

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  if (in) buf << in.rdbuf();
  if (!in || in.bad()) return std::unexpected(std::string(std::strerror(errno)));
  return std::move(buf).str();
}

std::optional<std::string_view> image_format_of_ext(std::string_view ext) {
  std::string lower(ext);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "png") return "png";
  if (lower == "jpg" || lower == "jpeg") return "jpeg";
  if (lower == "gif") return "gif";
  if (lower == "bmp") return "bmp";
  if (lower == "tif" || lower == "tiff") return "tiff";
  if (lower == "webp") return "webp";
  return std::nullopt;
}

}  // namespace nolva::rag::ingest
