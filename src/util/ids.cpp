#include "util/ids.hpp"

#include <openssl/rand.h>

#include <stdexcept>

#include "util/time.hpp"

namespace nolva::util {

void random_bytes(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    throw std::runtime_error("the system random source failed");
  }
}

std::string uuid_v4() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0x0f]);
  }
  return s;
}

std::string generate_id(std::string_view prefix) {
  std::string id(prefix);
  id += '_';
  id += local_date_compact(now_ms());
  id += uuid_v4().substr(0, 4);
  return id;
}

}  // namespace nolva::util
