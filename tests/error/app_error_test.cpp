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

TEST(AppError, FromExceptionKeepsAppErrorsAndWrapsOthers) {
  const auto a = AppError::from_exception(std::make_exception_ptr(AppError::conflict("x")));
  EXPECT_EQ(a.kind(), K::Conflict);
  const auto b = AppError::from_exception(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_EQ(b.kind(), K::Other);
  EXPECT_EQ(b.text(), "boom");
}

TEST(ErrorKind, HttpStatusTable) {
  struct Case {
    ErrorKind kind;
    std::string_view name;
    int status;
  };
  const Case cases[] = {
      {ErrorKind::NotFound, "not_found", 404},
      {ErrorKind::InvalidInput, "invalid_input", 400},
      {ErrorKind::Conflict, "conflict", 409},
      {ErrorKind::Unauthorized, "unauthorized", 401},
      {ErrorKind::Forbidden, "forbidden", 403},
      {ErrorKind::Timeout, "timeout", 504},
      {ErrorKind::Cancelled, "cancelled", 503},
      {ErrorKind::Database, "database", 500},
      {ErrorKind::Io, "io", 500},
      {ErrorKind::Network, "network", 502},
      {ErrorKind::Provider, "provider", 502},
      {ErrorKind::Configuration, "configuration", 500},
      {ErrorKind::Internal, "internal", 500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_kind_name(c.kind), c.name);
    EXPECT_EQ(http_status_of(c.kind), c.status) << c.name;
    // A subsystem's error reaching a boundary keeps its text and answers its kind's status.
    const auto e =
        AppError::from_exception(std::make_exception_ptr(Error(c.kind, "gone", "step: ")));
    EXPECT_EQ(e.error_kind(), c.kind);
    EXPECT_EQ(e.http_status(), c.status) << c.name;
    EXPECT_EQ(e.text(), "step: gone");
  }
}

TEST(Error, ContextPrefixIsCarriedApartFromTheMessage) {
  const Error plain(ErrorKind::Database, "disk I/O error");
  EXPECT_STREQ(plain.what(), "disk I/O error");
  EXPECT_EQ(plain.context(), "");

  const Error framed = plain.within("open DbBundle: ");
  EXPECT_STREQ(framed.what(), "open DbBundle: disk I/O error");
  EXPECT_EQ(framed.context(), "open DbBundle: ");
  EXPECT_EQ(framed.message(), "disk I/O error");
  EXPECT_EQ(framed.kind(), ErrorKind::Database);

  const Error twice = framed.within("mount: ");
  EXPECT_STREQ(twice.what(), "mount: open DbBundle: disk I/O error");
  EXPECT_EQ(twice.message(), "disk I/O error");

  // Catchable where a std::runtime_error was expected before.
  EXPECT_THROW(throw framed, std::runtime_error);
}

}  // namespace
}  // namespace nolva
