/*
 * Tests the manifest's JSON form on its own and then against a running development service. The
 * JSON tests fix the exact compact text, round trips, every accepted shape and each refused one,
 * and check that parse errors name the record being read. The ManifestService fixture holds a
 * signed-in client and a fixed key. store_sealed writes a sealed text straight into the folder
 * record, so loads can meet content that save_manifest would not produce. Service faults are
 * injected by method and path prefix.
 */
#include "drive/manifest.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "drive/drive_test_support.h"
#include "platform/base64.h"

namespace norv::drive {
namespace {

const std::string kId(64, 'a');

TEST(ManifestJson, WritesCompactSortedAndOmitsEmptyMembers) {
  Manifest m;
  EXPECT_EQ(manifest_json(m), R"({"entries":{}})");
  // The braces fill the fields in declaration order: sha256, chunks, size, ts.
  m.entries["b.txt"] = {"", {kId}, 38, 0};
  m.entries["a.txt"] = {"", {}, 5, 7};
  m.entries["\xc3\xa9t\xc3\xa9"] = {"h", {"x", "y"}, 1, 2};
  // "Z" sorts before "a" because upper-case letters have smaller bytes, and the accented name,
  // whose bytes start at 0xc3, sorts last.
  m.entries["Z"] = {"s", {}, 0, 0};
  m.entries["q\"\\\n\x01/"] = {};
  EXPECT_EQ(manifest_json(m),
            R"({"entries":{"Z":{"sha256":"s","size":0,"ts":0},)"
            R"("a.txt":{"size":5,"ts":7},)"
            R"("b.txt":{"chunks":[")" + kId + R"("],"size":38,"ts":0},)"
            R"("q\"\\\n\u0001/":{"size":0,"ts":0},)"
            "\"\xc3\xa9t\xc3\xa9\":{\"sha256\":\"h\",\"chunks\":[\"x\",\"y\"],\"size\":1,\"ts\":2}}}");
}

TEST(ManifestJson, WrittenTextReadsBack) {
  Manifest m;
  // The largest uint64_t size must survive the round trip without loss.
  m.entries["one"] = {"", {kId, kId}, 18446744073709551615u, 0};
  m.entries["two"] = {"abc", {}, 0, 99};
  m.entries["tab\tand\x1f"] = {};
  EXPECT_EQ(parse_manifest(manifest_json(m)), m);
}

TEST(ManifestJson, ReadsTheAcceptedShapes) {
  const ManifestEntry only_chunks{"", {"c1"}, 0, 0};
  struct Case {
    const char* text;
    std::map<std::string, ManifestEntry> entries;
  } cases[] = {
      {"{}", {}},
      {"[]", {}},
      {"[{}]", {}},
      {R"( {"entries":{}} )", {}},
      {R"({"other":[1,{"x":2}],"entries":{"f":{"chunks":["c1"]}},"more":null})",
       {{"f", only_chunks}}},
      {R"({"entries":{"f":["s",["c1","c2"],3,4]}})", {{"f", {"s", {"c1", "c2"}, 3, 4}}}},
      {R"({"entries":{"f":["s"]}})", {{"f", {"s", {}, 0, 0}}}},
      {R"({"entries":{"f":[]}})", {{"f", {}}}},
      {R"([{"f":{"sha256":"s","chunks":["c1","c2"],"size":3,"ts":4}}])",
       {{"f", {"s", {"c1", "c2"}, 3, 4}}}},
      {R"({"entries":{"f":{"size":1,"extra":{"deep":[true]}}}})", {{"f", {"", {}, 1, 0}}}},
      // A repeated file name: the later entry wins.
      {R"({"entries":{"f":{"size":1},"f":{"size":2}}})", {{"f", {"", {}, 2, 0}}}},
  };
  // The top level may be the object or a one-element array holding it. An entry may be an object
  // or an array of up to four positional fields in the order sha256, chunks, size, ts, with
  // missing fields left at their defaults.
  for (const auto& c : cases) {
    Manifest m;
    ASSERT_NO_THROW(m = parse_manifest(c.text)) << c.text;
    EXPECT_EQ(m.entries, c.entries) << c.text;
  }
}

TEST(ManifestJson, RefusesWhatIsNotAManifest) {
  const char* bad[] = {
      R"({"entries":{},"entries":{}})",          // duplicate key
      R"({"entries":{"f":{"size":1,"size":2}}})",  // duplicate field of an entry
      R"([{}, {}])",                               // second top-level element
      R"({"entries":{"f":["s",[],1,2,3]}})",       // fifth element of an entry
      R"({"entries":[]})",                         // entries not a map
      R"({"entries":{"f":"text"}})",               // entry of the wrong kind
      R"({"entries":{"f":{"size":-1}}})",          // negative size
      R"({"entries":{"f":{"size":1.0}}})",         // fraction
      R"({"entries":{"f":{"chunks":"c1"}}})",      // chunks not a list
      R"({"entries":{"f":{"chunks":[1]}}})",       // chunk id not a text
      R"({"entries":{"f":{"sha256":null}}})",      // sha256 not a text
      R"({"entries":{}} x)",                       // trailing text
      "null",
      "\"entries\"",
      "",
  };
  // Every text listed must throw Error; the message is not checked here.
  for (const char* text : bad) EXPECT_THROW(parse_manifest(text), Error) << text;
}

TEST(ManifestJson, ParseErrorsNameTheRecord) {
  try {
    // A number at the top names struct Manifest, and a number in an entry's place names struct
    // ManifestEntry.
    parse_manifest("42");
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("struct Manifest"), std::string::npos) << e.message();
  }
  try {
    parse_manifest(R"({"entries":{"f":7}})");
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("struct ManifestEntry"), std::string::npos) << e.message();
  }
}

