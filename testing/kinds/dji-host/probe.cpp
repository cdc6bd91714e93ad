#include "testing/kinds/dji-host/probe.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/task.h"
#include "internal/dji/shared/property/property.h"
#include "internal/dji/shared/setting/setting.h"

namespace tarvo::kinds::dji_host {

namespace {

namespace property = dji::property;
namespace setting = dji::setting;
using namespace std::chrono_literals;

enum class ModeCode : std::int64_t { kIdle = 0, kDebug = 2, kWorking = 4 };
const property::IntEnumTable<ModeCode> kModeNumbers = {
    {0, ModeCode::kIdle}, {2, ModeCode::kDebug}, {4, ModeCode::kWorking}};
const property::StringEnumTable<ModeCode> kModeTexts = {
    {"idle", ModeCode::kIdle}, {"debug", ModeCode::kDebug}, {"working", ModeCode::kWorking}};

constexpr const char* kHeard = "probe/count/heard";

class ProbeImp final : public Probe {
 public:
  ProbeImp(std::shared_ptr<dji::shared::Component> cmpt, std::shared_ptr<dji::router::Router> router,
           const nlohmann::json& settings)
      : cmpt_(std::move(cmpt)) {
    const logging::Logger log = cmpt_->GetLogger("probe");
    quiet_ = property::New(log, cmpt_, router, "probe/quiet")
                 .Telemetry("", nullptr)
                 .ReadSimple(property::Source::kDock, {"silent_mode"})
                 .AsBoolFromOnOff()
                 .Toggle(std::nullopt, std::nullopt, "", "")
                 .Build();
    mode_ = property::New(log, cmpt_, router, "probe/mode")
                .Telemetry("", nullptr)
                .Telemetry("desc", property::StringFromEnum<ModeCode>(nullptr, kModeTexts))
                .ReadSimple(property::Source::kDock, {"mode_code"})
                .AsEnum(ModeCode::kIdle)
                .FromInt(kModeNumbers)
                .BuildReadOnly();
    count_ = property::New(log, cmpt_, router, "probe/count")
                 .Telemetry("", nullptr)
                 .Echo(1s)
                 .ReadSimple(property::Source::kDock, {"count"})
                 .AsInt()
                 .FromInt()
                 .BuildReadOnly();
    position_ = property::New(log, cmpt_, router, "probe/position")
                    .Telemetry("", nullptr)
                    .BuildReadOnlyCustom(
                        [](const property::Value&, const nlohmann::json* data,
                           property::Source source) -> Result<property::Value> {
                          if (source != property::Source::kAircraft) {
                            return Fail(property::ErrUnexpectedSource);
                          }
                          if (data == nullptr) {
                            return Fail(property::ErrValueNotFound);
                          }
                          auto p = property::ParsePosition(*data);
                          if (!p) {
                            return Fail(std::move(p.error()));
                          }
                          return property::Value::Of(*p);
                        },
                        property::Value::Of(property::Position{}));
    std::optional<bool> target;
    if (auto it = settings.find("quietTarget"); settings.is_object() && it != settings.end() && it->is_boolean()) {
      target = it->get<bool>();
    }
    auto quiet = quiet_;
    quiet_setting_ = setting::NewSimple<bool>(
        log, "quiet", [quiet](const Context& ctx, const bool& v) { return quiet->Set(ctx, property::Value::Of(v)); },
        [quiet](const std::string& id, property::Callback cb) { return quiet->Subscribe(id, std::move(cb), false); },
        [quiet](const std::string& id) { return quiet->Unsubscribe(id); }, target, 0s);
  }

  void Start(const Context& ctx) override {
    cmpt_->DefineTelemetry(kHeard, false);
    const std::vector<std::shared_ptr<property::PropertyR>> all = {quiet_, mode_, count_, position_};
    for (const auto& p : all) {
      p->Begin();
    }
    // A slow listener: each value a little later, all of them in order.
    auto cmpt = cmpt_;
    (void)count_->Subscribe(
        "heard",
        [cmpt](const property::Value& v) {
          std::this_thread::sleep_for(2ms);
          cmpt->SendTelemetry(kHeard, v.ToJson());
        },
        true);
    TaskGroup tasks(ctx);
    if (quiet_setting_->Get()) {
      tasks.spawn([s = quiet_setting_](const Context& c) { s->Start(c); });
    }
    ctx.wait();
    tasks.stop();
    (void)count_->Unsubscribe("heard");
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      (*it)->End();
    }
    cmpt_->RemoveTelemetry(kHeard);
  }

 private:
  std::shared_ptr<dji::shared::Component> cmpt_;
  std::shared_ptr<property::PropertyRW> quiet_;
  std::shared_ptr<property::PropertyR> mode_;
  std::shared_ptr<property::PropertyR> count_;
  std::shared_ptr<property::PropertyR> position_;
  std::shared_ptr<setting::SettingSimple<bool>> quiet_setting_;
};

}  // namespace

std::unique_ptr<Probe> NewProbe(std::shared_ptr<dji::shared::Component> cmpt,
                                std::shared_ptr<dji::router::Router> router, const nlohmann::json& settings) {
  return std::make_unique<ProbeImp>(std::move(cmpt), std::move(router), settings);
}

}  // namespace tarvo::kinds::dji_host
