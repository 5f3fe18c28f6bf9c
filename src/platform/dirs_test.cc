/*
 * Checks home and the XDG lookups by running each case under a scoped set of environment variables
 * that is restored afterwards.
 */
#include "platform/dirs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "tests/support/harness.h"

namespace norv::dirs {
namespace {

namespace fs = std::filesystem;

/// Sets or removes the XDG variables for one case and puts them back afterwards.
using EnvCase = norv::testing::ScopedEnv;
using Vars = norv::testing::EnvOverrides;

TEST(Dirs, HomeFromTheEnvironmentElseThePasswordDatabase) {
  {
    EnvCase env(Vars{{"HOME", "/home/someone"}});
    EXPECT_EQ(home(), fs::path("/home/someone"));
  }
  // The fallback cases compare against the running user's real password database entry, so that
  // entry must exist.
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  // An empty HOME and an unset one both fall through to the password database.
  for (std::optional<std::string> value : {std::optional<std::string>(""),
                                           std::optional<std::string>()}) {
    EnvCase env(Vars{{"HOME", value}});
    EXPECT_EQ(home(), fs::path(pw->pw_dir));
  }
}

TEST(Dirs, XdgFoldersOnlyFromAbsolutePaths) {
  // The cases are: all unset, all absolute, and relative or empty values, which must give the same
  // defaults as unset.
  struct Case {
    std::optional<std::string> config, data, runtime;
    fs::path want_config, want_data, want_runtime;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "/h/.config", "/h/.local/share",
       fs::temp_directory_path()},
      {"/x/conf", "/x/data", "/run/user/7", "/x/conf", "/x/data", "/run/user/7"},
      {"rel/conf", "", "rel", "/h/.config", "/h/.local/share", fs::temp_directory_path()},
  };
  for (const auto& c : cases) {
    // HOME is fixed to /h, which need not exist, because the functions only join paths.
    EnvCase env(Vars{{"HOME", "/h"},
                 {"XDG_CONFIG_HOME", c.config},
                 {"XDG_DATA_HOME", c.data},
                 {"XDG_RUNTIME_DIR", c.runtime}});
    EXPECT_EQ(config_home(), c.want_config) << c.config.value_or("<unset>");
    EXPECT_EQ(data_home(), c.want_data) << c.data.value_or("<unset>");
    EXPECT_EQ(runtime_dir(), c.want_runtime) << c.runtime.value_or("<unset>");
  }
}

}  // namespace
}  // namespace norv::dirs
