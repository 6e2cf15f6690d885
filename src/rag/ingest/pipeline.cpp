#include "rag/ingest/pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "rag/ingest/unsupported.hpp"
#include "rag/vault/unicode_space.hpp"
#include "util/text.hpp"

namespace nolva::rag::ingest::pipeline {

namespace fs = std::filesystem;

namespace {

// Formats whose parsers are not part of this build: refused with the generic
// message rather than shown to the user as raw markup or bytes.
constexpr std::array<std::string_view, 8> kUnparsed = {"pdf", "xls",  "xlsx", "csv",
                                                       "htm", "html", "docx", "pptx"};

std::string quoted(const fs::path& p) { return fmt::format("\"{}\"", p.string()); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::expected<ParseOutput, std::string> parse_plain_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  if (in) buf << in.rdbuf();
  if (!in || in.bad())
    return std::unexpected(
        fmt::format("Failed to read text file: {}: {}", quoted(path), std::strerror(errno)));
  const std::string text = buf.str();
  if (!util::is_valid_utf8(text))
    return std::unexpected(
        fmt::format("Failed to read text file: {}: stream did not contain "
                    "valid UTF-8",
                    quoted(path)));
  ParseOutput out;
  std::size_t number = 0;
  for (std::size_t start = 0;;) {
    const auto at = text.find("\n\n", start);
    ++number;
    const auto piece = rag::vault::trim_ws(
        std::string_view(text).substr(start, at == std::string::npos ? at : at - start));
    if (!piece.empty())
      out.segments.push_back(
          {std::string(piece), std::nullopt, fmt::format("paragraph_{}", number)});
    if (at == std::string::npos) break;
    start = at + 2;
  }
  return out;
}

std::expected<IngestResult, std::string> IngestPipeline::process_file(const fs::path& path) const {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec)
    return std::unexpected(fmt::format("Cannot stat file: {}: {}", quoted(path), ec.message()));
  if (size > kMaxFileBytes)
    return std::unexpected(
        fmt::format("File too large: {} bytes (max {} bytes)", size, kMaxFileBytes));
  std::string ext = path.has_extension() ? path.extension().string().substr(1) : std::string();
  if (ext.empty() || !util::is_valid_utf8(ext)) ext = "txt";
  ext = lower(ext);
  if (auto kind = classify_unsupported(ext)) return std::unexpected(user_message(*kind, ext));
  if (std::find(kUnparsed.begin(), kUnparsed.end(), ext) != kUnparsed.end())
    return std::unexpected(user_message(UnsupportedKind::kOther, ext));
  auto parsed = parse_plain_text(path);
  if (!parsed)
    return std::unexpected(fmt::format("Failed to parse {}: {}", quoted(path), parsed.error()));

  IngestResult result;
  result.file_type = ext;
  result.segments = std::move(parsed->segments);
  if (result.segments.empty())
    result.warnings.push_back(
        fmt::format("No content extracted from '{}' (type: {})", path.string(), ext));
  for (std::size_t i = 0; i < result.segments.size(); ++i) {
    if (i > 0) result.text += "\n\n";
    result.text += result.segments[i].text;
  }
  const auto chunks = chunker_.chunk(result.segments);
  result.chunk_count = chunks.size();
  for (const auto& c : chunks) result.total_tokens += c.token_count;
  return result;
}

}  // namespace nolva::rag::ingest::pipeline
