/*
 * Checks one list of byte strings that must pass and one that must fail validation, with the empty
 * string expected to pass. The streamed input shows which string broke an expectation.
 */
#include "drive/utf8.h"

#include <gtest/gtest.h>

namespace norv::drive {
namespace {

TEST(ValidUtf8, AcceptsWellFormedAndRefusesTheRest) {
  for (std::string_view ok : {"", "plain", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                              "\xf4\x8f\xbf\xbf", "\xed\x9f\xbf", "\xef\xbf\xbd"})
    EXPECT_TRUE(valid_utf8(ok)) << ok;
  for (std::string_view bad : {"\xff", "\x80", "\xc3", "\xc0\xaf", "\xc1\xbf", "\xe0\x80\xaf",
                               "\xed\xa0\x80", "\xf0\x80\x80\xaf", "\xf4\x90\x80\x80",
                               "\xf5\x80\x80\x80", "a\xe2\x82", "\xe2\x28\xa1"})
    EXPECT_FALSE(valid_utf8(bad)) << bad;
}

}  // namespace
}  // namespace norv::drive
