// Markdown and plain text files.

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <cmark-gfm-extension_api.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "rag/ingest/parsers/parsers.hpp"
#include "rag/vault/unicode_space.hpp"
#include "util/text.hpp"

namespace nolva::rag::ingest {

namespace {

using vault::trim_ws;

// Markdown larger than this is read as plain text: the Markdown library's worst cases
// grow faster than linearly with the input.
constexpr std::size_t kMaxMarkdownBytes = 8u << 20;

std::expected<std::string, std::string> read_utf8(const std::filesystem::path& path,
                                                  std::string_view what) {
  auto bytes = read_file_bytes(path);
  if (!bytes)
    return std::unexpected(
        fmt::format("Failed to read {} file: {}: {}", what, quoted_path(path), bytes.error()));
  std::string text = std::move(*bytes);
  if (!util::is_valid_utf8(text))
    return std::unexpected(fmt::format("Failed to read {} file: {}: stream did not contain "
                                       "valid UTF-8",
                                       what, quoted_path(path)));
  return text;
}

struct PendingTable {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  bool in_head = false;
};

struct PendingImage {
  std::string url;
  std::string alt;
};

class MarkdownWalk {
 public:
  void enter(cmark_node* node) {
    const std::string_view type = cmark_node_get_type_string(node);
    if (table_) {
      if (type == "table_header") {
        table_->in_head = true;
        table_->row.clear();
      } else if (type == "table_row") {
        table_->row.clear();
      } else if (type == "table_cell") {
        table_->cell.clear();
      } else if (type == "text" || type == "code") {
        table_->cell += literal(node);
      }
      return;
    }
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_HEADING:
        flush();
        heading_ = cmark_node_get_heading_level(node);
        heading_text_.clear();
        break;
      case CMARK_NODE_TEXT:
        if (image_)
          image_->alt += literal(node);
        else if (heading_)
          heading_text_ += literal(node);
        else
          main_ += literal(node);
        break;
      case CMARK_NODE_CODE:
        if (image_)
          image_->alt += literal(node);
        else if (heading_)
          heading_text_ += literal(node);
        else
          ((main_ += '`') += literal(node)) += '`';
        break;
      case CMARK_NODE_CODE_BLOCK: {
        const char* info = cmark_node_get_fence_info(node);
        const std::string language = info != nullptr && *info != '\0' ? info : "text";
        const auto raw = literal(node);
        const auto code = trim_ws(raw);
        if (!code.empty()) {
          flush();
          segments_.push_back({fmt::format("```{}\n{}\n```", language, code), std::nullopt,
                               fmt::format("code:{}", language)});
        }
        break;
      }
      case CMARK_NODE_ITEM:
        main_ += "- ";
        break;
      case CMARK_NODE_SOFTBREAK:
        main_ += ' ';
        break;
      case CMARK_NODE_LINEBREAK:
        main_ += '\n';
        break;
      case CMARK_NODE_IMAGE: {
        const char* url = cmark_node_get_url(node);
        image_ = PendingImage{url != nullptr ? url : "", {}};
        break;
      }
      default:
        if (type == "table") {
          flush();
          table_.emplace();
        }
        break;
    }
  }

