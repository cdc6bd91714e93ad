// The scanner component's test fixture: the component on a registry with
// paths and a recording outward router, its integrator pair written by the
// scanner double, inside the case's own network namespace where the double
// holds ports 80 and 8091 on 127.0.0.1 and on the scanner's default address.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/services.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/leica/component.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "testing/leica/scanner_double.h"
#include "testing/support/network_namespace.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::leica::testutil {

inline constexpr const char* kScannerAddress = "192.168.42.1";

// Runs the case again in a namespace with the scanner's address; true
// inside it. A case that cannot have one is skipped.
#define LEICA_IN_OWN_NAMESPACE()                                                              \
  do {                                                                                        \
    if (!::tarvo::testing::CanMakeNetworkNamespace()) {                                       \
      GTEST_SKIP() << "no network namespace can be made here";                                \
    }                                                                                         \
    if (!::tarvo::testing::InOwnNetworkNamespace({}, {::tarvo::kinds::leica::testutil::kScannerAddress})) { \
      return;                                                                                 \
    }                                                                                         \
  } while (0)

inline types::v1::ComponentConfig Config(const nlohmann::json& settings) {
  types::v1::ComponentConfig c;
  c.ID = kKind;
  c.Settings = std::make_shared<const nlohmann::json>(settings);
  return c;
}

class Fixture {
 public:
  Fixture() : env_(kKind, kKind) {
    registry::Register(env_.ctx, types::NewPaths(dir_ / "config", dir_ / "cache", dir_ / "tmp"));
    registry::Register(env_.ctx, std::static_pointer_cast<types::OutwardTelemetryRouter>(router_));
    c_->SetLog(logging::Nop().with_output(env_.lines).with_level(logging::Severity::kTrace));
    embedded_types::InitEmbeddedTypes(*c_, env_.ctx);
  }
  ~Fixture() {
    if (c_->State() == types::v1::ComponentStarted) {
      (void)c_->Stop();
    }
    embedded_types::StopEmbeddedTypes(*c_);
  }

  // The scanner double at the address, its integrator pair written where the
  // component reads it.
  std::unique_ptr<tarvo::testing::ScannerDouble> Scanner(tarvo::testing::ScannerDouble::Options options = {}) {
    auto scanner = tarvo::testing::ScannerDouble::Start(std::move(options));
    EXPECT_TRUE(scanner) << (scanner ? "" : scanner.error().what());
    if (!scanner) {
      return nullptr;
    }
    EXPECT_TRUE((*scanner)->WriteIntegratorFiles(dir_ / "res"));
    return std::move(*scanner);
  }

  // The JSON texts published on the topic, in order.
  std::vector<std::string> Published(const std::string& topic) {
    std::vector<std::string> out;
    for (const auto& message : router_->Messages()) {
      bool on_topic = false;
      for (const std::string& endpoint : message->Endpoints()) {
        on_topic = on_topic || endpoint.find("/leica/" + topic) != std::string::npos;
      }
      if (!on_topic) {
        continue;
      }
      auto bytes = message->Payload()->Bytes(types::JSONPayloadCodec);
      out.push_back(bytes ? *bytes : std::string("<no json>"));
    }
    return out;
  }

  std::size_t LinesWith(std::string_view msg) { return env_.LinesWith(msg).size(); }

  tarvo::testing::TempDir dir_;
  embedded_types::testutil::ComponentContext env_;
  std::shared_ptr<embedded_types::testutil::RecordingRouter> router_ =
      std::make_shared<embedded_types::testutil::RecordingRouter>();
  std::shared_ptr<C> c_ = std::make_shared<C>(C::Options{.resource_dir = dir_ / "res"});
};

}  // namespace tarvo::kinds::leica::testutil
