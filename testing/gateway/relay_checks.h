// What the end-to-end tests of the relaying gateways (control and command)
// check alike through their grpc-js peers: who reaches whom behind the token
// check (the peer's "tenancy" mode, its lines filed by case), and that a
// client holding 1,000 streams costs the gateway no thread each (its "hold"
// mode); and the site of a gateway that connect-node's gRPC-Web callers
// reach.
//
//   TenancySite site("control-gateway");
//   const TenancyRun strict = RunTenancy(command_for(site.strict.port(), site.Args()));
//   const auto impostors = ByName(strict.cases.at("impostor"));
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/agent_harness.h"
#include "testing/gateway/agent_site.h"
#include "testing/gateway/identity_provider.h"
#include "testing/gateway/node_peer.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::testing::gateway {

// An agent running two gateways of the kind behind the token check of one
// identity provider: "strict", and "open", which lets a user's token stand
// in for a robot's. site is null (with the failure recorded) when either
// does not run.
struct TenancySite {
  explicit TenancySite(const std::string& kind) {
    if (strict.port() == 0 || open.port() == 0) {
      ADD_FAILURE() << "no port to reserve";
      return;
    }
    auto started = StartAgent("robot-site");
    if (!started) {
      return;
    }
    const auto pushed = started->PushSettings(
        {GatewayItem(kind, "strict", strict.port(), {{"authAddress", idp.url()}}),
         GatewayItem(kind, "open", open.port(), {{"authAddress", idp.url()}, {"allowUserTokensForRobots", true}})});
    EXPECT_TRUE(pushed.has_value()) << pushed.error().what();
    if (pushed.has_value() && started->WaitForState(kind + ":strict", "running") &&
        started->WaitForState(kind + ":open", "running")) {
      site = std::move(started);
    } else {
      ADD_FAILURE() << "the gateways of " << kind << " did not run";
    }
  }

  // The peer's arguments: project p1 and a user of it, and the tokens of its
  // cases (a robot of project "a" whose callsign "b_c" joins to the same
  // name as project "a_b" and callsign "c", users of those projects, and
  // two robots and the user of p1).
  nlohmann::json Args() {
    const std::string user_p1 = idp.Sign(idp.UserClaims({{"p1"}}));
    return {{"project", "p1"},
            {"user", user_p1},
            {"robots", nlohmann::json::object()},
            {"tokens",
             {{"robot_a_bc", idp.RobotToken("a", "b_c")},
              {"user_a", idp.Sign(idp.UserClaims({{"a"}}))},
              {"user_ab", idp.Sign(idp.UserClaims({{"a_b"}}))},
              {"robot_p1_r1", idp.RobotToken("p1", "r1")},
              {"robot_p1_r2", idp.RobotToken("p1", "r2")},
              {"user_p1", user_p1}}}};
  }

  IdentityProvider idp;
  ReservedPort strict;
  ReservedPort open;
  std::unique_ptr<AgentHarness> site;
};

// An agent running one gateway of the kind, "gw", without the token check
// and with its gRPC-Web endpoint on a port of its own, and the descriptor set
// of the gateway's schema (proto_file under proto_dir) that connect-node's
// peers read. site is null (with the failure recorded) when connect-node is
// not installed or any of that fails.
struct WebGatewaySite {
  WebGatewaySite(const std::string& kind, const std::string& proto_dir, const std::string& proto_file)
      : modules(NodeModules("gateway-peers")), descriptors(dir.path() + "/schema.desc") {
    if (!std::filesystem::exists(modules + "/@connectrpc/connect-node")) {
      ADD_FAILURE() << "run scripts/install-deps";
      return;
    }
    if (!WriteDescriptorSet(descriptors, proto_dir, proto_file)) {
      ADD_FAILURE() << "no descriptor set of " << proto_file;
      return;
    }
    if (grpc.port() == 0 || web.port() == 0) {
      ADD_FAILURE() << "no port to reserve";
      return;
    }
    auto started = StartAgent("robot-site");
    if (!started) {
      return;
    }
    const auto pushed = started->PushSettings({GatewayItem(kind, "gw", grpc.port(), OpenWebSettings(web.port()))});
    EXPECT_TRUE(pushed.has_value()) << pushed.error().what();
    if (pushed.has_value() && started->WaitForState(kind + ":gw", "running")) {
      site = std::move(started);
    } else {
      ADD_FAILURE() << "the gateway of " << kind << " did not run";
    }
  }

  // connect-node's packages.
  std::string modules;
  TempDir dir;
  std::string descriptors;
  ReservedPort grpc;
  ReservedPort web;
  std::unique_ptr<AgentHarness> site;
};

// A peer's output and its lines filed under their "case".
struct TenancyRun {
  std::map<std::string, std::vector<nlohmann::json>> cases;
  std::string out;
};

inline TenancyRun RunTenancy(const std::string& command) {
  TenancyRun run;
  run.out = RunNode(command);
  for (const nlohmann::json& line : JsonLines(run.out)) {
    run.cases[line.value("case", "")].push_back(line);
  }
  return run;
}

// The lines of a case by their "name".
inline std::map<std::string, nlohmann::json> ByName(const std::vector<nlohmann::json>& lines) {
  std::map<std::string, nlohmann::json> named;
  for (const nlohmann::json& line : lines) {
    named[line["name"]] = line;
  }
  return named;
}

// Runs the peer that command_for(args) starts in its "hold" mode (10
// connections of 100 streams of project p1, left when the go file appears)
// against a gateway already running, and checks that the process's threads
// grow by fewer than 100 while the 1,000 streams (counted as key, each
// answered) are open, and are back to their baseline once they have left.
// what names the streams in the printed figures.
inline void ExpectThousandStreamsHoldNoThreadEach(const std::function<std::string(const nlohmann::json&)>& command_for,
                                                  const std::string& key, std::string_view what) {
  TempDir dir;
  const std::string go = dir.path() + "/go";
  // Every thread counts while the streams are open, gRPC's own too; gRPC's
  // pools may keep idle threads afterwards.
  const ThreadFilter counted = [](std::string_view name) { return !IsGrpcPoolThread(name); };
  const auto before = ProcessResources::Now();
  const auto baseline = ProcessResources::Now(counted);
  NodePeer peer(command_for({{"project", "p1"},
                             {"user", ""},
                             {"robots", nlohmann::json::object()},
                             {"connections", 10},
                             {"per", 100},
                             {"go_file", go}}));
  auto held = peer.Next();
  ASSERT_TRUE(held && held->is_object()) << peer.output();
  const auto holding = ProcessResources::Now();
  EXPECT_EQ((*held)[key], 1000) << held->dump();
  EXPECT_EQ((*held)["answered"], 1000) << held->dump();
  std::cout << "threads with 1000 " << what << " streams open: " << holding.threads << " (" << before.threads
            << " before)" << std::endl;
  EXPECT_LT(holding.threads, before.threads + 100)
      << "threads grew from " << before.ToString() << " to " << holding.ToString() << ": " << holding.thread_names;
  std::ofstream(go).put('\n');
  auto left = peer.Next();
  EXPECT_TRUE(left && left->value("case", "") == "left") << peer.output();
  EXPECT_EQ(peer.Close(), 0) << peer.output();
  // The agent's other parts start and end threads of their own meanwhile:
  // a few of them come and go, none per stream.
  EXPECT_TRUE(BackToBaseline(baseline, kTestWait, {.threads = 8, .fds = 4}, counted));
}

}  // namespace tarvo::testing::gateway
