// The broker's capability call against a service that answers without end or too slowly: an
// upstream failure whose detail names the call, the session kept.
#include <gtest/gtest.h>

#include "core/auth.h"
#include "core/service_call.h"
#include "desktop/broker.h"
#include "tests/dev_service/service.h"
#include "tests/support/harness.h"

namespace norv::broker {
namespace {

TEST(BrokerCapability, RepliesWithoutEndOrThatTrickleAreUpstreamFailuresNamingTheCall) {
  testing::PrivateKeyring keyring;
  testing::TempDir data;
  testing::ScopedEnv env(testing::EnvOverrides{{"XDG_DATA_HOME", data.path().string()},
                                               {service_call::DEADLINE_HOOK, "500"}});
  dev::Service service;
  service.start();
  service.add_account("ann@example.test", "pw");
  keyring.store("refresh_token", service.login("ann@example.test").refresh);
  config::Config config = config::Config::defaults();
  config.server_url = service.url();
  http::Client client;

  struct Case {
    dev::Fault fault;
    std::string detail;
  } cases[] = {
      {dev::Fault::endless("POST", "/api/ai/capability"), "ai/capability: reply larger than 1 MiB"},
      {dev::Fault::endless("POST", "/api/ai/capability", uint64_t{1} << 40),
       "ai/capability: reply larger than 1 MiB"},
      {dev::Fault::trickle("POST", "/api/ai/capability"),
       "ai/capability: no complete reply within 500 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    service.add_fault(c.fault);
    Capability got = capability(config, client, "office");
    EXPECT_EQ(got.kind, Capability::Kind::Upstream);
    EXPECT_EQ(got.text, c.detail);
  }
  // The same client answers the next check, and the login stayed.
  EXPECT_EQ(capability(config, client, "office").kind, Capability::Kind::Allowed);
  EXPECT_TRUE(auth::stored_refresh());
}

}  // namespace
}  // namespace norv::broker
