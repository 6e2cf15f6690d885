#include "rag/ingest/parsers/encoding.hpp"

#include <unicode/ucnv.h>

#include <algorithm>
#include <memory>

namespace nolva::rag::ingest::parsers {

namespace {

// WHATWG names a few labels differently from ICU: its "GBK" decoder is GB18030's, and
// its Latin-1 labels mean windows-1252.
std::string icu_name(std::string_view label) {
  std::string lower(label);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const std::string_view gbk : {"gbk", "gb2312", "x-gbk", "chinese", "csgb2312",
                                     "gb_2312-80", "iso-ir-58", "gb18030"})
    if (lower == gbk) return "GB18030";
  for (const std::string_view latin : {"latin1", "iso-8859-1", "iso8859-1", "ascii", "us-ascii",
                                       "l1", "cp1252", "windows-1252", "x-cp1252"})
    if (lower == latin) return "windows-1252";
  if (lower == "utf8" || lower == "unicode-1-1-utf-8") return "UTF-8";
  return lower;
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

}  // namespace

std::optional<std::string> decode_to_utf8(std::string_view bytes, std::string_view label) {
  if (label.empty()) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> from(ucnv_open(icu_name(label).c_str(), &status));
  if (U_FAILURE(status) || !from) return std::nullopt;
  std::unique_ptr<UConverter, ConverterCloser> to(ucnv_open("UTF-8", &status));
  if (U_FAILURE(status) || !to) return std::nullopt;
  std::string out(bytes.size() * 3 + 16, '\0');
  char* target = out.data();
  const char* source = bytes.data();
  status = U_ZERO_ERROR;
  ucnv_convertEx(to.get(), from.get(), &target, out.data() + out.size(), &source,
                 bytes.data() + bytes.size(), nullptr, nullptr, nullptr, nullptr, true, true,
                 &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(target - out.data()));
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  auto decoded = decode_to_utf8(bytes, "UTF-8");
  return decoded ? *decoded : std::string(bytes);
}

std::optional<std::pair<std::string_view, std::size_t>> byte_order_mark(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::pair{std::string_view("UTF-8"), 3};
  if (bytes.starts_with("\xFF\xFE")) return std::pair{std::string_view("UTF-16LE"), 2};
  if (bytes.starts_with("\xFE\xFF")) return std::pair{std::string_view("UTF-16BE"), 2};
  return std::nullopt;
}

}  // namespace nolva::rag::ingest::parsers
