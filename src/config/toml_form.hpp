#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "util/json_record.hpp"

// TOML text in and out, through the value form of util/json_record.hpp.
//
// Reading: the document is parsed by toml++ and turned into a boost::json value
// (tables keep the order of the text; dates become datetime markers), and the
// parsed tree is kept so that a record reader's error can be placed at the line
// and column of the offending value:
//
//   TOML parse error at line 3, column 8
//     |
//   3 | port = 70000
//     |        ^^^^^
//   invalid value: integer `70000`, expected u16
//
// Writing: our own writer, laid out as the configuration files are: tables in
// member order, a table holding only tables has no header, lists of records as
// arrays of tables, arrays of two or more plain values one element per line.
namespace nolva::config::toml_form {

class Document {
 public:
  // Parses TOML text; a syntax error or a key defined twice gives the error text.
  static std::expected<Document, std::string> parse(std::string_view text);

  const boost::json::value& value() const { return value_; }

  // Reads a T (usually a record) from the whole document; an error is given as
  // its full text, placed in the document when the path leads to a value.
  template <class T>
  std::expected<T, std::string> read() const {
    auto r = util::json::read<T>(value_, util::json::Form::Toml);
    if (!r) return std::unexpected(error_text(r.error()));
    return std::move(*r);
  }

  std::string error_text(const util::json::ReadError& e) const;

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

 private:
  struct Impl;
  explicit Document(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  boost::json::value value_;
};

// The TOML text of a table in the value form (as written by
// util::json::write(..., Form::Toml)).
std::string write(const boost::json::object& root);

// A record's TOML text; fails only for values TOML cannot hold.
template <class T>
std::expected<std::string, std::string> to_text(const T& record) {
  auto v = util::json::write(record, util::json::Form::Toml);
  if (!v) return std::unexpected(v.error());
  return write(v->get_object());
}

}  // namespace nolva::config::toml_form
