#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "error/app_error.hpp"

namespace nolva {
namespace {

using K = AppError::Kind;

TEST(AppError, TextAndHttpFormsByKind) {
  struct Case {
    K kind;
    std::string text;
    int status;
  };
  const Case cases[] = {
      {K::Database, "Database error: m", 500},     {K::Configuration, "Configuration error: m", 500},
      {K::Io, "IO error: m", 500},                 {K::Serialization, "Serialization error: m", 400},
      {K::HttpRequest, "HTTP request error: m", 502}, {K::NotFound, "Not found: m", 404},
      {K::BadRequest, "Bad request: m", 400},      {K::Unauthorized, "Unauthorized: m", 401},
      {K::Forbidden, "Forbidden: m", 403},         {K::Auth, "Auth error: m", 401},
      {K::Conflict, "Conflict: m", 409},           {K::InvalidState, "Invalid state: m", 500},
      {K::Validation, "Validation error: m", 400}, {K::Internal, "m", 500},
      {K::Other, "m", 500},
  };
  for (const auto& c : cases) {
    AppError e(c.kind, "m");
    EXPECT_EQ(e.text(), c.text);
    EXPECT_STREQ(e.what(), c.text.c_str());
    EXPECT_EQ(e.http_status(), c.status) << c.text;
    // The HTTP message never carries the prefix, and `error` comes first as a boolean.
    EXPECT_EQ(boost::json::serialize(e.http_body()), R"({"error":true,"message":"m"})");
    EXPECT_EQ(boost::json::serialize(boost::json::value(e.ipc_value())), "\"" + c.text + "\"");
  }
}

TEST(AppError, EmptyMessageKeepsBarePrefix) {
  const auto e = AppError::not_found("");
  EXPECT_EQ(e.text(), "Not found: ");
  EXPECT_EQ(boost::json::serialize(e.http_body()), R"({"error":true,"message":""})");
}

TEST(AppError, KnowledgeBaseConversion) {
  struct Case {
    std::string in;
    K kind;
    std::string text;
  };
  const Case cases[] = {
      {"Record not found: doc 1", K::NotFound, "Not found: doc 1"},
      {"Conflict: busy", K::Conflict, "Conflict: busy"},
      {"Invalid input: bad", K::BadRequest, "Bad request: bad"},
      {"Serialization error: eof", K::BadRequest, "Bad request: eof"},
      {"plain words", K::BadRequest, "Bad request: plain words"},
      {"Vault error: gone", K::Internal, "Vault error: gone"},
      {"Cancelled", K::Internal, "Cancelled"},
      {"I/O error: disk", K::Internal, "I/O error: disk"},
  };
  for (const auto& c : cases) {
    const auto e = AppError::from_rag_error_text(c.in);
    EXPECT_EQ(e.kind(), c.kind) << c.in;
    EXPECT_EQ(e.text(), c.text);
  }
}

TEST(AppError, FromExceptionKeepsAppErrorsAndWrapsOthers) {
  const auto a = AppError::from_exception(std::make_exception_ptr(AppError::conflict("x")));
  EXPECT_EQ(a.kind(), K::Conflict);
  const auto b = AppError::from_exception(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_EQ(b.kind(), K::Other);
  EXPECT_EQ(b.text(), "boom");
}

}  // namespace
}  // namespace nolva
