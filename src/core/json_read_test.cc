/*
 * Checks the reader end to end. parse builds a tree whose values carry the position just after
 * them, and the extractors and the record and map readers turn that tree into typed data or throw
 * an Error. Most cases compare the full text from Error::chain, so each message and its line and
 * column are checked byte for byte. error_of and sample_result turn a thrown Error into its
 * message, so one string column in a table can hold both successful results and failures.
 */
#include "core/json_read.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/error.h"

namespace norv::json {
namespace {

// Returns the message of the Error that f throws, or "<no error>" if f returns normally;
// exceptions of other types are not caught here and leave the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.chain();
  }
  return "<no error>";
}

// The parsed value is dropped, since only whether and how parse throws is compared.
std::string parse_error(std::string_view text) {
  return error_of([&] { parse(text); });
}

TEST(JsonParse, TreeKeepsOrderDuplicatesAndEndPositions) {
  Value v = parse("{\"a\": [1, 2.5, \"x\", -3],\n \"b\": null, \"a\":true}");
  ASSERT_EQ(v.kind, Kind::Object);
  ASSERT_EQ(v.members.size(), 3u);
  EXPECT_EQ(v.members[0].key, "a");
  EXPECT_EQ(v.members[1].key, "b");
  EXPECT_EQ(v.members[2].key, "a");
  EXPECT_EQ(v.members[2].value.kind, Kind::Bool);
  EXPECT_TRUE(v.members[2].value.boolean);

  // Key positions are just after the closing quote; value positions just after the value.
  EXPECT_EQ(v.members[0].key_end.line, 1u);
  EXPECT_EQ(v.members[0].key_end.column, 4u);
  EXPECT_EQ(v.members[1].key_end.line, 2u);
  EXPECT_EQ(v.members[1].key_end.column, 4u);
  EXPECT_EQ(v.members[1].value.end.column, 10u);
  EXPECT_EQ(v.end.line, 2u);
  EXPECT_EQ(v.end.column, 21u);

  const auto& list = v.members[0].value.elements;
  ASSERT_EQ(list.size(), 4u);
  // A number ends at its last digit: `1` reports 8 even though the lexer had already read the
  // comma at byte 9, which the builder subtracts.
  struct Expect {
    Kind kind;
    size_t column;
    std::string describe;
  } expect[] = {{Kind::Unsigned, 8, "integer `1`"},
                {Kind::Float, 13, "floating point `2.5`"},
                {Kind::String, 18, "string \"x\""},
                {Kind::Signed, 22, "integer `-3`"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(list[i].kind, expect[i].kind) << i;
    EXPECT_EQ(list[i].end.column, expect[i].column) << i;
    EXPECT_EQ(list[i].describe(), expect[i].describe) << i;
  }
  // Besides the kind, each number keeps its exact value in the field that matches that kind.
  EXPECT_EQ(list[0].unsigned_int, 1u);
  EXPECT_EQ(list[1].floating, 2.5);
  EXPECT_EQ(list[3].signed_int, -3);
}

TEST(JsonParse, NumberAtEndOfTextAndNumberKinds) {
  // The lexer's look-ahead after a number must not shift its position.
  EXPECT_EQ(parse("12345").end.column, 5u);
  // The look-ahead here reads the space at byte 4, so one is subtracted and 3 is reported; in
  // "12345" the lexer found the end of the text instead, so nothing is subtracted and 5 stays.
  EXPECT_EQ(parse("  7  ").end.column, 3u);

  Value max = parse("18446744073709551615");
  EXPECT_EQ(max.kind, Kind::Unsigned);
  EXPECT_EQ(max.unsigned_int, 18446744073709551615ull);
  Value min = parse("-9223372036854775808");
  EXPECT_EQ(min.kind, Kind::Signed);
  EXPECT_EQ(min.signed_int, INT64_MIN);
  // One past the largest u64 no longer fits, so it becomes Float rather than failing.
  EXPECT_EQ(parse("18446744073709551616").kind, Kind::Float);
  // A fraction or an exponent makes a Float even when the value is a whole number.
  EXPECT_EQ(parse("1.0").kind, Kind::Float);
  EXPECT_EQ(parse("1e3").kind, Kind::Float);
  Value text = parse("\"caf\\u00e9 \\\"q\\\"\"");
  EXPECT_EQ(text.text, "caf\xC3\xA9 \"q\"");
}

TEST(JsonParse, SyntaxErrorsNameTheProblemAndPlace) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
           "literal at line 1 column 0"},
      {"{\"a\" 1}",
       "syntax error while parsing object separator - unexpected number literal; expected ':' "
       "at line 1 column 6"},
      {"  \n  {\"a\":1,}",
       "syntax error while parsing object key - unexpected '}'; expected string literal at "
       "line 2 column 10"},
      {"{\"a\":1", "syntax error while parsing object - unexpected end of input; expected '}' "
                   "at line 1 column 6"},
      {"tru", "syntax error while parsing value - invalid literal; last read: 'tru' at line 1 "
              "column 3"},
      {"[1 2]", "syntax error while parsing array - unexpected number literal; expected ']' at "
                "line 1 column 4"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1x", "trailing characters at line 1 column 2"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"01", "trailing characters at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
  };
  // The offending byte counts as read, so `{"a" 1}` points at the 1 in column 6 and the empty text
  // points at column 0. Once the top-level value is complete, any later problem is "trailing
  // characters"; that is why "01" fails at its second digit. The byte-order mark is refused before
  // nlohmann sees the text, at column 1.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

