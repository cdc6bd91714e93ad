#include "testing/kinds/map-standin/component.h"

#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/control.h"
#include "internal/shared/embedded-types/callable.h"

namespace tarvo::kinds::map_standin {
namespace {

using nlohmann::json;

std::string Sha256Hex(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += fmt::format("{:02x}", d[i]);
  }
  return out;
}

// The outcome of one request: a success payload or a refusal text.
struct Outcome {
  bool ok = false;
  std::string text;
};

types::CallableImp Service(std::function<Outcome(const std::string&)> fn) {
  auto definition = std::make_shared<types::CallableDefinition>();
  definition->Schema = {R"({"type":"object"})", R"({"type":"object"})"};
  auto handler = [fn = std::move(fn)](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                                      types::CallableResponseQueue responses) {
    const Outcome outcome = fn(request->Payload());
    types::CallableResponse response;
    response.Status = outcome.ok ? types::CallableStatusSuccess : types::CallableStatusFailed;
    (outcome.ok ? response.Payload : response.Msg) = outcome.text;
    response.TxID = request->TxID();
    response.Created = time::Now();
    (void)responses->send(ctx, std::move(response));
    responses->close();
  };
  return types::CallableImp{std::move(definition), std::move(handler)};
}

class StandIn final : public types::Component, public embedded_types::DefaultCallable {
 public:
  ~StandIn() override { StopCalls(); }
  StandIn(std::set<std::string> maps, std::shared_ptr<Record> record)
      : maps_(std::move(maps)), record_(std::move(record)) {}

  Status Run(const Context& ctx) override {
    BootstrapCallableServiceDefinitions();
    AddCallableDefinition("staticMaps/import", Service([this](const std::string& p) { return Import(p); }));
    AddCallableDefinition("staticMaps/load", Service([this](const std::string& p) { return Load(p); }));
    ctx.wait();
    return ctx.status();
  }

 private:
  Outcome Import(const std::string& payload) {
    {
      const core::MutexLock lock(record_->mu);
      record_->requests["staticMaps/import"].push_back(payload);
    }
    const json request = json::parse(payload, nullptr, false);
    if (!request.is_object()) {
      return {false, "failed to unmarshal request"};
    }
    const std::string path = request.value("filePath", json("")).is_string() ? request.value("filePath", "") : "";
    if (path.empty()) {
      return {false, "missing 'filePath' parameter"};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      return {false, fmt::format("error importing map: cannot open {}", path)};
    }
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string content = bytes.str();
    if (content.empty()) {
      return {false, "error importing map: no maps found in archive"};
    }
    const std::string hash = Sha256Hex(content);
    {
      const core::MutexLock lock(record_->mu);
      record_->imported[hash] = content;
    }
    return {true, json{{"hash", hash}}.dump()};
  }

  Outcome Load(const std::string& payload) {
    {
      const core::MutexLock lock(record_->mu);
      record_->requests["staticMaps/load"].push_back(payload);
    }
    const json request = json::parse(payload, nullptr, false);
    if (!request.is_object()) {
      return {false, "failed to unmarshal request; err: not a JSON object"};
    }
    auto text = [&](const char* key) {
      auto it = request.find(key);
      return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string target = text("dynamicMapId");
    if (target.empty()) {
      return {false, "missing 'dynamicMapId' parameter"};
    }
    std::string source = text("sourceHash");
    if (source.empty()) {
      source = text("sourceId");
    }
    if (source.empty()) {
      return {false, "missing 'sourceHash' or 'sourceId' parameter"};
    }
    if (!maps_.contains(target)) {
      return {false, "unknown target dynamic map: " + target};
    }
    const core::MutexLock lock(record_->mu);
    if (!record_->imported.contains(source)) {
      return {false, "error loading map"};
    }
    record_->loads.push_back({source, target});
    return {true, json{{"hash", source}}.dump()};
  }

  const std::set<std::string> maps_;
  const std::shared_ptr<Record> record_;
};

}  // namespace

factory::DefinitionPtr Definition(std::set<std::string> dynamic_maps, std::shared_ptr<Record> record) {
  return factory::BaseDefinition(kKind, [dynamic_maps = std::move(dynamic_maps),
                                         record = std::move(record)](const Context&) -> Result<factory::ComponentPtr> {
    return std::make_shared<StandIn>(dynamic_maps, record);
  });
}

}  // namespace tarvo::kinds::map_standin
