/*
 * Checks the reply parsers of records.h by comparing one-line renderings. Each record type has a
 * show function, and reader wraps a parser so that a thrown Error becomes "error: " plus its
 * chain. Each table row pairs such a reader with a reply text and the expected line. The tables
 * cover defaults, object and array forms, strict value types, failures inside nested items and
 * texts that are not records at all. A last test damages valid replies at random and requires
 * every failure to be the reader's own Error with a position.
 */
#include "core/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "base/error.h"

namespace norv::api {
namespace {

// Each record is shown as one line so that a table row can state the whole expected value.
std::string opt(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "none"; }

// Joins without spaces or quotes, so ["aa","bb"] shows as [aa,bb] and an empty vector as [].
std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

// Fields are joined by single spaces, so an empty string shows as a doubled space.
// DeviceOut{"dev", "", false} becomes "dev  off", and a KeyOut with only exists false becomes "no
// 0".
std::string show(const UploadUrl& r) { return r.doc_id + " " + r.put_url + " " + r.s3_key; }
std::string show(const PullItem& r) {
  return r.path + " " + r.doc_id + " " + r.get_url + " " + opt(r.sha256) + " " +
         std::to_string(r.size);
}
std::string show(const Conflict& r) { return r.path + " " + r.local_sha + " " + r.remote_sha; }
// Nested items are wrapped in braces before joining, so an empty plan shows as pull=[] push=[]
// delete=[] conflict=[] up=0.
std::string show(const SyncPlan& r) {
  std::vector<std::string> pull, conflict;
  for (const auto& p : r.pull) pull.push_back("{" + show(p) + "}");
  for (const auto& c : r.conflict) conflict.push_back("{" + show(c) + "}");
  return "pull=" + list(pull) + " push=" + list(r.push) + " delete=" + list(r.delete_local) +
         " conflict=" + list(conflict) + " up=" + std::to_string(r.up_to_date);
}
std::string show(const ChangeItem& r) {
  return r.path + " " + r.doc_id + " " + opt(r.sha256) + " " + (r.deleted ? "deleted" : "live") +
         " " + opt(r.get_url);
}
// Through opt, an absent cursor shows as none and an empty one as "", so a table can tell them
// apart.
std::string show(const Changes& r) {
  std::vector<std::string> items;
  for (const auto& c : r.changes) items.push_back("{" + show(c) + "}");
  return list(items) + " cursor=" + opt(r.cursor) + " more=" + (r.has_more ? "1" : "0");
}
std::string show(const DeviceOut& r) { return r.id + " " + r.name + " " + (r.online ? "on" : "off"); }
std::string show(const KeyOut& r) {
  return std::string(r.exists ? "yes" : "no") + " " + r.salt + " " + r.verifier + " " +
         std::to_string(r.iterations);
}
std::string show(const FolderOut& r) { return std::to_string(r.version) + " " + r.manifest_b64; }
std::string show(const CheckOut& r) { return list(r.missing); }

// Catches only Error. Any other exception escapes the lambda and fails the test, so a row that
// expects an error also checks that the parser reports it in its own type.
template <class F>
std::function<std::string(std::string_view)> reader(F parse) {
  return [parse](std::string_view text) {
    try {
      return show(parse(text));
    } catch (const Error& e) {
      return "error: " + e.chain();
    }
  };
}

const auto upload_url = reader(parse_upload_url);
const auto sync_plan = reader(parse_sync_plan);
const auto changes = reader(parse_changes);
const auto device_out = reader(parse_device_out);
const auto key_out = reader(parse_key_out);
const auto folder_out = reader(parse_folder_out);
const auto check_out = reader(parse_check_out);

// expect is either the show rendering of the parsed record or "error: " followed by the whole
// message.
struct Case {
  std::function<std::string(std::string_view)> read;
  std::string text;
  std::string expect;
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expect) << c.text;
}

// Records whose keys are all optional parse "{}" to their defaults. The others name the first
// missing required key in table order, at the closing brace: column 2 in "{}", and column 27 in
// the 27-character object of the last row.
TEST(Records, EmptyObjectGivesDefaultsOrTheFirstRequiredField) {
  run({
      {sync_plan, "{}", "pull=[] push=[] delete=[] conflict=[] up=0"},
      {changes, "{}", "[] cursor=none more=0"},
      {check_out, "{}", "[]"},
      {upload_url, "{}", "error: missing field `doc_id` at line 1 column 2"},
      {device_out, "{}", "error: missing field `id` at line 1 column 2"},
      {key_out, "{}", "error: missing field `exists` at line 1 column 2"},
      {folder_out, "{}", "error: missing field `version` at line 1 column 2"},
      {upload_url, R"({"s3_key":"k","doc_id":"d"})",
       "error: missing field `put_url` at line 1 column 27"},
  });
}

// Unknown keys such as expires are skipped, and null is taken as none for the optional-string
// fields. The largest u32 and u64 values pass unchanged.
TEST(Records, FullRepliesInObjectForm) {
  run({
      {upload_url, R"({"doc_id":"d1","put_url":"https://s3/p?sig=1","s3_key":"k/1","expires":300})",
       "d1 https://s3/p?sig=1 k/1"},
      {sync_plan,
       R"({"pull":[{"path":"a/b.txt","doc_id":"d","get_url":"u","sha256":"h","size":12},
                   {"path":"c","doc_id":"e","get_url":"v","sha256":null}],
           "push":["x","y/z"],"delete_local":["old"],
           "conflict":[{"path":"p","local_sha":"l","remote_sha":"r"}],"up_to_date":7})",
       "pull=[{a/b.txt d u \"h\" 12},{c e v none 0}] push=[x,y/z] delete=[old] "
       "conflict=[{p l r}] up=7"},
      {changes,
       R"({"changes":[{"path":"a","doc_id":"1"},
                      {"path":"b","doc_id":"2","sha256":"s","deleted":true,"get_url":"g"}],
           "cursor":"c9","has_more":true})",
       "[{a 1 none live none},{b 2 \"s\" deleted \"g\"}] cursor=\"c9\" more=1"},
      {changes, R"({"cursor":null,"has_more":false})", "[] cursor=none more=0"},
      {changes, R"({"cursor":""})", "[] cursor=\"\" more=0"},
      {device_out, R"({"id":"dev","name":"Laptop","online":true})", "dev Laptop on"},
      {device_out, R"({"id":"dev"})", "dev  off"},
      {key_out, R"({"exists":true,"salt":"c2E=","verifier":"dg==","iterations":4294967295})",
       "yes c2E= dg== 4294967295"},
      {key_out, R"({"exists":false})", "no   0"},
      {folder_out, R"({"version":3})", "3 "},
      {folder_out, R"({"manifest_b64":"bQ==","version":18446744073709551615})",
       "18446744073709551615 bQ=="},
      {check_out, R"({"missing":["aa","bb"]})", "[aa,bb]"},
  });
}

