#pragma once

// What a parser makes of one document: its text in reading order as segments that carry
// their section label and page number, its tables, its pictures and a few document
// facts. Every parser produces this model; nothing in it refers back to the parser or
// the file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolva::rag::ingest {

struct TextSegment {
  std::string text;  // never empty when a parser produced it
  std::optional<std::uint32_t> page_number;
  std::optional<std::string> section;  // "paragraph_3", "slide_2", "table_1", "code:python", …
};

struct TableData {
  std::vector<std::string> headers;              // may be empty
  std::vector<std::vector<std::string>> rows;    // rows may differ in length
  std::optional<std::string> caption;            // where the table comes from
  std::optional<std::string> title;              // a title line of the table itself
  std::optional<std::uint32_t> page_number;
  bool ruled = false;
};

struct ExtractedImage {
  std::string data;    // the encoded picture, as stored
  std::string format;  // "png", "jpeg", "gif", "bmp", "tiff" or "webp"
  std::optional<std::string> context;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> anchor;  // page or 1-based slide position
  // The picture is a rendering of the whole page `anchor` (a scanned page for the vision
  // stage), not a picture found on it.
  bool page_render = false;
};

struct DocumentMetadata {
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<std::uint32_t> page_count;
  std::optional<std::string_view> engine;  // static text naming a PDF text engine
};

struct ParseOutput {
  std::vector<TextSegment> segments;
  std::vector<TableData> tables;
  std::vector<ExtractedImage> images;
  DocumentMetadata metadata;
};

// The error of a parse: the text shown to the user (a message, then ": " and its cause).
using ParseResult = std::expected<ParseOutput, std::string>;

// A document format. Implementations hold no data and may be used from any thread; parse
// blocks on file reading and CPU work, so callers run it off the async threads.
class FileParser {
 public:
  virtual ~FileParser() = default;
  virtual ParseResult parse(const std::filesystem::path& path) const = 0;
  // Lower-case extensions without dot the parser declares (routing has its own table).
  virtual std::vector<std::string_view> supported_types() const = 0;
};

// The lower-case extension of the path's final component; empty when there is none
// (a leading dot is no extension) or it is not valid UTF-8.
std::string ext_of(const std::filesystem::path& path);

// The table as a Markdown pipe table (caption and title as bold lines above it); none
// when it has no columns.
std::optional<std::string> render_table_as_markdown(const TableData& table);

// The path in double quotes with quotes, backslashes and control characters escaped, as
// error messages show it.
std::string quoted_path(const std::filesystem::path& path);

// The whole file's bytes; the error is the system's complaint.
std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path);

// Every picture format the parsers keep, by lower-case file extension; none otherwise.
std::optional<std::string_view> image_format_of_ext(std::string_view ext);

}  // namespace nolva::rag::ingest
