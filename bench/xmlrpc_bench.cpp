// The XML-RPC reader beside its XML library: a getSystemState reply of
// 5,000 topics, as a master writes it, read into values by parseResponse,
// timed beside pugixml parsing the same bytes into its tree alone (with
// the same parse options). Both sides are warmed up untimed and take turns
// at going first.

#include <benchmark/benchmark.h>

#include <chrono>
#include <pugixml.hpp>
#include <string>

#include <fmt/core.h>

#include "roswire/xmlrpc/codec.h"

namespace {

using namespace tarvo;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr int kTopics = 5000;

// A reply laid out as the master's own XML-RPC writer lays it out: one
// element a line where it breaks lines, every text in a string element.
std::string SystemStateReply() {
  std::string out = "<?xml version='1.0'?>\n<methodResponse>\n<params>\n<param>\n<value><array><data>\n";
  out += "<value><int>1</int></value>\n<value><string>current system state</string></value>\n";
  out += "<value><array><data>\n";
  const auto entries = [&](std::string_view prefix, int count, int nodes) {
    out += "<value><array><data>\n";
    for (int i = 0; i < count; ++i) {
      out += fmt::format("<value><array><data>\n<value><string>/robot/{}_{}</string></value>\n<value><array><data>\n",
                         prefix, i);
      for (int n = 0; n < nodes; ++n) {
        out += fmt::format("<value><string>/robot/node_{}</string></value>\n", (i + n) % 97);
      }
      out += "</data></array></value>\n</data></array></value>\n";
    }
    out += "</data></array></value>\n";
  };
  entries("topic", kTopics, 2);      // publishers
  entries("topic", kTopics / 2, 3);  // subscribers
  entries("service", kTopics / 5, 1);
  out += "</data></array></value>\n</data></array></value>\n</param>\n</params>\n</methodResponse>\n";
  return out;
}

bool ParseOurs(const std::string& doc) {
  auto parsed = xmlrpc::parseResponse(doc);
  benchmark::DoNotOptimize(parsed);
  return parsed.has_value() && parsed->ok;
}

bool ParseTree(const std::string& doc) {
  constexpr unsigned kFlags = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi |
                              pugi::parse_declaration | pugi::parse_doctype;
  pugi::xml_document tree;
  const bool ok = static_cast<bool>(tree.load_buffer(doc.data(), doc.size(), kFlags, pugi::encoding_utf8));
  benchmark::DoNotOptimize(tree);
  return ok;
}

void BM_XmlrpcDecodeBesideDom(benchmark::State& state) {
  const std::string doc = SystemStateReply();
  // Warm-up, untimed: both code paths ran once on the same bytes.
  if (!ParseOurs(doc) || !ParseTree(doc)) {
    state.SkipWithError("the reply did not parse");
    return;
  }
  double ours_s = 0;
  double tree_s = 0;
  int rounds = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 4; ++turn) {
      const bool ours_first = turn % 2 == 0;
      for (int side = 0; side < 2; ++side) {
        const auto start = std::chrono::steady_clock::now();
        if (ours_first == (side == 0)) {
          benchmark::DoNotOptimize(ParseOurs(doc));
          ours_s += SecondsSince(start);
        } else {
          benchmark::DoNotOptimize(ParseTree(doc));
          tree_s += SecondsSince(start);
        }
      }
      ++rounds;
    }
  }
  state.counters["topics"] = kTopics;
  state.counters["reply_bytes"] = static_cast<double>(doc.size());
  state.counters["xmlrpc_decode_ms"] = ours_s * 1e3 / rounds;
  state.counters["dom_parse_ms"] = tree_s * 1e3 / rounds;
  state.counters["xmlrpc_decode_to_dom_ratio"] = tree_s > 0 ? ours_s / tree_s : 0;
}
BENCHMARK(BM_XmlrpcDecodeBesideDom)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
