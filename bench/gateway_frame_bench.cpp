// The gateway frame: 10,000 unary calls of the test schema through the
// gRPC-Web endpoint on one keep-alive connection, beside the same calls
// over the gRPC endpoint of the same server, both with the same valid
// token; and the token check of a valid robot token with the key set held,
// beside OpenSSL's EVP_DigestVerify of the same signature alone.

#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <openssl/evp.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "corelib-shared/ctxmeta/ctxmeta.h"
#include "corelib/auth/jwk.h"
#include "corelib/auth/jwt.h"
#include "testing/gateway/counter_member.h"
#include "testing/gateway/gatewaytest/v1/counter.grpc.pb.h"
#include "testing/gateway/identity_provider.h"
#include "testing/gateway/web_client.h"

namespace {

using namespace tarvo;
using tarvo::testing::gateway::CounterMember;
using tarvo::testing::gateway::IdentityProvider;
using tarvo::testing::gateway::WebClient;

double SecondsSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_GatewayWebBesideGrpc(benchmark::State& state) {
  IdentityProvider idp;
  CounterMember gw;
  // Port 0 lets the system pick free ports, so the clients below ask the started gateway for the
  // real ones. The gateway is pointed at idp for its keys, and idp is declared first so that it
  // outlives it.
  const nlohmann::json settings = {
      {"address", "127.0.0.1:0"}, {"webAddress", "127.0.0.1:0"}, {"webGateway", true}, {"authAddress", idp.url()}};
  types::v1::ComponentConfig config;
  config.ID = "counter-gateway";
  config.Settings = std::make_shared<const nlohmann::json>(settings);
  // The conditions run in order and stop at the first failure. The last one waits for the first
  // key set, as the valid token could not be checked without it.
  if (!gw.SetConfig(config) ||
      !gw.Start(Context::Background()) || gw.State() != types::v1::ComponentStarted ||
      !gw.token_check()->Client()->WaitFirst(Context::Background())) {
    state.SkipWithError("the gateway did not start");
    return;
  }
  const std::string token = idp.RobotToken("p1", "cs1");
  // Both endpoints get these same headers, whose values repeat what the token was issued for.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"authorization", token}, {"r-p", "p1"}, {"r-cs", "cs1"}};
  auto stub = gatewaytest::v1::Counter::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(gw.GrpcPort()), grpc::InsecureChannelCredentials()));
  WebClient web(gw.WebPort());
  gatewaytest::v1::Ask ask;
  ask.set_data(std::string(64, 'x'));
  // Encoded once, outside the timing, for the gRPC-Web side. The stub serializes ask and parses
  // the answer on every call, so grpc_s includes that work while web_s does not.
  const std::string body = ask.SerializeAsString();
  constexpr int kCalls = 10'000;
  double web_s = 0;
  double grpc_s = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      auto answer = web.Call("/gatewaytest.v1.Counter/Unary", {body}, headers);
      // An empty answer means the call itself failed; a status other than 0, which is OK in gRPC,
      // means that the server refused it.
      if (!answer || answer->grpc_status != 0) {
        state.SkipWithError("a gRPC-Web call failed");
        return;
      }
    }
    web_s += SecondsSince(start);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      // A ClientContext serves one call only, so it is made anew and given its metadata again each
      // time.
      grpc::ClientContext ctx;
      for (const auto& [k, v] : headers) {
        ctx.AddMetadata(k, v);
      }
      gatewaytest::v1::Answer answer;
      if (!stub->Unary(&ctx, ask, &answer).ok()) {
        state.SkipWithError("a gRPC call failed");
        return;
      }
    }
    grpc_s += SecondsSince(start);
    calls += kCalls;
  }
  // calls counts one side, so a full iteration of 10,000 calls each reports 20,000 items.
  state.SetItemsProcessed(calls * 2);
  state.counters["grpcweb_calls_per_s"] = web_s > 0 ? static_cast<double>(calls) / web_s : 0;
  state.counters["grpc_calls_per_s"] = grpc_s > 0 ? static_cast<double>(calls) / grpc_s : 0;
  state.counters["grpcweb_to_grpc_ratio"] = grpc_s > 0 ? web_s / grpc_s : 0;
  (void)gw.Stop();
}
BENCHMARK(BM_GatewayWebBesideGrpc)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TokenCheckBesideVerify(benchmark::State& state) {
  IdentityProvider idp;
  auto client = keyset::JwksClient::Start(idp.url(), std::string(auth::idp::kInternalAudience),
                                          auth::idp::ApiAudience(), std::string(auth::idp::kIssuer));
  // The timed loop must start with the key set already held, or the first check would not measure
  // the check alone.
  if (!client->WaitFirst(Context::Background())) {
    state.SkipWithError("no key set");
    return;
  }
  gateway::TokenCheck check({.authenticate = true});
  check.SetClient(client);
  const std::string token = idp.RobotToken("p1", "cs1");
  // Places the token and its matching headers where a received call would carry them, so Check can
  // run without a server.
  const Context call = ctxmeta::NewIncomingContext(
      Context::Background(), ctxmeta::Metadata{{"authorization", token}, {"r-p", "p1"}, {"r-cs", "cs1"}});
  // The bare check: the same signature over the same text with the same key.
  auto keys = auth::jwk::ParseKeySet(nlohmann::json{{"keys", {idp.key().JWK()}}}.dump());
  auto segments = auth::jwt::Split(token);
  auto signature = auth::jwt::Base64URLDecode(segments->signature);
  // A JWT signature covers the encoded header, the dot and the encoded claims as they stand in the
  // token. With a header of 20 characters and claims of 100 this takes the first 121.
  const std::string signed_text(token.substr(0, segments->header.size() + 1 + segments->claims.size()));
  // A borrowed pointer: keys owns the key and has to stay alive until the loop ends.
  EVP_PKEY* key = keys->keys.at("k1").get();
  // Both sides repeat 64 times between clock readings, which spreads the cost of reading the
  // clock.
  constexpr int kPerIteration = 64;
  double check_s = 0;
  double verify_s = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPerIteration; ++i) {
      if (!check.Check(call)) {
        state.SkipWithError("the token was refused");
        return;
      }
    }
    check_s += SecondsSince(start);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPerIteration; ++i) {
      EVP_MD_CTX* md = EVP_MD_CTX_new();
      // Both OpenSSL calls report success only as 1, while a bad signature gives 0 and other
      // errors may be negative, so the comparison has to be exact.
      const bool ok =
          EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
          EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                           reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size()) == 1;
      // Freed before ok is looked at, so the early return leaks nothing. Making and freeing the
      // context count towards verify_s.
      EVP_MD_CTX_free(md);
      if (!ok) {
        state.SkipWithError("the signature was refused");
        return;
      }
    }
    verify_s += SecondsSince(start);
    rounds += kPerIteration;
  }
  state.SetItemsProcessed(rounds);
  state.counters["token_checks_per_s"] = check_s > 0 ? static_cast<double>(rounds) / check_s : 0;
  state.counters["verifies_per_s"] = verify_s > 0 ? static_cast<double>(rounds) / verify_s : 0;
  state.counters["token_check_to_verify_ratio"] = verify_s > 0 ? check_s / verify_s : 0;
}
// The library chooses the number of iterations; the ratio still holds, since both sums cover the
// same rounds.
BENCHMARK(BM_TokenCheckBesideVerify);

}  // namespace
