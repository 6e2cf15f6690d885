#include "agent/text.hpp"

namespace nolva::agent {

std::string fill_placeholders(std::string_view text,
                              std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(text.size() + 32);
  auto next = values.begin();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (next != values.end() && text.compare(i, 2, "{}") == 0) {
      out += *next++;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace nolva::agent