// Array elements fill fields in the reader's table order. Trailing optional fields may be left
// off, but fewer elements than the required fields, or more than all fields, fail. The length
// error is reported at the closing bracket: ["d","u"] is 9 characters long, hence column 9, and
// the four-element array ends at column 17.
TEST(Records, ArrayForm) {
  run({
      {upload_url, R"(["d","u","k"])", "d u k"},
      {upload_url, R"(["d","u"])",
       "error: invalid length 2, expected struct UploadUrl with 3 elements at line 1 column 9"},
      {upload_url, R"(["d","u","k","x"])",
       "error: invalid length 4, expected struct UploadUrl with 3 elements at line 1 column 17"},
      {sync_plan, R"([[["p","d","g"]],["x"]])", "pull=[{p d g none 0}] push=[x] delete=[] conflict=[] up=0"},
      {sync_plan, "[]", "pull=[] push=[] delete=[] conflict=[] up=0"},
      {sync_plan, R"({"pull":[["p","d"]]})",
       "error: invalid length 2, expected struct PullItem with 5 elements at line 1 column 18"},
      {sync_plan, R"({"conflict":[["p"]]})",
       "error: invalid length 1, expected struct Conflict with 3 elements at line 1 column 18"},
      {changes, R"({"changes":[["p"]]})",
       "error: invalid length 1, expected struct ChangeItem with 5 elements at line 1 column 17"},
      {changes, R"([[],"c",true])", "[] cursor=\"c\" more=1"},
      {device_out, "[]", "error: invalid length 0, expected struct DeviceOut with 3 elements at line 1 column 2"},
      {device_out, R"(["i"])", "i  off"},
      {key_out, "[true]", "yes   0"},
      {key_out, "[]", "error: invalid length 0, expected struct KeyOut with 4 elements at line 1 column 2"},
      {folder_out, "[5]", "5 "},
      {folder_out, "[]", "error: invalid length 0, expected struct FolderOut with 2 elements at line 1 column 2"},
      {check_out, R"([["m"]])", "[m]"},
  });
}

