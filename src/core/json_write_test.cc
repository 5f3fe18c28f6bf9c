#include "core/json_write.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace norv::json {
namespace {

// The writer must give the bytes the library's dump gives, and refuse what it refuses.
TEST(JsonWrite, StringsAsTheLibraryWritesThem) {
  std::vector<std::string> texts = {
      "",
      "plain/path.txt",
      "quote \" and backslash \\ and slash /",
      "папка/файл — ü ✓ 😀",
      "\x7f delete stays",
      std::string("nul \0 inside", 12),
  };
  std::string every_control;
  for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
  texts.push_back(every_control);
  texts.push_back(std::string(20, 'a') + "\n" + std::string(9, 'b') + "\xc3\xa9");
  for (const std::string& t : texts) {
    std::string out = "[";
    ASSERT_TRUE(append_quoted(out, t)) << t;
    EXPECT_EQ(out, "[" + nlohmann::json(t).dump()) << t;
  }
}

TEST(JsonWrite, InvalidUtf8IsRefusedLikeTheLibraryRefusesIt) {
  const std::vector<std::string> texts = {
      "\xff",              // never a UTF-8 byte
      "\x80",              // continuation without a start
      "a\xc3",             // cut short
      "\xc0\x80",          // overlong NUL
      "\xc1\xbf",          // overlong
      "\xe0\x80\xaf",      // overlong three-byte
      "\xed\xa0\x80",      // a surrogate
      "\xf0\x8f\xbf\xbf",  // overlong four-byte
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xf5\x80\x80\x80",
      "\xe2\x82",          // cut short
      "12345678\xe2\x28\xa1",  // bad continuation after an ASCII run
  };
  for (const std::string& t : texts) {
    std::string out = "x";
    EXPECT_FALSE(append_quoted(out, t)) << t;
    EXPECT_EQ(out, "x") << "nothing appended";
    EXPECT_THROW(nlohmann::json(t).dump(), nlohmann::json::type_error) << t;
  }
  // The edges that are allowed.
  for (const std::string t : {"\xed\x9f\xbf", "\xee\x80\x80", "\xf4\x8f\xbf\xbf", "\xf0\x90\x80\x80",
                              "\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80"}) {
    std::string out;
    EXPECT_TRUE(append_quoted(out, t)) << t;
    EXPECT_EQ(out, nlohmann::json(t).dump());
  }
}

TEST(JsonWrite, UnsignedNumbers) {
  for (uint64_t n : {uint64_t{0}, uint64_t{7}, uint64_t{1234567890}, std::numeric_limits<uint64_t>::max()}) {
    std::string out;
    append_unsigned(out, n);
    EXPECT_EQ(out, nlohmann::json(n).dump());
  }
}

}  // namespace
}  // namespace norv::json