class ManifestService : public ::testing::Test {
 protected:
  testing::ServiceClient s;
  // fixed_key gives the same key each time, so envelopes stored by store_sealed open in
  // load_manifest.
  const Key key = testing::fixed_key(1);

  void store_sealed(std::string_view plaintext, uint64_t version) {
    s.service.set_folder(testing::kEmail, "drive",
                         {version, base64::encode(encrypt(key, plaintext)), "", 0});
  }
  std::string load_error() {
    try {
      load_manifest(*s.api, key);
    } catch (const Error& e) {
      return e.message();
    }
    return "loaded";
  }
};

TEST_F(ManifestService, NoRecordOrEmptyTextIsAnEmptyManifest) {
  LoadedManifest none = load_manifest(*s.api, key);
  EXPECT_EQ(none.version, 0u);
  EXPECT_TRUE(none.manifest.entries.empty());
  // A record with an empty text keeps its version, 7, but still reads as no entries.
  s.service.set_folder(testing::kEmail, "drive", {7, "", "", 0});
  LoadedManifest empty = load_manifest(*s.api, key);
  EXPECT_EQ(empty.version, 7u);
  EXPECT_TRUE(empty.manifest.entries.empty());
}

TEST_F(ManifestService, SaveThenLoadRoundTripsAndSendsTheFields) {
  Manifest m;
  m.entries["b"] = {"", {std::string(64, 'b')}, 38, 0};
  m.entries["a"] = {"x", {}, 100, 5};
  // Version 1 is accepted when no record exists yet.
  ASSERT_TRUE(save_manifest(*s.api, key, m, 1));
  auto rec = s.service.folder(testing::kEmail, "drive");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->version, 1u);
  // 38 plus 100 gives 138, and the third field sent by save_manifest arrives empty.
  EXPECT_EQ(rec->bytes_total, 138u);
  EXPECT_EQ(rec->name_enc, "");
  EXPECT_EQ(decrypt(key, base64::decode_strict(rec->manifest_b64)), manifest_json(m));
  LoadedManifest back = load_manifest(*s.api, key);
  EXPECT_EQ(back.version, 1u);
  EXPECT_EQ(back.manifest, m);
}

TEST_F(ManifestService, EmptyManifestSavesTheFourteenByteText) {
  ASSERT_TRUE(save_manifest(*s.api, key, Manifest{}, 1));
  auto rec = s.service.folder(testing::kEmail, "drive");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->bytes_total, 0u);
  const std::string sealed = base64::decode_strict(rec->manifest_b64);
  // The text is 14 characters, so its sealed form is 42 bytes.
  EXPECT_EQ(sealed.size(), 14u + ENVELOPE_OVERHEAD);
  EXPECT_EQ(decrypt(key, sealed), R"({"entries":{}})");
}

TEST_F(ManifestService, StaleVersionIsAConflictAndChangesNothing) {
  store_sealed(R"({"entries":{"keep":{"size":1,"ts":0}}})", 5);
  const auto before = s.service.folder(testing::kEmail, "drive");
  // Saving with the stored version 5 is refused. The record's version and text are compared before
  // and after to show that nothing was written.
  EXPECT_FALSE(save_manifest(*s.api, key, Manifest{}, 5));
  const auto after = s.service.folder(testing::kEmail, "drive");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->version, before->version);
  EXPECT_EQ(after->manifest_b64, before->manifest_b64);
}

TEST_F(ManifestService, ServerErrorOnSaveIsAnError) {
  // The fault answers the next PUT under the folders path with 500 and the body "boom". The error
  // carries the status, the reason and the body.
  s.service.add_fault(testing::fault("PUT", "/api/v1/drive/folders/", 500, "boom"));
  try {
    save_manifest(*s.api, key, Manifest{}, 1);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "folders PUT 500 Internal Server Error: boom");
  }
}

TEST_F(ManifestService, UnreadableStoredManifestIsAnErrorNamingIt) {
  const std::string prefix = "манифест Norv Disk не читается: ";
  // Sealed under another key.
  s.service.set_folder(testing::kEmail, "drive",
                       {3, base64::encode(encrypt(testing::fixed_key(2), "{}")), "", 0});
  // Only the decrypt message follows the prefix, since decrypt attaches no cause.
  EXPECT_EQ(load_error(), prefix + "aes-gcm decrypt (неверный ключ?)");
  // Not canonical Base64.
  s.service.set_folder(testing::kEmail, "drive", {3, "QUJD\n", "", 0});
  EXPECT_TRUE(load_error().starts_with(prefix)) << load_error();
  // Opens, but is not manifest JSON.
  store_sealed(R"({"entries":{},"entries":{}})", 3);
  // The JSON reader catches the duplicate key, and its message follows the prefix.
  EXPECT_TRUE(load_error().starts_with(prefix + "duplicate field")) << load_error();
  // An array with a second top-level element is refused by the parser.
  store_sealed("[1,2]", 3);
  EXPECT_TRUE(load_error().starts_with(prefix)) << load_error();
}

TEST_F(ManifestService, ServiceFailuresOfTheLoadKeepTheirText) {
  s.service.add_fault(testing::fault("GET", "/api/v1/drive/folders/", 503, "later"));
  // A 503 on the GET comes out without the load prefix.
  EXPECT_EQ(load_error(), "folders GET 503 Service Unavailable: later");
}

}  // namespace
}  // namespace norv::drive
