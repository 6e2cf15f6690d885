#include "business/nolvaai/account/types.hpp"

#include <fmt/format.h>

#include <cctype>
#include <chrono>

#include "error/app_error.hpp"
#include "util/time.hpp"

namespace nolva::business::nolvaai::account {

namespace {

bool digits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

int num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

std::optional<std::string> normalize_uuid(std::string_view text) {
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string hex;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) hex += text[i];
    }
  } else if (text.size() == 32) {
    hex = text;
  } else {
    return std::nullopt;
  }
  for (char& c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

std::optional<std::int64_t> parse_rfc3339(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' ||
      (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  const auto y = t.substr(0, 4), mo = t.substr(5, 2), d = t.substr(8, 2), h = t.substr(11, 2),
             mi = t.substr(14, 2), s = t.substr(17, 2);
  if (!digits(y) || !digits(mo) || !digits(d) || !digits(h) || !digits(mi) || !digits(s)) {
    return std::nullopt;
  }
  std::size_t i = 19;
  std::int64_t frac_ms = 0;
  if (i < t.size() && t[i] == '.') {
    std::size_t j = i + 1;
    int scale = 100;
    while (j < t.size() && std::isdigit(static_cast<unsigned char>(t[j]))) {
      frac_ms += (t[j] - '0') * scale;
      scale /= 10;
      ++j;
    }
    if (j == i + 1) return std::nullopt;
    i = j;
  }
  if (i >= t.size()) return std::nullopt;
  int offset_min = 0;
  if (t[i] == 'Z' || t[i] == 'z') {
    if (i + 1 != t.size()) return std::nullopt;
  } else if (t[i] == '+' || t[i] == '-') {
    const auto off = t.substr(i + 1);
    if (off.size() != 5 || off[2] != ':' || !digits(off.substr(0, 2)) ||
        !digits(off.substr(3, 2))) {
      return std::nullopt;
    }
    offset_min = num(off.substr(0, 2)) * 60 + num(off.substr(3, 2));
    if (t[i] == '-') offset_min = -offset_min;
  } else {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day ymd{year(num(y)), month(static_cast<unsigned>(num(mo))),
                           day(static_cast<unsigned>(num(d)))};
  if (!ymd.ok() || num(h) > 23 || num(mi) > 59 || num(s) > 60) return std::nullopt;
  const auto days = sys_days(ymd).time_since_epoch().count();
  const std::int64_t secs = static_cast<std::int64_t>(days) * 86400 + num(h) * 3600 + num(mi) * 60 +
                            num(s) - offset_min * 60;
  return secs * 1000 + frac_ms;
}

void UuidCodec::read(const boost::json::value& v, Uuid& out, util::json::Reader& r) {
  if (!v.is_string()) r.fail_type(v, "a UUID string");
  auto text = normalize_uuid(v.get_string());
  if (!text) r.fail_value(v, "a UUID");
  out.text = std::move(*text);
}

boost::json::value UuidCodec::write(const Uuid& u, util::json::Writer&) {
  return boost::json::value(u.text);
}

void DateTimeCodec::read(const boost::json::value& v, DateTime& out, util::json::Reader& r) {
  if (!v.is_string()) r.fail_type(v, "an RFC 3339 date-time");
  const auto ms = parse_rfc3339(v.get_string());
  if (!ms) r.fail_value(v, "an RFC 3339 date-time");
  out.ms = *ms;
}

boost::json::value DateTimeCodec::write(const DateTime& d, util::json::Writer&) {
  return boost::json::value(util::rfc3339_utc(d.ms));
}

template <class T>
T read_reply(const util::json::Document& doc, std::string_view what) {
  auto out = util::json::read<T>(doc);
  if (!out) {
    throw AppError::other(fmt::format("malformed {} response: {}", what, out.error().text()));
  }
  return std::move(*out);
}

template AccountView read_reply<AccountView>(const util::json::Document&, std::string_view);
template IdentityList read_reply<IdentityList>(const util::json::Document&, std::string_view);
template LimitsView read_reply<LimitsView>(const util::json::Document&, std::string_view);
template ApiKeyList read_reply<ApiKeyList>(const util::json::Document&, std::string_view);
template SessionList read_reply<SessionList>(const util::json::Document&, std::string_view);

}  // namespace nolva::business::nolvaai::account
