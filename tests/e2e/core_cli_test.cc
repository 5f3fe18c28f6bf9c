// The real binary's entry: configuration at start, the refusal of unknown words, the long
// error print and exit codes.
#include <gtest/gtest.h>

#include "tests/support/harness.h"

namespace norv::testing {
namespace {

namespace fs = std::filesystem;

// The exact line printed after "Неизвестная команда: <word>", trailing newline included. stderr is
// compared against it byte for byte.
const std::string kUsage =
    "Использование: norv-drive [login|logout|sync|run|broker|status|drive-sync|drive-code "
    "<код>|osshell <status|register>|autostart <enable|disable|status>]\n";

/// A user whose commands can never reach a Secret Service (not even the developer's own).
UserEnv offline_user() {
  // A socket path that does not exist makes every Secret Service call fail instead of reaching a
  // running session bus.
  UserEnv user;
  user.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/norv-test-bus";
  return user;
}

TEST(CoreCli, FirstRunCreatesTheDefaultConfig) {
  UserEnv user = offline_user();
  // Even a refused word loads (and so creates) the configuration first.
  auto r = user.run({"RUN"});
  // Exit code 2 marks a refused word. The file then holds the defaults, with sync_dir under the
  // temporary home and the three device fields null.
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(read_file(user.config_dir() / "config.json"),
            "{\n"
            "  \"server_url\": \"https://norv.example\",\n"
            "  \"client_id\": \"norv-drive-desktop\",\n"
            "  \"authorize_url\": \"https://norv.example/auth/esia/login\",\n"
            "  \"token_url\": \"https://norv.example/api/v1/auth/oauth/token\",\n"
            "  \"scope\": \"openid profile storage\",\n"
            "  \"sync_dir\": \"" +
                (user.home() / "Norv Drive").string() +
                "\",\n"
                "  \"device_pub\": null,\n"
                "  \"device_id\": null,\n"
                "  \"device_name\": null\n"
                "}");
}

// Matching is exact: a different case, a prefix, an empty word and a trailing hyphen are all
// refused. Only the first word is named, and any words after it are ignored.
TEST(CoreCli, UnknownWordsAreRefusedWithTheUsageLine) {
  UserEnv user = offline_user();
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  } cases[] = {
      {{"RUN"}, "RUN"},
      {{"syn"}, "syn"},
      {{""}, ""},
      {{"status-"}, "status-"},
      {{"login-gui2", "extra", "more"}, "login-gui2"},
      {{"bad\xff"}, "bad\xEF\xBF\xBD"},  // not text: shown with a replacement character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    auto r = user.run(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    // A refused word prints nothing on stdout and exactly two lines on stderr: the word itself,
    // then the usage line.
    EXPECT_EQ(r.err, "Неизвестная команда: " + c.shown + "\n" + kUsage);
  }
}

TEST(CoreCli, BadConfigEndsWithExitCodeOneEvenForUnknownWords) {
  UserEnv user = offline_user();
  // Truncated JSON. Loading fails before the word is examined, which is why the exit code is 1 and
  // no unknown-command line appears.
  write_file(user.config_dir() / "config.json", "{\"server_url\": \"https://a\",");
  auto r = user.run({"RUN"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  const std::string head = "Error: loading config\n\nCaused by:\n    0: parsing config.json\n    1: ";
  // rfind(head, 0) == 0 is a starts-with test. The parser's own message after "1: " is not pinned;
  // only its position suffix and the final newline are.
  EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
  EXPECT_NE(r.err.find(" at line 1 column "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_EQ(r.err.find("Неизвестная команда"), std::string::npos);
  // The file is left as it was: a broken configuration is never replaced by defaults.
  EXPECT_EQ(read_file(user.config_dir() / "config.json"), "{\"server_url\": \"https://a\",");
}

TEST(CoreCli, ErrorChainsOfTheLoadAsPrinted) {
  UserEnv user = offline_user();
  const fs::path file = user.config_dir() / "config.json";
  struct Case {
    std::string content;  // empty: config.json is a folder
    std::string err;
  } cases[] = {
      {"",
       "Error: loading config\n\nCaused by:\n    0: reading " + file.string() +
           "\n    1: read " + file.string() + ": Is a directory (os error 21)\n"},
      {R"({"server_url": "u", "client_id": "c", "authorize_url": "a", "token_url": "t",
 "sync_dir": "d"})",
       "Error: loading config\n\nCaused by:\n    0: parsing config.json\n"
       "    1: missing field `scope` at line 2 column 17\n"},
      {R"({"server_url": "u", "server_url": "v"})",
       "Error: loading config\n\nCaused by:\n    0: parsing config.json\n"
       "    1: duplicate field `server_url` at line 1 column 32\n"},
      {R"(["u", "c"])",
       "Error: loading config\n\nCaused by:\n    0: parsing config.json\n"
       "    1: invalid length 2, expected struct Config with 9 elements at line 1 column 10\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    // remove_all clears the previous case's file or folder, so each case starts from nothing,
    // whatever the one before it left.
    fs::remove_all(file);
    // A folder in place of the file fails at the read step, not at parsing; "os error 21" is
    // EISDIR.
    if (c.content.empty()) fs::create_directories(file);
    else write_file(file, c.content);
    // "status" is used because any command loads the configuration first. Each of these errors
    // ends the run before the command's own work, leaving stdout empty.
    auto r = user.run({"status"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CoreCli, LocalTestUrlIsResetOnDiskAndOverridesAreNot) {
  UserEnv user = offline_user();
  const fs::path file = user.config_dir() / "config.json";
  // The localhost server URL is rewritten on disk to the default, together with the authorize and
  // token URLs. client_id, scope, sync_dir and device_id keep their values from the file.
  write_file(file, R"({"server_url": "http://localhost:8000", "client_id": "mine",
    "authorize_url": "x", "token_url": "y", "scope": "s", "sync_dir": "/srv/docs",
    "device_id": "dev-1"})");
  user.env["NORV_CLIENT_ID"] = "from-env";
  // The trailing double slash would be visible if the override were written out; the expected file
  // holds neither environment value.
  user.env["NORV_SERVER_URL"] = "https://override.example//";
  auto r = user.run({"RUN"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"server_url\": \"https://norv.example\",\n"
            "  \"client_id\": \"mine\",\n"
            "  \"authorize_url\": \"https://norv.example/auth/esia/login\",\n"
            "  \"token_url\": \"https://norv.example/api/v1/auth/oauth/token\",\n"
            "  \"scope\": \"s\",\n"
            "  \"sync_dir\": \"/srv/docs\",\n"
            "  \"device_pub\": null,\n"
            "  \"device_id\": \"dev-1\",\n"
            "  \"device_name\": null\n"
            "}");
}

}  // namespace
}  // namespace norv::testing