TEST(JsonParse, RefusesWhatStrictJsonRefuses) {
  // Comments, control characters, bad escapes and invalid UTF-8 are errors, never skipped;
  // the message stays valid UTF-8 even when it quotes the bad byte.
  for (std::string text : {"/* c */ 1", "\"a\nb\"", "\"\\u12\"", "\"\xFF\"", "[1,]", "{,}",
                           "NaN", "'a'", "+1", ".5"}) {
    // These inputs are checked only for an error that carries a position, not for its exact
    // wording.
    std::string message = parse_error(text);
    EXPECT_NE(message, "<no error>") << text;
    EXPECT_NE(message.find(" at line "), std::string::npos) << message;
    // Comparing the message with lossy_utf8 of itself checks that it needs no repair, even where
    // it echoes a raw input byte.
    EXPECT_EQ(lossy_utf8(message), message);
  }
  // The bad byte is the second byte of the text, so the error points at column 2.
  EXPECT_EQ(parse_error("\"\xFF\""),
            "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last "
            "read: '\"\xEF\xBF\xBD' at line 1 column 2");
}

TEST(JsonParse, DepthLimit) {
  // Exactly kMaxDepth levels of nesting are still accepted.
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  Value v = parse(ok);
  EXPECT_EQ(v.kind, Kind::Array);
  std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  // The 129th bracket is byte 129 and has already been read when its open is refused.
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  for (size_t i = 0; i <= kMaxDepth; ++i) objects += "{\"k\":";
  // Each prefix is five bytes long, so the 129th brace sits at byte 128*5+1 = 641; the text after
  // it is never reached.
  EXPECT_EQ(parse_error(objects + "1"), "recursion limit exceeded at line 1 column 641");
}