  void exit(cmark_node* node) {
    const std::string_view type = cmark_node_get_type_string(node);
    if (table_) {
      if (type == "table_cell") {
        table_->row.emplace_back(trim_ws(table_->cell));
        table_->cell.clear();
      } else if (type == "table_header") {
        table_->headers = std::move(table_->row);
        table_->row.clear();
        table_->in_head = false;
      } else if (type == "table_row") {
        if (!table_->in_head) table_->rows.push_back(std::move(table_->row));
        table_->row.clear();
      } else if (type == "table") {
        TableData t;
        t.headers = std::move(table_->headers);
        t.rows = std::move(table_->rows);
        t.caption = section_;
        tables_.push_back(std::move(t));
        table_.reset();
      }
      return;
    }
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_HEADING: {
        const std::string text(trim_ws(heading_text_));
        if (!title_ && heading_ == 1) title_ = text;
        if (heading_ <= 2) section_ = text;
        if (!text.empty()) main_ += fmt::format("# {}\n\n", text);
        heading_ = 0;
        break;
      }
      case CMARK_NODE_PARAGRAPH:
      case CMARK_NODE_ITEM:
        main_ += "\n\n";
        break;
      case CMARK_NODE_IMAGE: {
        if (!image_) break;
        const std::string url(trim_ws(image_->url));
        const bool inline_gif =
            url.size() >= 30 && url.starts_with("data:image/gif;base64,R0lGODlh");
        if (!url.empty() && url != "#" && url.size() <= 2047 && !inline_gif) {
          if (!main_.empty() && vault::trim_end_ws(main_).size() == main_.size())
            main_ += ' ';
          main_ += fmt::format("![{}]({})", trim_ws(image_->alt), url);
        }
        image_.reset();
        break;
      }
      default:
        break;
    }
  }

  ParseOutput finish() {
    flush();
    ParseOutput out;
    out.segments = std::move(segments_);
    out.tables = std::move(tables_);
    out.metadata.title = std::move(title_);
    return out;
  }

 private:
  static std::string literal(cmark_node* node) {
    const char* text = cmark_node_get_literal(node);
    return text != nullptr ? text : "";
  }

  void flush() {
    const auto text = trim_ws(main_);
    if (!text.empty()) segments_.push_back({std::string(text), std::nullopt, section_});
    main_.clear();
  }

  std::string main_;
  std::optional<std::string> section_, title_;
  int heading_ = 0;
  std::string heading_text_;
  std::optional<PendingTable> table_;
  std::optional<PendingImage> image_;
  std::vector<TextSegment> segments_;
  std::vector<TableData> tables_;
};

void register_extensions() {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

}  // namespace

ParseOutput parse_plain_text(std::string_view text) {
  ParseOutput out;
  std::size_t number = 0;
  for (std::size_t start = 0;;) {
    const auto at = text.find("\n\n", start);
    ++number;
    const auto piece = trim_ws(text.substr(start, at == std::string::npos ? at : at - start));
    if (!piece.empty())
      out.segments.push_back({std::string(piece), std::nullopt, fmt::format("paragraph_{}", number)});
    if (at == std::string::npos) break;
    start = at + 2;
  }
  return out;
}

ParseOutput parse_markdown(std::string_view text) {
  if (text.size() > kMaxMarkdownBytes) return parse_plain_text(text);
  register_extensions();
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_FOOTNOTES);
  for (const char* name : {"table", "strikethrough", "tasklist"})
    if (auto* ext = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(parser, ext);
  cmark_parser_feed(parser, text.data(), text.size());
  cmark_node* doc = cmark_parser_finish(parser);
  MarkdownWalk walk;
  cmark_iter* iter = cmark_iter_new(doc);
  for (auto ev = cmark_iter_next(iter); ev != CMARK_EVENT_DONE; ev = cmark_iter_next(iter)) {
    cmark_node* node = cmark_iter_get_node(iter);
    if (ev == CMARK_EVENT_ENTER) walk.enter(node);
    if (ev == CMARK_EVENT_EXIT) walk.exit(node);
  }
  cmark_iter_free(iter);
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return walk.finish();
}

ParseResult MarkdownParser::parse(const std::filesystem::path& path) const {
  auto text = read_utf8(path, "markdown");
  if (!text) return std::unexpected(text.error());
  return parse_markdown(*text);
}

std::vector<std::string_view> MarkdownParser::supported_types() const {
  return {"md", "markdown", "mdx"};
}

ParseResult PlainTextParser::parse(const std::filesystem::path& path) const {
  auto text = read_utf8(path, "text");
  if (!text) return std::unexpected(text.error());
  return parse_plain_text(*text);
}

std::vector<std::string_view> PlainTextParser::supported_types() const {
  return {"txt", "json", "xml"};
}

}  // namespace nolva::rag::ingest
