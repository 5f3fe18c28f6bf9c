/*
 * Checks the three printed forms of `Error` and the `with_context` wrapper. A helper builds an
 * error chain from a list of messages, innermost last, and each test compares a printed form with
 * exact text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace norv {
namespace {

// Builds from the inside out: for {"a", "b", "c"} it starts with "c", then wraps it in "b", then
// in "a". The loop `i-- > 0` runs i from size-1 down to 0, so `messages()` comes back in the order
// given, outermost first.
Error chain_of(std::vector<std::string> messages) {
  Error e(messages.back());
  for (size_t i = messages.size() - 1; i-- > 0;) e = e.context(messages[i]);
  return e;
}

TEST(ErrorForms, LongFormAsTheEntryPrintsIt) {
  struct Case {
    std::vector<std::string> messages;
    std::string want;
  } cases[] = {
      {{"alone"}, "Error: alone\n"},
      {{"opening OS keychain", "Could not connect"},
       "Error: opening OS keychain\n\nCaused by:\n    Could not connect\n"},
      {{"loading config", "parsing config.json", "expected value at line 1 column 1"},
       "Error: loading config\n\nCaused by:\n    0: parsing config.json\n"
       "    1: expected value at line 1 column 1\n"},
      // Further lines of a cause line up under its first character.
      {{"top", "first\nsecond"}, "Error: top\n\nCaused by:\n    first\n    second\n"},
      {{"top", "a", "b\nc"}, "Error: top\n\nCaused by:\n    0: a\n    1: b\n       c\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chain_of(c.messages).long_form(), c.want);
  }
  // Numbers stay right-aligned in five columns past ten causes.
  std::vector<std::string> many{"top"};
  // Eleven causes, c0 to c10, so the numbering reaches two digits and the alignment of 9 against
  // 10 shows.
  for (int i = 0; i < 11; ++i) many.push_back("c" + std::to_string(i));
  const std::string long_form = chain_of(many).long_form();
  EXPECT_NE(long_form.find("\n    9: c9\n   10: c10\n"), std::string::npos) << long_form;
}

// `message()` and `what()` give only the outermost text, while `chain()` joins all three with ":
// ".
TEST(ErrorForms, ShortAndOneLineForms) {
  Error e = chain_of({"saving baseline", "writing state.json", "disk full"});
  EXPECT_EQ(e.message(), "saving baseline");
  EXPECT_EQ(e.chain(), "saving baseline: writing state.json: disk full");
  EXPECT_STREQ(e.what(), "saving baseline");
  EXPECT_EQ(Error::os("reading x", ENOENT).chain(),
            "reading x: No such file or directory (os error 2)");
}

TEST(ErrorForms, WithContextWrapsOnlyErrors) {
  try {
    with_context("outer", [] { throw Error("inner"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "outer: inner");
  }
  EXPECT_EQ(with_context("outer", [] { return 5; }), 5);
}

}  // namespace
}  // namespace norv
