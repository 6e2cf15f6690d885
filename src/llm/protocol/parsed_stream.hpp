#pragma once

// A ChunkStream made of a response body and one of the two event-stream parsers.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "llm/protocol/model_http.hpp"
#include "llm/protocol/protocol.hpp"

namespace nolva::llm::protocol {

template <class Parser>
class ParsedChunkStream final : public ChunkStream {
 public:
  explicit ParsedChunkStream(std::unique_ptr<BodyStream> body) : body_(std::move(body)) {}

  boost::asio::awaitable<std::optional<StreamItem>> next() override {
    while (pos_ >= pending_.size()) {
      pending_.clear();
      pos_ = 0;
      if (parser_.done()) {
        body_.reset();  // the answer is over: stop the transfer now, not when dropped
        co_return std::nullopt;
      }
      BodyEvent event = co_await body_->next();
      switch (event.kind) {
        case BodyEvent::Kind::Bytes:
          parser_.feed(event.data, pending_);
          break;
        case BodyEvent::Kind::End:
          parser_.finish(pending_);
          break;
        case BodyEvent::Kind::Failed:
          parser_.fail(std::move(event.data), pending_);
          break;
      }
    }
    co_return std::move(pending_[pos_++]);
  }

 private:
  std::unique_ptr<BodyStream> body_;
  Parser parser_;
  std::vector<StreamItem> pending_;
  std::size_t pos_ = 0;
};

}  // namespace nolva::llm::protocol
