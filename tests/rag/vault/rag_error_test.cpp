#include "rag/vault/rag_error.hpp"

#include <gtest/gtest.h>

namespace nolva::rag {
namespace {

TEST(RagError, TextKindAndBoundaryForm) {
  using K = RagError::Kind;
  using A = AppError::Kind;
  struct Case {
    RagError error;
    std::string text;
    ErrorKind kind;
    A app_kind;
    std::string app_text;
  };
  const Case cases[] = {
      {RagError::not_found("doc 1"), "Record not found: doc 1", ErrorKind::NotFound, A::NotFound,
       "Not found: doc 1"},
      {RagError::conflict("busy"), "Conflict: busy", ErrorKind::Conflict, A::Conflict,
       "Conflict: busy"},
      {RagError::invalid_input("bad"), "Invalid input: bad", ErrorKind::InvalidInput, A::BadRequest,
       "Bad request: bad"},
      {RagError(K::Serialization, "eof"), "Serialization error: eof", ErrorKind::InvalidInput,
       A::BadRequest, "Bad request: eof"},
      {RagError(K::Message, "plain words"), "plain words", ErrorKind::InvalidInput, A::BadRequest,
       "Bad request: plain words"},
      {RagError(K::Vault, "gone"), "Vault error: gone", ErrorKind::Internal, A::Internal,
       "Vault error: gone"},
      {RagError(K::Cancelled, "by user"), "Cancelled", ErrorKind::Cancelled, A::Internal,
       "Cancelled"},
      {RagError(K::Io, "disk"), "I/O error: disk", ErrorKind::Io, A::Internal, "I/O error: disk"},
      {RagError::storage("locked"), "Storage error: locked", ErrorKind::Database, A::Internal,
       "Storage error: locked"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.what(), c.text);
    EXPECT_EQ(static_cast<const Error&>(c.error).kind(), c.kind) << c.text;
    const auto app = to_app_error(c.error);
    EXPECT_EQ(app.kind(), c.app_kind) << c.text;
    EXPECT_EQ(app.text(), c.app_text);
  }
  EXPECT_EQ(RagError(K::Cancelled, "by user").detail(), "by user");
}

}  // namespace
}  // namespace nolva::rag