// Values are never coerced: 1.0 is not a u64, "true" and 1 are not booleans, and null is refused
// for a plain string. The column is that of the last character of the offending value, so in
// {"up_to_date":1.0} the value ends at column 17. Key matching is case-sensitive, so DOC_ID is
// skipped as unknown. A second doc_id fails at the end of the repeated key, column 22.
TEST(Records, StrictValuesAndTheirErrors) {
  run({
      {sync_plan, R"({"pull":[{"path":"p","doc_id":"d","get_url":"g","size":null}]})",
       "error: invalid type: null, expected u64 at line 1 column 59"},
      {sync_plan, R"({"up_to_date":1.0})",
       "error: invalid type: floating point `1.0`, expected u64 at line 1 column 17"},
      {sync_plan, R"({"up_to_date":-3})",
       "error: invalid value: integer `-3`, expected u64 at line 1 column 16"},
      {key_out, R"({"exists":true,"iterations":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 38"},
      {key_out, R"({"exists":true,"iterations":-1})",
       "error: invalid value: integer `-1`, expected u32 at line 1 column 30"},
      {key_out, R"({"exists":"true"})",
       "error: invalid type: string \"true\", expected a boolean at line 1 column 16"},
      {key_out, R"({"exists":1})",
       "error: invalid type: integer `1`, expected a boolean at line 1 column 11"},
      {device_out, R"({"id":"x","name":null})",
       "error: invalid type: null, expected a string at line 1 column 21"},
      {upload_url, R"({"doc_id":"a","doc_id":"b","put_url":"u","s3_key":"k"})",
       "error: duplicate field `doc_id` at line 1 column 22"},
      {upload_url, R"({"DOC_ID":"a","doc_id":"b","put_url":"u","s3_key":"k"})", "b u k"},
      {check_out, R"({"missing":"aa"})",
       "error: invalid type: string \"aa\", expected a sequence at line 1 column 15"},
      {check_out, R"({"missing":["aa",null]})",
       "error: invalid type: null, expected a string at line 1 column 21"},
      {sync_plan, R"({"push":{}})", "error: invalid type: map, expected a sequence at line 1 column 10"},
  });
}

TEST(Records, OneBadItemFailsTheWholeReply) {
  run({
      {changes, "{\"changes\":[{\"path\":\"a\",\"doc_id\":\"1\"},\n{\"path\":\"b\"}],\"cursor\":\"c\"}",
       "error: missing field `doc_id` at line 2 column 12"},
      {changes, R"({"changes":[{"path":"a","doc_id":"1","deleted":"yes"}]})",
       "error: invalid type: string \"yes\", expected a boolean at line 1 column 52"},
      {sync_plan, R"({"pull":[{"path":"p","doc_id":"d","get_url":"g","sha256":5}]})",
       "error: invalid type: integer `5`, expected a string at line 1 column 58"},
  });
}

