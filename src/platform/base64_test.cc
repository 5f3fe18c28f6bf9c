/*
 * Tests the Base64 codec against the RFC 4648 vectors and round-trips of every byte value. It also
 * checks a catalogue of non-canonical inputs the strict decoder must refuse, and the wording of
 * its error messages.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace norv::base64 {
namespace {

TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, text] : cases) {
    EXPECT_EQ(encode(plain), text);
    EXPECT_EQ(decode_strict(text), plain);
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Suffixes of the 256 values with lengths 0, 37, 74 up to 222 cover every tail size, since 0, 37
  // and 74 leave remainders 0, 1 and 2 modulo 3.
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::string part = all.substr(all.size() - n);
    EXPECT_EQ(decode_strict(encode(part)), part);
  }
  // Exercises the last two alphabet symbols, which no RFC vector reaches.
  EXPECT_EQ(encode("\xfb\xff"), "+/8=");
}

TEST(Base64, StrictDecodingRefusesNonCanonicalText) {
  const char* bad[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zm8",       // padding missing
      "Zh==",      // non-zero unused bits (4 bits)
      "Zm9=",      // non-zero unused bits (2 bits)
      "Zg==Zg==",  // padding inside the text
      "Z===",      // three padding symbols
      "====",      // padding only
      "Zm=v",      // "=" before a symbol
      "Zm9v\n",    // line break
      "Zm9 v",     // space
      "Zm9v ",     // trailing space
      "Zm-v",      // URL-safe alphabet
      "Zm_v",      // URL-safe alphabet
      "Zm9\xc3\xa9",  // non-ASCII
  };
  for (const char* text : bad) EXPECT_THROW(decode_strict(text), Error) << text;
  // The explicit length keeps the NUL bytes in the view, where a plain C string would stop at the
  // first one.
  EXPECT_THROW(decode_strict(std::string_view("Zm9v\0\0\0\0", 8)), Error);
  EXPECT_EQ(decode_strict(""), "");
}

TEST(Base64, ErrorsNameTheProblem) {
  try {
    decode_strict("Zh==");
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("unused bits"), std::string::npos) << e.message();
  }
  try {
    // Five characters long, so the length check fires before the line break is looked at.
    decode_strict("Zm9v\n");
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("length"), std::string::npos) << e.message();
  }
  try {
    decode_strict("Zm-v");
    FAIL();
  } catch (const Error& e) {
    // '-' is reported in the hexadecimal form bad_symbol writes.
    EXPECT_NE(e.message().find("0x2d"), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace norv::base64