// Errors point at the end of the value. "-0" arrives as Signed with value 0 and is accepted. One
// past the u64 maximum is a Float, so it gives a type error, while 4294967296 is an in-range
// integer and gives a value error for u32.
TEST(JsonExtract, StrictTypes) {
  struct Case {
    std::string text;
    std::function<std::string(const Value&)> read;
    std::string result;  // the value read, or the error message
  } cases[] = {
      {"\"x\"", [](const Value& v) { return as_string(v); }, "x"},
      {"5", [](const Value& v) { return as_string(v); },
       "invalid type: integer `5`, expected a string at line 1 column 1"},
      {"null", [](const Value& v) { return as_string(v); },
       "invalid type: null, expected a string at line 1 column 4"},
      {"null", [](const Value& v) { return as_optional_string(v).value_or("<none>"); }, "<none>"},
      {"\"y\"", [](const Value& v) { return as_optional_string(v).value_or("<none>"); }, "y"},
      {"[]", [](const Value& v) { return as_optional_string(v).value_or("<none>"); },
       "invalid type: sequence, expected a string at line 1 column 2"},
      {"true", [](const Value& v) { return std::to_string(as_bool(v)); }, "1"},
      {"1", [](const Value& v) { return std::to_string(as_bool(v)); },
       "invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {"\"true\"", [](const Value& v) { return std::to_string(as_bool(v)); },
       "invalid type: string \"true\", expected a boolean at line 1 column 6"},
      {"18446744073709551615", [](const Value& v) { return std::to_string(as_u64(v)); },
       "18446744073709551615"},
      {"-0", [](const Value& v) { return std::to_string(as_u64(v)); }, "0"},
      {"1.0", [](const Value& v) { return std::to_string(as_u64(v)); },
       "invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
      {"1e2", [](const Value& v) { return std::to_string(as_u64(v)); },
       "invalid type: floating point `1e2`, expected u64 at line 1 column 3"},
      {"-1", [](const Value& v) { return std::to_string(as_u64(v)); },
       "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"18446744073709551616", [](const Value& v) { return std::to_string(as_u64(v)); },
       "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 20"},
      {"\"7\"", [](const Value& v) { return std::to_string(as_u64(v)); },
       "invalid type: string \"7\", expected u64 at line 1 column 3"},
      {"4294967295", [](const Value& v) { return std::to_string(as_u32(v)); }, "4294967295"},
      {"4294967296", [](const Value& v) { return std::to_string(as_u32(v)); },
       "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"-1", [](const Value& v) { return std::to_string(as_u32(v)); },
       "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"[\"a\", \"b\"]",
       [](const Value& v) {
         // Joining with ";" checks both the number of elements and their order.
         std::string out;
         for (const auto& s : as_string_list(v)) out += s + ";";
         return out;
       },
       "a;b;"},
      {"[\"a\", 2]", [](const Value& v) { return std::to_string(as_string_list(v).size()); },
       "invalid type: integer `2`, expected a string at line 1 column 7"},
      {"{}", [](const Value& v) { return std::to_string(as_string_list(v).size()); },
       "invalid type: map, expected a sequence at line 1 column 2"},
  };
  // Parse errors and extraction errors both end up in got, so a single comparison covers either
  // outcome.
  for (const auto& c : cases) {
    std::string got;
    try {
      got = c.read(parse(c.text));
    } catch (const Error& e) {
      got = e.chain();
    }
    EXPECT_EQ(got, c.result) << c.text;
  }
}

/// A small record with one required and two defaulted fields.
struct Sample {
  std::string name;
  // A default other than 0 shows whether size was read or left untouched.
  uint64_t size = 9;
  std::optional<std::string> tag;
};

// The field order name, size, tag is also the element order of the array form. The lambdas write
// into s by reference while read_record runs, before s is returned.
Sample read_sample(const Value& v) {
  Sample s;
  read_record(v, "struct Sample",
              {{"name", true, [&](const Value& x) { s.name = as_string(x); }},
               {"size", false, [&](const Value& x) { s.size = as_u64(x); }},
               {"tag", false, [&](const Value& x) { s.tag = as_optional_string(x); }}});
  return s;
}

std::string sample_result(std::string_view text) {
  try {
    // parse_with hands the parsed tree to read_sample and returns its result.
    Sample s = parse_with(text, read_sample);
    return s.name + "|" + std::to_string(s.size) + "|" + s.tag.value_or("<none>");
  } catch (const Error& e) {
    return e.chain();
  }
}

TEST(JsonRecord, ObjectAndArrayForms) {
  struct Case {
    std::string text;
    std::string result;
  } cases[] = {
      {R"({"tag":"t","size":3,"name":"n"})", "n|3|t"},
      {R"({"name":"n"})", "n|9|<none>"},
      {R"({"name":"n","tag":null})", "n|9|<none>"},
      {R"({"x":{"deep":[1,{"y":null}]},"name":"n","Size":"ignored"})", "n|9|<none>"},
      {R"({})", "missing field `name` at line 1 column 2"},
      {"{\"size\":1,\n\"tag\":\"t\"\n}", "missing field `name` at line 3 column 1"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"n","size":null})", "invalid type: null, expected u64 at line 1 column 23"},
      {R"(["n", 4, "t"])", "n|4|t"},
      {R"(["n"])", "n|9|<none>"},
      {R"(["n", 4, null])", "n|4|<none>"},
      {R"([])", "invalid length 0, expected struct Sample with 3 elements at line 1 column 2"},
      {R"(["n", 4, "t", 1])",
       "invalid length 4, expected struct Sample with 3 elements at line 1 column 16"},
      {R"([5])", "invalid type: integer `5`, expected a string at line 1 column 2"},
      {R"(null)", "invalid type: null, expected struct Sample at line 1 column 4"},
      {R"("n")", "invalid type: string \"n\", expected struct Sample at line 1 column 3"},
      {R"(true)", "invalid type: boolean `true`, expected struct Sample at line 1 column 4"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected struct Sample at line 1 column 3"},
      {R"({"name":"n"} [])", "trailing characters at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(sample_result(c.text), c.result) << c.text;
}

// Members are read in text order, so the -1 ending at column 10 throws before the second "name" is
// seen. In the second text the duplicate tag wins over the missing name, because missing fields
// are checked only after the loop.
TEST(JsonRecord, FirstProblemInTextOrderWins) {
  // A bad value before a duplicate reports the bad value; a missing field comes last.
  EXPECT_EQ(sample_result(R"({"size":-1,"name":"a","name":"b"})"),
            "invalid value: integer `-1`, expected u64 at line 1 column 10");
  EXPECT_EQ(sample_result(R"({"tag":"a","tag":"b"})"),
            "duplicate field `tag` at line 1 column 16");
}

TEST(JsonMap, KeepsOrderAndDuplicates) {
  std::string seen;
  Value v = parse(R"({"b":1,"a":2,"b":3})");
  // Duplicate keys reach the callback in text order, so here "b" is seen twice.
  read_map(v, [&](const std::string& key, const Value& value) {
    seen += key + "=" + std::to_string(as_u64(value)) + ";";
  });
  EXPECT_EQ(seen, "b=1;a=2;b=3;");

  EXPECT_EQ(error_of([] { read_map(parse("[]"), [](const std::string&, const Value&) {}); }),
            "invalid type: sequence, expected a map at line 1 column 2");
  // An error thrown inside the callback propagates unchanged and points at the end of the value,
  // here column 8.
  EXPECT_EQ(error_of([] {
              read_map(parse(R"({"k":"v"})"),
                       [](const std::string&, const Value& x) { as_u64(x); });
            }),
            "invalid type: string \"v\", expected u64 at line 1 column 8");
}

}  // namespace
}  // namespace norv::json
