#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "corelib/core/manual_clock.h"
#include "internal/components/int/service-receiver/receiver_test_util.h"
#include "testing/support/test_cert.h"

namespace tarvo::kinds::service_receiver {
namespace {

using namespace testutil;

const tarvo::testing::TestCert& Cert() {
  static const tarvo::testing::TestCert cert = tarvo::testing::MakeTestCert();
  return cert;
}

// Before main, so that gRPC reads both at its first use: the system resolver
// for host names (gRPC's default resolver leaks a few bytes per name lookup,
// which the leak check reports), and the test certificate as the trust roots
// that a TLS client without roots of its own uses.
const bool kEnvironment = [] {
  static const tarvo::testing::TempDir dir;
  const std::string roots = dir.file("roots.pem");
  std::ofstream(roots) << Cert().cert_pem;
  ::setenv("GRPC_DNS_RESOLVER", "native", 1);
  ::setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", roots.c_str(), 1);
  return true;
}();

TEST(ServiceReceiverTlsTest, AHostNameIsReachedOverTlsWithTheRobotToken) {
  ASSERT_TRUE(kEnvironment);
  ScopedManualClock clock;
  auto started = tarvo::testing::PlatformDouble::StartTls(Cert().cert_pem, Cert().key_pem);
  ASSERT_TRUE(started.has_value()) << started.error().what();
  const std::string address = "localhost:" + std::to_string((*started)->grpc_port());
  ReceiverEnv env(std::move(*started), address, "token-tls");
  env.provider->AddCallableDefinition("echo", Service({Answer(types::CallableStatusSuccess, "", "<echo>")}));
  ASSERT_TRUE(env.Start().has_value());
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    if (env.platform->OpenStreams(kRegister) == 1) {
      return true;
    }
    clock.Advance(100ms);
    return false;
  }));
  ASSERT_TRUE(env.PushAndWait(Heartbeat()));
  ASSERT_TRUE(env.PushAndWait(Request("secure", Header("echo", pb::ALL), "sealed")));
  ASSERT_TRUE(env.WaitForSent(3));
  EXPECT_EQ(Summaries(env.Sent(), "secure"),
            (std::vector<std::string>{"ack RECEIVED", "return sealed", "result COMPLETE_SUCCESS"}));
  const auto calls = env.platform->Calls(kRegister);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].Metadata("authorization"), "token-tls");
  EXPECT_EQ(calls[0].Metadata("r-cs"), "rover7");
  EXPECT_EQ(env.LogCount("server address is private IP - using insecure transport"), 0u);
}

}  // namespace
}  // namespace tarvo::kinds::service_receiver