// A text that is not an object or array fails with the expected record's name. Syntax errors keep
// the JSON parser's own wording, and an empty text reports column 0. Only whitespace, including
// \r\n and tabs, may follow the value.
TEST(Records, NotARecordAtAll) {
  run({
      {check_out, "null", "error: invalid type: null, expected struct CheckOut at line 1 column 4"},
      {sync_plan, "\"plan\"",
       "error: invalid type: string \"plan\", expected struct SyncPlan at line 1 column 6"},
      {folder_out, "3", "error: invalid type: integer `3`, expected struct FolderOut at line 1 column 1"},
      {changes, R"({"changes":[1]})",
       "error: invalid type: integer `1`, expected struct ChangeItem at line 1 column 13"},
      {sync_plan, "", "error: syntax error while parsing value - unexpected end of input; "
                      "expected '[', '{', or a literal at line 1 column 0"},
      {sync_plan, "<html></html>", "error: syntax error while parsing value - invalid literal; "
                                   "last read: '<' at line 1 column 1"},
      {sync_plan, "{} {}", "error: trailing characters at line 1 column 4"},
      {sync_plan, " {}\r\n\t ", "pull=[] push=[] delete=[] conflict=[] up=0"},
  });
}

TEST(Records, MutatedRepliesFailCleanly) {
  // Damaged replies must end in the reader's own error with a position, never in a crash or
  // a foreign exception.
  const std::string seeds[] = {
      R"({"pull":[{"path":"a","doc_id":"d","get_url":"g","sha256":null,"size":3}],"push":["x"],"delete_local":[],"conflict":[["p","l","r"]],"up_to_date":1})",
      R"({"changes":[{"path":"a","doc_id":"1","sha256":"s","deleted":true,"get_url":null}],"cursor":"c","has_more":false})",
      R"(["d","u","k"])",
      R"({"exists":true,"salt":"c2E=","verifier":"dg==","iterations":4294967295})",
  };
  // Every damaged text goes to all seven parsers, not only the one that fits its seed, so most
  // texts also fail by shape.
  const std::vector<std::function<void(std::string_view)>> parsers = {
      [](std::string_view t) { parse_upload_url(t); }, [](std::string_view t) { parse_sync_plan(t); },
      [](std::string_view t) { parse_changes(t); },    [](std::string_view t) { parse_device_out(t); },
      [](std::string_view t) { parse_key_out(t); },    [](std::string_view t) { parse_folder_out(t); },
      [](std::string_view t) { parse_check_out(t); }};
  // JSON punctuation, digits and the letters of the literals make plausible damage. \x7F adds DEL,
  // \xC3 a lead byte that needs a continuation, and \xFF a byte that never occurs in UTF-8.
  const std::string alphabet = "{}[]\":,.-+eE0123456789truefalsn \n\\u\x7F\xC3\xFF";
  // A fixed seed gives the same damaged texts on every run, since mt19937's sequence is fixed by
  // the standard.
  std::mt19937 rng(12345);
  size_t failures_seen = 0;
  for (const auto& seed : seeds) {
    for (int round = 0; round < 400; ++round) {
      std::string text = seed;
      int edits = 1 + static_cast<int>(rng() % 3);
      // The empty check stops editing once erasures have consumed the text, because rng() %
      // text.size() would then divide by zero.
      for (int e = 0; e < edits && !text.empty(); ++e) {
        size_t at = rng() % text.size();
        switch (rng() % 3) {
          case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
          // erase clamps the count at the string's end, so removing up to four bytes near the end
          // stays within the text.
          case 1: text.erase(at, 1 + rng() % 4); break;
          default: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        }
      }
      for (const auto& parse : parsers) {
        try {
          parse(text);
        } catch (const Error& e) {
          ++failures_seen;
          // Every failure must carry a position, whatever part of the reply was damaged.
          EXPECT_NE(e.message().find(" at line "), std::string::npos) << text << "\n" << e.message();
          // The message must come through lossy_utf8 unchanged even when the damaged text held
          // \xC3 or \xFF bytes.
          EXPECT_EQ(lossy_utf8(e.message()), e.message()) << text;
        }
      }
    }
  }
  // Guards against a run that never reached the error path, which would let the checks in the
  // catch block pass without ever running.
  EXPECT_GT(failures_seen, 0u);
}

}  // namespace
}  // namespace norv::api
