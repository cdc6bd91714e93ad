// API documents of HTTP devices: a generated OpenAPI 3 document of 2,000
// paths, as JSON and as YAML, parsed, built into the v3 model and every
// operation's request, response and topic schemas rendered, beside the bare
// JSON parse of the same JSON bytes (nlohmann::json::parse). Both are timed
// in the same run, taking turns at going first; the "ratio" counters say how
// many times longer the whole reading takes than the bare parse.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "internal/http-api/openapi/document.h"
#include "internal/http-api/openapi/model.h"
#include "internal/http-api/schemas/schemas.h"

namespace {

constexpr int kPaths = 2000;

// Every path has a GET with a query parameter and a JSON response naming a
// shared schema, and a PUT with a JSON body; the schemas refer to each other.
std::string JsonDocument() {
  std::string paths;
  for (int i = 0; i < kPaths; ++i) {
    paths += fmt::format(
        R"({}"/robots/r{}/{{id}}":{{"get":{{"parameters":[{{"in":"path","name":"id","required":true,"schema":{{"type":"integer"}}}},)"
        R"({{"in":"query","name":"limit","schema":{{"type":"integer","minimum":1}}}}],"responses":{{"200":{{"description":"ok",)"
        R"("content":{{"application/json":{{"schema":{{"$ref":"#/components/schemas/Robot{}"}}}}}}}}}}}},)"
        R"("put":{{"requestBody":{{"content":{{"application/json":{{"schema":{{"$ref":"#/components/schemas/Robot{}"}}}}}}}},)"
        R"("responses":{{"200":{{"description":"ok"}}}}}}}})",
        i == 0 ? "" : ",", i, i % 50, i % 50);
  }
  std::string schemas;
  for (int i = 0; i < 50; ++i) {
    schemas += fmt::format(
        R"({}"Robot{}":{{"type":"object","properties":{{"name":{{"type":"string"}},"pose":{{"$ref":"#/components/schemas/Pose"}},)"
        R"("parent":{{"$ref":"#/components/schemas/Robot{}"}}}}}})",
        i == 0 ? "" : ",", i, i);
  }
  return fmt::format(
      R"({{"openapi":"3.0.3","info":{{"title":"bench","version":"1"}},"servers":[{{"url":"http://h/api"}}],"paths":{{{}}},)"
      R"("components":{{"schemas":{{{},"Pose":{{"type":"object","properties":{{"x":{{"type":"number"}},"y":{{"type":"number"}}}}}}}}}}}})",
      paths, schemas);
}

// The same document as YAML, written from the JSON tree in block style.
void WriteYaml(const nlohmann::ordered_json& v, int indent, std::string& out) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      out += pad;
      out += nlohmann::json(it.key()).dump();
      out += ':';
      if (it->is_structured() && !it->empty()) {
        out += '\n';
        WriteYaml(*it, indent + 2, out);
      } else {
        out += ' ';
        out += it->dump();
        out += '\n';
      }
    }
  } else if (v.is_array()) {
    for (const auto& item : v) {
      out += pad;
      out += "-\n";
      if (item.is_structured() && !item.empty()) {
        WriteYaml(item, indent + 2, out);
      } else {
        out += pad;
        out += "  ";
        out += item.dump();
        out += '\n';
      }
    }
  }
}

// Parse, build and render everything the component advertises; the number
// of schema bytes made, or 0 on failure.
std::size_t ReadAndRender(const std::string& text) {
  using namespace tarvo::http_api;
  const tarvo::logging::Logger log = tarvo::logging::Nop();
  auto doc = openapi::Parse(text);
  if (!doc) {
    return 0;
  }
  auto built = openapi::BuildV3(*doc);
  if (!built.Errors.empty()) {
    return 0;
  }
  const tarvo::servicehelpers::RootFunc root = [] { return std::string("bench"); };
  std::size_t bytes = 0;
  for (const auto& [path, item] : built.Model.Paths) {
    for (const auto& [method, op] : item.Operations) {
      const std::string local = fmt::format("apis/a{}/{}", path, method);
      const std::string id = "/bench/" + local;
      const auto query = schemas::extractQueryParametersFromOperation(log, op, "a", path);
      bytes += schemas::generateRequestSchema(path, schemas::BodySchemaV3(log, op, "a", path), id, query).size();
      bytes += schemas::ResponseSchemaV3(log, op, "a", path, id, local, root).size();
      if (method == "get") {
        bytes += schemas::generateTopicSchema(log, id, op, "{}").size();
      }
    }
  }
  return bytes;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void Run(benchmark::State& state, bool yaml) {
  const std::string json_text = JsonDocument();
  std::string yaml_text;
  WriteYaml(nlohmann::ordered_json::parse(json_text), 0, yaml_text);
  const std::string& text = yaml ? yaml_text : json_text;
  if (ReadAndRender(text) == 0) {
    state.SkipWithError("the generated document does not read");
    return;
  }
  double model_seconds = 0;
  double parse_seconds = 0;
  bool model_first = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const auto begun = std::chrono::steady_clock::now();
      if ((side == 0) == model_first) {
        benchmark::DoNotOptimize(ReadAndRender(text));
        model_seconds += Seconds(begun);
      } else {
        benchmark::DoNotOptimize(nlohmann::json::parse(json_text));
        parse_seconds += Seconds(begun);
      }
    }
    model_first = !model_first;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["document_bytes"] = static_cast<double>(text.size());
  state.counters["openapi_model_ms"] = model_seconds * 1e3 / n;
  state.counters["json_parse_ms"] = parse_seconds * 1e3 / n;
  state.counters["openapi_model_to_json_parse_ratio"] = model_seconds / parse_seconds;
}

void BM_OpenAPIModelFromJSON(benchmark::State& state) { Run(state, false); }
BENCHMARK(BM_OpenAPIModelFromJSON)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OpenAPIModelFromYAML(benchmark::State& state) { Run(state, true); }
BENCHMARK(BM_OpenAPIModelFromYAML)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
