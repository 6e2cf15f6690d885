#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "testing/temp_dir.hpp"
#include "util/fs.hpp"
#include "util/hash.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace nolva::util {
namespace {

TEST(Ids, UuidV4HasVersionAndVariantBits) {
  const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto id = uuid_v4();
    ASSERT_TRUE(std::regex_match(id, re)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Ids, GenerateIdCarriesPrefixLocalDateAndFourHex) {
  const auto id = generate_id("task");
  const std::regex re("^task_[0-9]{6}[0-9a-f]{4}$");
  EXPECT_TRUE(std::regex_match(id, re)) << id;
  EXPECT_EQ(id.substr(5, 6), local_date_compact(now_ms()));
}

TEST(Time, Rfc3339HandlesMillisecondsAndPreEpoch) {
  EXPECT_EQ(rfc3339_utc(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(rfc3339_utc(1700000000123), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(rfc3339_utc(-1), "1969-12-31T23:59:59.999Z");
}

TEST(Hash, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Base64, RoundTripsBothAlphabetsAndRejectsGarbage) {
  struct Case {
    std::string raw, std, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.raw), c.std);
    EXPECT_EQ(base64url_encode(c.raw), c.url);
    EXPECT_EQ(base64_decode(c.std), c.raw);
    EXPECT_EQ(base64_decode(c.url), c.raw);
  }
  EXPECT_EQ(base64url_encode("f", false), "Zg");
  EXPECT_EQ(base64_decode("Zg"), "f");
  EXPECT_EQ(base64_decode("Zm9v!"), std::nullopt);
  EXPECT_EQ(base64_decode("Z"), std::nullopt);
}

TEST(Text, TruncatesByCharacterNeverInsideASequence) {
  EXPECT_EQ(truncate_chars("hello", 5), "hello");
  EXPECT_EQ(truncate_chars("hello", 4), "hell\xE2\x80\xA6");
  EXPECT_EQ(truncate_chars("\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96", 2),
            "\xE4\xBD\xA0\xE5\xA5\xBD\xE2\x80\xA6");
  EXPECT_EQ(truncate_chars("", 0), "");
  EXPECT_EQ(char_count("a\xE4\xBD\xA0\xF0\x9F\x98\x80"), 3u);
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain \xE4\xBD\xA0 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE4\xBD"));      // cut short
}

TEST(Fs, OpenFileLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = saved;
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  raise_open_file_limit();
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
}

TEST(Fs, AtomicWriteReplacesWholeFileWithExactMode) {
  testing::TempDir dir;
  const auto p = dir / "secret.json";
  write_file_atomic(p, "first");
  write_file_atomic(p, "second", 0600);
  EXPECT_EQ(read_file(p), "second");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary siblings are left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Fs, AtomicWriteIntoMissingDirectoryFailsAndCreatesNothing) {
  testing::TempDir dir;
  EXPECT_THROW(write_file_atomic(dir / "missing" / "f.txt", "x"), std::system_error);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace nolva::util
