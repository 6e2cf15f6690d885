#include "api/syntax_path.hpp"

#include <boost/json/parse.hpp>
#include <string>

namespace nolva::api {

namespace {

using util::json::PathSegment;

enum class Expect { Key, Colon, Value, Separator };

struct Frame {
  bool object = false;
  std::string key;  // the current entry's key (objects)
  std::size_t index = 0;  // the current element (arrays)
  Expect expect = Expect::Value;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string token starting at `at` (just past its closing quote), or npos
// when it does not close before `limit`.
std::size_t string_end(std::string_view text, std::size_t at, std::size_t limit) {
  for (std::size_t i = at + 1; i < limit; ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

std::string decode_string(std::string_view token) {
  boost::system::error_code ec;
  const auto v = boost::json::parse(token, ec);
  if (ec || !v.is_string()) return std::string(token.substr(1, token.size() - 2));
  return std::string(v.get_string());
}

bool complete_scalar(std::string_view token) {
  if (token == "true" || token == "false" || token == "null") return true;
  boost::system::error_code ec;
  const auto v = boost::json::parse(token, ec);
  return !ec && v.is_number();
}

}  // namespace

std::vector<PathSegment> syntax_error_path(std::string_view text, std::size_t offset,
                                           const std::function<bool(std::string_view)>& is_member) {
  offset = std::min(offset, text.size());
  std::vector<Frame> frames;
  bool in_value = false;  // the error is inside a scalar value being read
  const auto value_done = [&] {
    if (!frames.empty()) frames.back().expect = Expect::Separator;
  };
  std::size_t i = 0;
  while (i < offset) {
    const char c = text[i];
    if (is_space(c)) {
      ++i;
      continue;
    }
    Frame* top = frames.empty() ? nullptr : &frames.back();
    if (c == '{' || c == '[') {
      Frame f;
      f.object = c == '{';
      f.expect = f.object ? Expect::Key : Expect::Value;
      frames.push_back(std::move(f));
      ++i;
    } else if (c == '}' || c == ']') {
      frames.pop_back();
      value_done();
      ++i;
    } else if (c == ':') {
      if (top) top->expect = Expect::Value;
      ++i;
    } else if (c == ',') {
      if (top) {
        if (top->object) {
          top->expect = Expect::Key;
          top->key.clear();
        } else {
          ++top->index;
          top->expect = Expect::Value;
        }
      }
      ++i;
    } else if (c == '"') {
      const auto end = string_end(text, i, offset);
      if (end == std::string_view::npos) {
        in_value = !(top && top->object && top->expect == Expect::Key);
        break;
      }
      if (top && top->object && top->expect == Expect::Key) {
        top->key = decode_string(text.substr(i, end - i));
        top->expect = Expect::Colon;
      } else {
        value_done();
      }
      i = end;
    } else {
      std::size_t end = i;
      while (end < text.size() && !is_space(text[end]) &&
             std::string_view(",:]}[{\"").find(text[end]) == std::string_view::npos) {
        ++end;
      }
      if (end > offset || !complete_scalar(text.substr(i, end - i))) {
        in_value = true;
        break;
      }
      value_done();
      i = end;
    }
  }

  std::vector<PathSegment> path;
  if (frames.empty()) return path;
  const auto segment_into = [](const Frame& f) {
    return f.object ? PathSegment{f.key, 0, false} : PathSegment{"", f.index, true};
  };
  const Frame& body = frames.front();
  const bool nested = frames.size() > 1;
  // At the body's own level only a value being read has a path.
  if (!nested) {
    const bool reading_value = body.expect == Expect::Value || in_value;
    if (!reading_value) return path;
    path.push_back(segment_into(body));
    return path;
  }
  if (body.object && !is_member(body.key)) {
    path.push_back(segment_into(body));
    return path;
  }
  for (std::size_t k = 0; k + 1 < frames.size(); ++k) path.push_back(segment_into(frames[k]));
  const Frame& last = frames.back();
  if (last.object) {
    if (last.expect == Expect::Key || last.expect == Expect::Separator) {
      path.push_back(PathSegment{"?", 0, false});
    } else {
      path.push_back(segment_into(last));
    }
  } else {
    PathSegment s = segment_into(last);
    if (last.expect == Expect::Separator && !in_value) ++s.index;
    path.push_back(s);
  }
  return path;
}

}  // namespace nolva::api
