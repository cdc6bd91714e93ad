// The walk of every method a gateway serves, each called with tokens that
// must be refused: by grpc-js and by connect-node's gRPC-Web transport
// (walk_peer.js, which list the methods from the schemas as they load them),
// and by the hand-framed gRPC-Web client for the methods whose requests
// stream, which connect-node sends only over HTTP/2. Each call must end with
// the refusal's code and text and no answer.
//
//   WalkedGateway gw{.grpc_port = ..., .web_port = ...,
//                    .services = {"quoits.v1.RobotControl"},
//                    .proto_dirs = {TARVO_QUOITS_PROTO_DIR}, .proto_files = {"quoits.proto"}};
//   ExpectEveryMethodRefused(gw, BadTokens(idp, false));
#pragma once

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/gateway/identity_provider.h"
#include "testing/gateway/node_peer.h"
#include "testing/gateway/web_client.h"
#include "testing/support/temp_dir.h"

namespace tarvo::testing::gateway {

struct Refusal {
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;
  int code;
  std::string details;
};

// The tokens every gateway refuses: none, one that is no token, a valid one
// with a scheme word before it, and a valid robot token of another project
// ("r-p" p1, "r-cs" r1 each time). The service gateway gives every refusal
// after the token's presence the code Unknown.
inline std::vector<Refusal> BadTokens(IdentityProvider& idp, bool unknown_after_token = false) {
  const int after = unknown_after_token ? 2 : 16;  // UNKNOWN, UNAUTHENTICATED
  const auto with = [](std::string token) {
    std::vector<std::pair<std::string, std::string>> h{{"r-p", "p1"}, {"r-cs", "r1"}, {"r-s", "main"}};
    if (!token.empty()) {
      h.emplace_back("authorization", std::move(token));
    }
    return h;
  };
  return {{"none", with(""), 16, "token not present"},
          {"not-a-token", with("not-a-token"), after, "invalid token"},
          {"bearer", with("Bearer " + idp.RobotToken("p1", "r1")), after, "invalid token"},
          {"other-project", with(idp.RobotToken("p2", "r1")), after, "project claimed in header is invalid"}};
}

struct WalkedGateway {
  int grpc_port = 0;
  int web_port = 0;
  // Full names, as the gateway registered them.
  std::vector<std::string> services;
  // The schemas' import roots and files, for grpc-js and protoc.
  std::vector<std::string> proto_dirs;
  std::vector<std::string> proto_files;
};

// Every method path of the services, from the generated descriptors.
inline std::set<std::string> MethodsOf(const std::vector<std::string>& services) {
  std::set<std::string> methods;
  for (const auto& name : services) {
    const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(name);
    EXPECT_NE(service, nullptr) << name;
    for (int i = 0; service != nullptr && i < service->method_count(); ++i) {
      methods.insert("/" + service->full_name() + "/" + service->method(i)->name());
    }
  }
  return methods;
}

inline std::string Joined(const std::vector<std::string>& parts, const char* with) {
  std::string out;
  for (const auto& p : parts) {
    out += (out.empty() ? "" : with) + p;
  }
  return out;
}

inline void ExpectEveryMethodRefused(const WalkedGateway& gw, const std::vector<Refusal>& refusals) {
  const std::set<std::string> methods = MethodsOf(gw.services);
  ASSERT_FALSE(methods.empty());
  nlohmann::json cases = nlohmann::json::object();
  std::map<std::string, const Refusal*> by_name;
  for (const auto& r : refusals) {
    cases[r.name] = nlohmann::json::object();
    for (const auto& [k, v] : r.headers) {
      cases[r.name][k] = v;
    }
    by_name[r.name] = &r;
  }
  const auto judge = [&](const char* transport, const std::string& out) {
    std::map<std::string, std::set<std::string>> walked;
    for (const auto& line : JsonLines(out)) {
      ASSERT_TRUE(line.is_object() && !line.contains("crash")) << transport << ": " << out;
      const std::string method = line.value("method", "");
      const std::string name = line.value("case", "");
      ASSERT_TRUE(by_name.contains(name)) << transport << ": " << line.dump();
      walked[name].insert(method);
      if (line.value("skipped", false)) {
        continue;
      }
      const Refusal& r = *by_name[name];
      EXPECT_EQ(line["code"], r.code) << transport << " " << line.dump();
      EXPECT_EQ(line["details"], r.details) << transport << " " << line.dump();
      EXPECT_EQ(line["answers"], 0) << transport << " " << line.dump();
    }
    for (const auto& r : refusals) {
      EXPECT_EQ(walked[r.name], methods) << transport << ": the walk of case " << r.name << " missed methods";
    }
  };

  std::vector<std::string> services = gw.services;
  const std::string grpc_modules = NodeModules("grpc-peers");
  judge("grpc-js", RunNode(fmt::format("NODE_PATH='{}' node '{}' grpc '{}' '{}' '{}' 127.0.0.1:{} '{}'", grpc_modules,
                                        TARVO_GATEWAY_WALK_PEER, Joined(gw.proto_dirs, ","),
                                        Joined(gw.proto_files, ","), Joined(services, ","), gw.grpc_port,
                                        cases.dump())));

  TempDir dir;
  const std::string descriptors = dir.path() + "/walk.desc";
  std::string protoc = "protoc --include_imports --descriptor_set_out='" + descriptors + "'";
  for (const auto& d : gw.proto_dirs) {
    protoc += " -I '" + d + "'";
  }
  for (const auto& f : gw.proto_files) {
    protoc += " '" + f + "'";
  }
  ASSERT_EQ(std::system(protoc.c_str()), 0) << protoc;
  judge("connect-node", RunNode(fmt::format("NODE_PATH='{}' node '{}' web '{}' '{}' http://127.0.0.1:{} '{}'",
                                             NodeModules("gateway-peers"), TARVO_GATEWAY_WALK_PEER, descriptors,
                                             Joined(services, ","), gw.web_port, cases.dump())));

  // Every method over gRPC-Web once more, those whose requests stream too.
  for (const auto& method : methods) {
    for (const auto& r : refusals) {
      WebClient web(gw.web_port);
      auto answer = web.Call(method, {""}, r.headers);
      ASSERT_TRUE(answer) << method;
      EXPECT_EQ(answer->grpc_status, r.code) << method << " " << r.name;
      EXPECT_EQ(answer->grpc_message, r.details) << method << " " << r.name;
      EXPECT_TRUE(answer->messages.empty()) << method << " " << r.name;
    }
  }
}

}  // namespace tarvo::testing::gateway
