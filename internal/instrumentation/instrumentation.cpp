#include "internal/instrumentation/instrumentation.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace tarvo::instrumentation {

EndpointPtr Endpoint::Expect(std::shared_ptr<const Schemable> /*value*/) { return Expect(Value()); }

void Endpoint::SyncShared(std::shared_ptr<const Value> value) {
  if (value != nullptr) {
    Sync(*value);
  }
}

namespace {

class NoopEndpointImpl final : public Endpoint, public std::enable_shared_from_this<NoopEndpointImpl> {
 public:
  explicit NoopEndpointImpl(std::string topic) : topic_(std::move(topic)) {}

  void Async(const Value& /*value*/) override {}
  EndpointPtr Expect(const Value& /*value*/) override { return shared_from_this(); }
  std::string Schema(std::string_view /*id_prefix*/) override { return {}; }
  void Sync(const Value& /*value*/) override {}
  std::string Topic() override { return topic_; }

 private:
  const std::string topic_;
};

class NoopInstrumentationImpl final : public Instrumentation {
 public:
  EndpointPtr Endpoint(std::string_view topic) override { return NoopEndpoint(std::string(topic)); }
};

}  // namespace

std::shared_ptr<Instrumentation> NoopInstrumentation() { return std::make_shared<NoopInstrumentationImpl>(); }

EndpointPtr NoopEndpoint(std::string topic) { return std::make_shared<NoopEndpointImpl>(std::move(topic)); }

}  // namespace tarvo::instrumentation
