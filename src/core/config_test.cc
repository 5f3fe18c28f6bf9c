/*
 * Tests of `Config`, each run in a fresh temporary home through the `ConfigTest` fixture, which
 * clears the program's variables and restores the environment afterwards. The tests cover loading:
 * a missing file is created with the defaults byte for byte, stored local test URLs are reset and
 * saved, and environment overrides apply in memory only. Parsing is checked for every accepted
 * form and for the exact start of each refusal message. `FaultyDisk` makes chosen disk calls fail
 * so the tests can show that a failed save leaves the earlier file and no temporary file behind.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "base/error.h"
#include "platform/disk.h"
#include "tests/support/faulty_disk.h"
#include "tests/support/harness.h"

namespace norv::config {
namespace {

namespace fs = std::filesystem;
using norv::testing::read_file;
using norv::testing::TempDir;
using norv::testing::write_file;

/// A temporary home with none of the program's variables set; the environment is put back
/// afterwards, as the whole suite may run in one process.
class ConfigTest : public ::testing::Test {
 protected:
  fs::path home() const { return dir_.path(); }
  // The path `Config::path()` resolves to when XDG_CONFIG_HOME is unset or not absolute, as
  // XdgConfigHomeOnlyWhenAbsolute shows.
  fs::path file() const { return home() / ".config" / "norvdrive" / "config.json"; }

  TempDir dir_;
  // Declared after `dir_`, so the temporary home exists before `plain_user_environment` receives
  // its path. Members are destroyed in reverse order, so the environment is restored before the
  // folder goes.
  norv::testing::ScopedEnv env_{norv::testing::plain_user_environment(dir_.path())};
};

std::string default_file(const fs::path& home) {
  // The exact text `to_json` gives for `Config::defaults()`: nine keys in order, a two-space
  // indent and no newline after the closing brace.
  return "{\n"
         "  \"server_url\": \"https://norv.example\",\n"
         "  \"client_id\": \"norv-drive-desktop\",\n"
         "  \"authorize_url\": \"https://norv.example/auth/esia/login\",\n"
         "  \"token_url\": \"https://norv.example/api/v1/auth/oauth/token\",\n"
         "  \"scope\": \"openid profile storage\",\n"
         "  \"sync_dir\": \"" +
         (home / "Norv Drive").string() +
         "\",\n"
         "  \"device_pub\": null,\n"
         "  \"device_id\": null,\n"
         "  \"device_name\": null\n"
         "}";
}

/// A file with every key; `server_url` and the device fields vary per test.
std::string full_file(const std::string& server_url) {
  // `server_url` is spliced in unescaped, so callers pass URLs without quotes or backslashes.
  // Every other value is a distinct marker, which lets tests tell kept fields from reset ones.
  return R"({"server_url": ")" + server_url +
         R"(", "client_id": "cid", "authorize_url": "A", "token_url": "T",
             "scope": "s", "sync_dir": "/data/sync", "device_pub": "pub",
             "device_id": "dev-1", "device_name": "laptop"})";
}

TEST_F(ConfigTest, MissingFileIsCreatedWithTheDefaultsByteForByte) {
  // Checked first because `default_file` hard-codes this origin; a build with another
  // NORV_DEFAULT_SERVER_URL fails here rather than in a confusing byte comparison.
  EXPECT_STREQ(DEFAULT_SERVER_URL, "https://norv.example");
  Config c = Config::load();
  EXPECT_EQ(read_file(file()), default_file(home()));
  EXPECT_EQ(c.to_json(), default_file(home()));
  EXPECT_EQ(c.server_url, "https://norv.example");
  EXPECT_EQ(c.sync_dir, home() / "Norv Drive");
  EXPECT_FALSE(c.device_pub);
  EXPECT_FALSE(c.device_id);
  EXPECT_FALSE(c.device_name);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()),
            1);
}

// A relative XDG_CONFIG_HOME is ignored and the path falls back to `home/.config`; the fixture
// restores the variable afterwards.
TEST_F(ConfigTest, XdgConfigHomeOnlyWhenAbsolute) {
  setenv("XDG_CONFIG_HOME", (home() / "xdg").c_str(), 1);
  EXPECT_EQ(Config::path(), home() / "xdg" / "norvdrive" / "config.json");
  setenv("XDG_CONFIG_HOME", "relative/xdg", 1);
  EXPECT_EQ(Config::path(), file());
}

// In the array form, values are positional. So in the seven-element case "pub" is `device_pub`,
// and `device_id` and `device_name` stay empty; in the nine-element case the null is `device_pub`.
TEST_F(ConfigTest, ParseAcceptsTheSpecifiedForms) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> device_id;
    std::optional<std::string> device_name;
  } cases[] = {
      {"all keys", full_file("https://a"), "dev-1", "laptop"},
      {"any order, unknown keys, null and missing optionals",
       R"({"extra": [1, {"x": 2}], "sync_dir": "/data/sync", "scope": "s", "token_url": "T",
           "authorize_url": "A", "client_id": "cid", "server_url": "https://a",
           "device_id": null})",
       std::nullopt, std::nullopt},
      {"array form, trailing optionals missing",
       R"(["https://a", "cid", "A", "T", "s", "/data/sync", "pub"])", std::nullopt,
       std::nullopt},
      {"array form, all nine", R"(["https://a", "cid", "A", "T", "s", "/data/sync", null,
                                    "dev-1", "laptop"])",
       "dev-1", "laptop"},
      {"whitespace after the object", full_file("https://a") + " \n\t ", "dev-1", "laptop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = Config::parse(c.text);
    EXPECT_EQ(cfg.server_url, "https://a");
    EXPECT_EQ(cfg.client_id, "cid");
    EXPECT_EQ(cfg.authorize_url, "A");
    EXPECT_EQ(cfg.token_url, "T");
    EXPECT_EQ(cfg.scope, "s");
    EXPECT_EQ(cfg.sync_dir, fs::path("/data/sync"));
    EXPECT_EQ(cfg.device_id, c.device_id);
    EXPECT_EQ(cfg.device_name, c.device_name);
  }
}

TEST_F(ConfigTest, ParseRefusesWithTheReadersMessage) {
  struct Case {
    const char* name;
    std::string text;
    std::string message_prefix;
  } cases[] = {
      {"missing scope",
       R"({"server_url": "u", "client_id": "c", "authorize_url": "a", "token_url": "t",
           "sync_dir": "d"})",
       "missing field `scope` at line 2"},
      {"duplicate key",
       R"({"server_url": "u", "server_url": "v", "client_id": "c", "authorize_url": "a",
           "token_url": "t", "scope": "s", "sync_dir": "d"})",
       "duplicate field `server_url` at line 1"},
      {"wrong type", R"({"server_url": 5})", "invalid type: integer `5`, expected a string"},
      {"optional of wrong type",
       R"({"server_url": "u", "client_id": "c", "authorize_url": "a", "token_url": "t",
           "scope": "s", "sync_dir": "d", "device_id": 7})",
       "invalid type: integer `7`"},
      {"array ends before a required value", R"(["u", "c", "a"])",
       "invalid length 3, expected struct Config with 9 elements"},
      {"array too long", R"(["u","c","a","t","s","d",null,null,null,null])",
       "invalid length 10, expected struct Config with 9 elements"},
      {"not a record", R"("text")", "invalid type: string \"text\", expected struct Config"},
      {"trailing data", full_file("u") + " {}", "trailing characters at line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Config::parse(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      // `rfind(prefix, 0) == 0` only checks that the chain starts with the prefix. Any column or
      // line detail after the prefix is left unchecked.
      EXPECT_EQ(e.chain().rfind(c.message_prefix, 0), 0u) << e.chain();
    }
  }
}

// The file lacks `scope`, so parsing fails after the read succeeds, and the context from `load`
// sits between the caller's context and the reader's message.
TEST_F(ConfigTest, LoadErrorChains) {
  // The entry adds "loading config"; the load adds the step; the reader's message is last.
  write_file(file(), R"({"server_url": "u", "client_id": "c", "authorize_url": "a",
    "token_url": "t", "sync_dir": "d"})");
  try {
    with_context("loading config", [] { return Config::load(); });
    FAIL() << "loaded";
  } catch (const Error& e) {
    ASSERT_EQ(e.messages().size(), 3u) << e.chain();
    EXPECT_EQ(e.messages()[0], "loading config");
    EXPECT_EQ(e.messages()[1], "parsing config.json");
    // Column 38 is the closing brace on the second line: 4 spaces plus `"token_url": "t",
    // "sync_dir": "d"` make 37 characters, so the brace is the 38th.
    EXPECT_EQ(e.messages()[2], "missing field `scope` at line 2 column 38");
  }

  // An unreadable file is an error, never replaced by defaults.
  fs::remove(file());
  // A folder at the file's path passes `disk::exists`, so `load` takes the reading branch and the
  // read fails with EISDIR instead of writing the defaults.
  fs::create_directories(file());
  try {
    Config::load();
    FAIL() << "loaded";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "reading " + file().string() + ": read " + file().string() + ": Is a directory (os error 21)");
  }
  EXPECT_TRUE(fs::is_directory(file()));
}

// On a first start the save of the defaults is not caught inside `load`, unlike the save after a
// URL reset. A failure to create the folder therefore ends the load with an Error.
TEST_F(ConfigTest, SaveErrorOnCreateEndsTheLoad) {
  // A file where the folder should be: the folder cannot be made.
  write_file(home() / ".config" / "norvdrive", "not a folder");
  EXPECT_THROW(Config::load(), Error);
}

TEST_F(ConfigTest, LocalTestUrlsAreResetAndSaved) {
  struct Case {
    std::string url;
    bool reset;
  } cases[] = {
      {"http://127.0.0.1:8000", true},
      {"http://localhost:8000/api", true},
      {"https://x.example/?via=127.0.0.1:8000", true},
      {"http://127.0.0.1:8001", false},
      {"http://LOCALHOST:8000", false},
      {"http://localhost:800", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    write_file(file(), full_file(c.url));
    Config cfg = Config::load();
    if (c.reset) {
      EXPECT_EQ(cfg.server_url, "https://norv.example");
      EXPECT_EQ(cfg.authorize_url, "https://norv.example/auth/esia/login");
      EXPECT_EQ(cfg.token_url, "https://norv.example/api/v1/auth/oauth/token");
      // Everything else stays, and the file now holds exactly what was loaded.
      EXPECT_EQ(cfg.client_id, "cid");
      EXPECT_EQ(cfg.scope, "s");
      EXPECT_EQ(cfg.sync_dir, fs::path("/data/sync"));
      EXPECT_EQ(cfg.device_pub, "pub");
      EXPECT_EQ(cfg.device_id, "dev-1");
      EXPECT_EQ(cfg.device_name, "laptop");
      EXPECT_EQ(read_file(file()), cfg.to_json());
    } else {
      EXPECT_EQ(cfg.server_url, c.url);
      EXPECT_EQ(cfg.token_url, "T");
      // A URL that is not reset is never saved, so the file keeps its original bytes.
      EXPECT_EQ(read_file(file()), full_file(c.url));
    }
  }
}

TEST_F(ConfigTest, AFailedSaveKeepsTheEarlierFileAndTheNextLoadSavesAgain) {
  // Each entry in `kDiskFaults` names one operation, one error and the message a plain save must
  // report for that failure.
  for (const auto& c : testing::kDiskFaults) {
    SCOPED_TRACE(c.message);
    write_file(file(), full_file("http://127.0.0.1:8000"));
    testing::FaultyDisk disk;
    Config cfg;
    {
      // Disk calls go through the `FaultyDisk` only inside this block; the real disk is used again
      // after it.
      disk::ScopedCalls scoped(disk);
      // The reset of a local test URL is saved on load; a failed save leaves the reset values
      // for this run.
      disk.fail(c.op, file(), c.err);
      // `load` swallows the save error after a reset, so it still returns the reset values.
      ASSERT_NO_THROW(cfg = Config::load());
      EXPECT_EQ(disk.injected(), 1);
      EXPECT_EQ(cfg.server_url, "https://norv.example");
      EXPECT_EQ(read_file(file()), full_file("http://127.0.0.1:8000"));
      EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1)
          << "no temporary file is left";

      // A plain save says which file and what failed.
      disk.fail(c.op, file(), c.err);
      try {
        cfg.save();
        FAIL() << "saved";
      } catch (const Error& e) {
        // `c.told(file())` is the message chain expected from this fault. Because `file()` is no
        // link, `save_target` returns it unchanged and the fault hits the file that is replaced.
        EXPECT_EQ(e.chain(), c.told(file()));
      }
      EXPECT_EQ(read_file(file()), full_file("http://127.0.0.1:8000"));
    }
    // Once the disk takes writes again, the next start saves the reset.
    cfg = Config::load();
    EXPECT_EQ(cfg.server_url, "https://norv.example");
    EXPECT_EQ(Config::parse(read_file(file())).server_url, "https://norv.example");
    EXPECT_EQ(Config::parse(read_file(file())).device_id, "dev-1");
  }
}

TEST_F(ConfigTest, EnvironmentOverridesApplyInMemoryOnly) {
  write_file(file(), full_file("https://stored.example"));
  setenv("NORV_SERVER_URL", "http://127.0.0.1:9000//", 1);
  setenv("NORV_CLIENT_ID", "", 1);
  setenv("NORV_SYNC_DIR", "rel/sync", 1);
  Config cfg = Config::load();
  EXPECT_EQ(cfg.server_url, "http://127.0.0.1:9000");
  EXPECT_EQ(cfg.authorize_url, "http://127.0.0.1:9000/auth/esia/login");
  EXPECT_EQ(cfg.token_url, "http://127.0.0.1:9000/api/v1/auth/oauth/token");
  EXPECT_EQ(cfg.client_id, "");  // set but empty still counts
  EXPECT_EQ(cfg.sync_dir, fs::path("rel/sync"));
  // Overrides are applied after any save, so the stored file is untouched.
  EXPECT_EQ(read_file(file()), full_file("https://stored.example"));

  // The specific URL variables win over the ones derived from the server URL.
  setenv("NORV_TOKEN_URL", "https://token.example/t", 1);
  // Only NORV_SERVER_URL is trimmed, so this trailing slash is kept.
  setenv("NORV_AUTHORIZE_URL", "https://auth.example/a/", 1);
  cfg = Config::load();
  EXPECT_EQ(cfg.token_url, "https://token.example/t");
  EXPECT_EQ(cfg.authorize_url, "https://auth.example/a/");

  // A value that is not valid text is skipped; the stored or derived value stays.
  setenv("NORV_CLIENT_ID", "bad\xff", 1);
  // An invalid server URL is skipped entirely, so neither the URL nor the derived auth URLs change
  // from the stored values.
  setenv("NORV_SERVER_URL", "\xc3", 1);
  cfg = Config::load();
  EXPECT_EQ(cfg.client_id, "cid");
  EXPECT_EQ(cfg.server_url, "https://stored.example");
}

// `load` checks for a local URL before it applies overrides. With no file on disk it saves the
// defaults, and the override then replaces the URLs in memory only.
TEST_F(ConfigTest, OverrideOfALocalTestUrlIsNotReset) {
  // The reset looks at the stored value only; an override to port 8000 is the user's choice.
  setenv("NORV_SERVER_URL", "http://127.0.0.1:8000/", 1);
  Config cfg = Config::load();
  EXPECT_EQ(cfg.server_url, "http://127.0.0.1:8000");
  EXPECT_EQ(read_file(file()), default_file(home()));
}

TEST_F(ConfigTest, ExtraKeyIsDroppedOnSave) {
  std::string text = full_file("https://a");
  // Inserting at index 1 puts the unknown key right after the opening brace.
  text.insert(1, R"("theme": "dark", )");
  write_file(file(), text);
  Config cfg = Config::load();
  cfg.save();
  const std::string saved = read_file(file());
  EXPECT_EQ(saved.find("theme"), std::string::npos);
  // `save` writes only the nine fields, so parsing the saved text and writing it again gives the
  // same bytes.
  EXPECT_EQ(Config::parse(saved).to_json(), saved);
  EXPECT_EQ(saved.back(), '}');
}

TEST_F(ConfigTest, SaveThroughALinkReplacesTheLinkedFile) {
  const fs::path real = home() / "dotfiles" / "norv.json";
  write_file(real, full_file("https://a"));
  fs::create_directories(file().parent_path());
  // `save_target` follows the link through `disk::real_path`, so the file in "dotfiles" is
  // replaced while the link stays.
  fs::create_symlink(real, file());
  Config cfg = Config::load();
  cfg.device_id = "dev-9";
  cfg.save();
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(read_file(real), cfg.to_json());
}

TEST_F(ConfigTest, SyncDirThatIsNotTextCannotBeSaved) {
  Config cfg = Config::defaults();
  // `to_json` runs while the arguments of `replace_file` are evaluated, before any file is opened.
  // The dump error becomes an Error and no config.json appears, though `save` has already created
  // the folder.
  cfg.sync_dir = fs::path("/tmp/bad\xff");
  try {
    cfg.save();
    FAIL() << "saved";
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("invalid UTF-8"), std::string::npos) << e.message();
  }
  EXPECT_FALSE(fs::exists(file()));
}

// An empty `device_name` falls through to the next source, but an empty COMPUTERNAME gives the
// fixed default without trying HOSTNAME (fourth case). A COMPUTERNAME that is not valid text
// counts as unset, so HOSTNAME is used.
TEST_F(ConfigTest, DeviceNameFallbacks) {
  struct Case {
    std::optional<std::string> device_name;
    std::optional<std::string> computername;
    std::optional<std::string> hostname;
    std::string want;
  } cases[] = {
      {"desk", "pc", "host", "desk"},
      {"", "pc", "host", "pc"},
      {std::nullopt, std::nullopt, "host", "host"},
      {"", "", "host", "Устройство Norv"},
      {std::nullopt, std::nullopt, "", "Устройство Norv"},
      {std::nullopt, std::nullopt, std::nullopt, "Устройство Norv"},
      {std::nullopt, "bad\xff", "host", "host"},
  };
  for (const auto& c : cases) {
    auto set = [](const char* name, const std::optional<std::string>& v) {
      if (v) setenv(name, v->c_str(), 1);
      else unsetenv(name);
    };
    set("COMPUTERNAME", c.computername);
    set("HOSTNAME", c.hostname);
    Config cfg = Config::defaults();
    cfg.device_name = c.device_name;
    EXPECT_EQ(cfg.device_name_or_host(), c.want)
        << c.device_name.value_or("<none>") << " / " << c.computername.value_or("<unset>")
        << " / " << c.hostname.value_or("<unset>");
  }
}

// `disk::exists` accepts any kind of entry, even a plain file named "Documents". `drive_dir` only
// builds the path and never creates the folder.
TEST_F(ConfigTest, DriveDirUsesDocumentsWhenItExists) {
  EXPECT_EQ(drive_dir(), home() / "NorvDrive");
  write_file(home() / "Documents", "any kind of entry counts");
  EXPECT_EQ(drive_dir(), home() / "Documents" / "NorvDrive");
  fs::remove(home() / "Documents");
  fs::create_directory(home() / "Documents");
  EXPECT_EQ(drive_dir(), home() / "Documents" / "NorvDrive");
  EXPECT_FALSE(fs::exists(home() / "Documents" / "NorvDrive"));
}

TEST_F(ConfigTest, EnsureSyncDir) {
  Config cfg = Config::defaults();
  cfg.sync_dir = home() / "a" / "b" / "c";
  EXPECT_EQ(cfg.ensure_sync_dir(), cfg.sync_dir);
  EXPECT_TRUE(fs::is_directory(cfg.sync_dir));
  // `create_folders` treats an existing folder as success, so a second call returns the same path.
  EXPECT_EQ(cfg.ensure_sync_dir(), cfg.sync_dir);  // existing folder is success

  write_file(home() / "blocker", "x");
  // A plain file in the middle of the path makes the mkdir fail with ENOTDIR. The error carries
  // the context from `ensure_sync_dir` followed by the disk layer's message.
  cfg.sync_dir = home() / "blocker" / "sync";
  try {
    cfg.ensure_sync_dir();
    FAIL() << "created";
  } catch (const Error& e) {
    ASSERT_EQ(e.messages().size(), 2u);
    EXPECT_EQ(e.messages()[0], "creating sync dir " + cfg.sync_dir.string());
    EXPECT_EQ(e.messages()[1], "mkdir " + cfg.sync_dir.string() + ": Not a directory (os error 20)");
  }
}

}  // namespace
}  // namespace norv::config
