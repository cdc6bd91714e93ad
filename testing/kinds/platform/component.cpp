/*
 * Takes "flow/createFromFolder" calls, stores what each one named on disk in a Record shared with
 * the test, and answers success or the refusal set there. Definition hands the same Record to each
 * instance it builds, so what was recorded outlives the component.
 */
#include "testing/kinds/platform/component.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/control.h"
#include "internal/shared/embedded-types/callable.h"

namespace tarvo::kinds::platform {
namespace {

using nlohmann::json;

class StandIn final : public types::Component, public embedded_types::DefaultCallable {
 public:
  explicit StandIn(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  // The handler captures this, so calls are stopped before record_ and the bases go away.
  ~StandIn() override { StopCalls(); }

  Status Run(const Context& ctx) override {
    BootstrapCallableServiceDefinitions();
    auto definition = std::make_shared<types::CallableDefinition>();
    definition->Schema = {R"({"type":"object"})", R"({"type":"object"})"};
    auto handler = [this](const Context& c, std::shared_ptr<types::CallableRequest> request,
                          types::CallableResponseQueue responses) {
      types::CallableResponse response;
      const std::string refusal = take(request->Payload());
      // An empty refusal means success: the payload is "{}" and Msg stays unset. With "disk full"
      // as refusal the status is failed and Msg is "disk full".
      response.Status = refusal.empty() ? types::CallableStatusSuccess : types::CallableStatusFailed;
      (refusal.empty() ? response.Payload : response.Msg) = refusal.empty() ? "{}" : refusal;
      response.TxID = request->TxID();
      response.Created = time::Now();
      (void)responses->send(c, std::move(response));
      responses->close();
    };
    AddCallableDefinition("flow/createFromFolder", types::CallableImp{std::move(definition), std::move(handler)});
    ctx.wait();
    return ctx.status();
  }

 private:
  // Records the request with what its folder holds; the refusal, if any.
  std::string take(const std::string& payload) {
    Record::Request r{payload, {}, {}};
    // With exceptions off, malformed JSON gives a discarded value, which is no object; the request
    // is then recorded with its raw payload alone.
    const json request = json::parse(payload, nullptr, false);
    if (request.is_object() && request.contains("path") && request["path"].is_string()) {
      const std::string folder = request["path"];
      // A folder that cannot be opened sets ec instead of throwing, which leaves the entries
      // empty.
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        r.entries.push_back(entry.path().filename().string());
      }
      std::sort(r.entries.begin(), r.entries.end());
      std::ifstream in(folder + "/manifest.json", std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      r.manifest = text.str();
    }
    // Locked only after the file reads, so a slow disk does not hold up Requests() or Refuse().
    const core::MutexLock lock(record_->mu);
    record_->requests.push_back(std::move(r));
    return record_->refuse;
  }

  const std::shared_ptr<Record> record_;
};

}  // namespace

factory::DefinitionPtr Definition(std::shared_ptr<Record> record) {
  return factory::BaseDefinition(kKind, [record = std::move(record)](const Context&) -> Result<factory::ComponentPtr> {
    return std::make_shared<StandIn>(record);
  });
}

}  // namespace tarvo::kinds::platform
