#include "internal/components/dependency/proxies/instrumentation_proxy.h"

#include <string>
#include <string_view>
#include <utility>

namespace tarvo::proxies {

namespace {

class instrumentationProxy final : public Instrumentation {
 public:
  explicit instrumentationProxy(std::shared_ptr<instrumentation::Instrumentation> noop)
      : noop_(noop != nullptr ? std::move(noop) : instrumentation::NoopInstrumentation()) {}

  void Add(const Context& ctx, std::shared_ptr<instrumentation::Instrumentation> provider) override {
    base_.Add(ctx, std::move(provider));
  }

  instrumentation::EndpointPtr Endpoint(std::string_view topic) override {
    // The fallback is asked for first, at every call.
    auto fallback = noop_->Endpoint(topic);
    return DoWithReturn(base_, [&](instrumentation::Instrumentation& c) { return c.Endpoint(topic); })
        .value_or(std::move(fallback));
  }

 private:
  ProxyBase<instrumentation::Instrumentation> base_;
  std::shared_ptr<instrumentation::Instrumentation> noop_;
};

}  // namespace

std::shared_ptr<Instrumentation> NewInstrumentation(std::shared_ptr<instrumentation::Instrumentation> noop) {
  return std::make_shared<instrumentationProxy>(std::move(noop));
}

}  // namespace tarvo::proxies
