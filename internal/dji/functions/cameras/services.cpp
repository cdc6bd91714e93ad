#include "internal/dji/functions/cameras/services.h"

#include <cctype>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/strings.h"
#include "internal/dji/functions/cameras/manager_imp.h"
#include "internal/shared/integration/operation.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::dji::cameras {

namespace {

using nlohmann::ordered_json;

const char* TypeName(const ordered_json& j) {
  switch (j.type()) {
    case ordered_json::value_t::string:
      return "string";
    case ordered_json::value_t::boolean:
      return "bool";
    case ordered_json::value_t::array:
      return "array";
    case ordered_json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

Error Unmarshal(std::string detail) { return Error(std::move(detail)).wrap("failed to unmarshal request"); }

Result<ordered_json> Parse(std::string_view payload) {
  auto doc = canonical_json::ParseOrdered(payload);
  if (!doc) {
    return Fail(Unmarshal(doc.error().what()));
  }
  return doc;
}

// The JSON forms of the values: a real, a whole number (written without a
// fraction or an exponent), null for zero.
Result<double> Real(const ordered_json& j, const char* into) {
  if (j.is_null()) {
    return 0.0;
  }
  if (!j.is_number()) {
    return Fail(Unmarshal(fmt::format("json: cannot unmarshal {} into value of type {}", TypeName(j), into)));
  }
  return j.get<double>();
}

Result<std::int64_t> Whole(const ordered_json& j, const char* into) {
  if (j.is_null()) {
    return std::int64_t{0};
  }
  if (j.is_number_unsigned() && j.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return Fail(Unmarshal(fmt::format("json: cannot unmarshal number {} into value of type {}", j.dump(), into)));
  }
  if (!j.is_number_integer()) {
    const std::string what = j.is_number() ? "number " + j.dump() : TypeName(j);
    return Fail(Unmarshal(fmt::format("json: cannot unmarshal {} into value of type {}", what, into)));
  }
  return j.get<std::int64_t>();
}

// The members of a record of reals, by key; a later member of the payload
// that names the same key wins.
Result<std::vector<double>> Record(std::string_view payload, const std::vector<const char*>& keys, const char* into) {
  auto j = Parse(payload);
  if (!j) {
    return Fail(std::move(j.error()));
  }
  std::vector<double> values(keys.size(), 0.0);
  if (j->is_null()) {
    return values;
  }
  if (!j->is_object()) {
    return Fail(Unmarshal(fmt::format("json: cannot unmarshal {} into value of type {}", TypeName(*j), into)));
  }
  for (const auto& [name, value] : j->items()) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (tarvo::strings::EqualFold(name, keys[i])) {
        auto v = Real(value, "float64");
        if (!v) {
          return Fail(std::move(v.error()));
        }
        values[i] = *v;
      }
    }
  }
  return values;
}

}  // namespace

Result<double> decodeNumberParam(std::string_view payload) {
  auto j = Parse(payload);
  if (!j) {
    return Fail(std::move(j.error()));
  }
  return Real(*j, "float64");
}

Result<std::int64_t> decodeIntegerParam(std::string_view payload) {
  auto j = Parse(payload);
  if (!j) {
    return Fail(std::move(j.error()));
  }
  return Whole(*j, "int");
}

Result<std::optional<std::vector<Lens>>> decodeLensListParam(std::string_view payload) {
  auto j = Parse(payload);
  if (!j) {
    return Fail(std::move(j.error()));
  }
  if (j->is_null()) {
    return std::optional<std::vector<Lens>>();
  }
  if (!j->is_array()) {
    return Fail(Unmarshal(fmt::format("json: cannot unmarshal {} into value of type []Lens", TypeName(*j))));
  }
  std::vector<Lens> lenses;
  for (const auto& element : *j) {
    auto v = Whole(element, "Lens");
    if (!v) {
      return Fail(std::move(v.error()));
    }
    lenses.push_back(static_cast<Lens>(*v));
  }
  return std::optional<std::vector<Lens>>(std::move(lenses));
}

Result<property::Position> decodePositionParam(std::string_view payload) {
  auto v = Record(payload, {"latitude", "longitude", "altitude"}, "Position");
  if (!v) {
    return Fail(std::move(v.error()));
  }
  return property::Position{.Latitude = (*v)[0], .Longitude = (*v)[1], .Altitude = (*v)[2]};
}

Result<DragSpeed> decodeDragSpeedParam(std::string_view payload) {
  auto v = Record(payload, {"pitchSpeed", "yawSpeed"}, "DragSpeed");
  if (!v) {
    return Fail(std::move(v.error()));
  }
  return DragSpeed{.PitchSpeed = (*v)[0], .YawSpeed = (*v)[1]};
}

Result<AimPointOnScreen> decodeAimPointParam(std::string_view payload) {
  auto v = Record(payload, {"x", "y"}, "AimPointOnScreen");
  if (!v) {
    return Fail(std::move(v.error()));
  }
  return AimPointOnScreen{.X = (*v)[0], .Y = (*v)[1]};
}

namespace {

using Schema = std::shared_ptr<const schema::JsonType>;

Schema NumberSchema() { return std::make_shared<schema::JsonNum>(schema::JsonNum().WithDefault(0)); }

Schema LensListSchema() {
  return std::make_shared<schema::JsonArray<std::int64_t>>(
      schema::JsonArray<std::int64_t>().WithItems(schema::JsonNum().WithDefault(0)));
}

Schema ObjectSchema(const std::vector<const char*>& keys) {
  schema::JsonObject object;
  for (const char* key : keys) {
    object = object.WithProperty(key, schema::JsonNum().WithDefault(0));
  }
  return std::make_shared<schema::JsonObject>(std::move(object));
}

struct Service {
  const char* name;
  Schema request;
  shared::ServiceCallback callback;
};

}  // namespace

void managerImp::startServices(const Context& ctx) {
  using integration::OperationCall;
  // A call still running when the services are removed keeps the manager.
  const std::shared_ptr<managerImp> m = shared_from_this();
  auto none = [&](const char* desc, std::function<Status(managerImp*, const Context&)> op) {
    return integration::OperationService(log_, desc, [m, op = std::move(op)](const OperationCall& call) {
      call.Run([&](const Context& c) { return op(m.get(), c); });
    });
  };
  // A service whose parameter is what decode makes of the payload.
  auto with = [&](const char* desc, auto decode, auto op) {
    return integration::OperationService(log_, desc, [decode, op](const OperationCall& call) {
      auto v = call.Param(decode);
      if (!v) {
        return;
      }
      call.Run([&](const Context& c) { return op(c, *v); });
    });
  };
  auto number = [&](const char* desc, Status (managerImp::*op)(const Context&, double)) {
    return with(desc, decodeNumberParam, [m, op](const Context& c, double v) { return ((*m).*op)(c, v); });
  };
  auto lenses = [&](const char* desc, Status (managerImp::*op)(const Context&, std::optional<std::vector<Lens>>)) {
    return with(desc, decodeLensListParam,
                [m, op](const Context& c, const std::optional<std::vector<Lens>>& v) { return ((*m).*op)(c, v); });
  };
  auto lens = [&](const char* desc, Status (managerImp::*op)(const Context&, Lens)) {
    return with(desc, decodeIntegerParam,
                [m, op](const Context& c, std::int64_t v) { return ((*m).*op)(c, static_cast<Lens>(v)); });
  };
  auto quality = [&](const char* desc, Status (managerImp::*op)(const Context&, StreamQuality)) {
    return with(desc, decodeIntegerParam,
                [m, op](const Context& c, std::int64_t v) { return ((*m).*op)(c, static_cast<StreamQuality>(v)); });
  };

  const std::vector<Service> services = {
      {"cameras/controls/grabAuthority", nullptr,
       none("grab payload authority", [](managerImp* s, const Context& c) { return s->GrabPayloadAuthority(c); })},
      {"cameras/controls/mode/toPhoto", nullptr,
       none("switch to photo mode", [](managerImp* s, const Context& c) { return s->SwitchToPhotoMode(c); })},
      {"cameras/controls/mode/toVideo", nullptr,
       none("switch to video mode", [](managerImp* s, const Context& c) { return s->SwitchToVideoMode(c); })},
      {"cameras/controls/photo/lens/set", LensListSchema(), lenses("set photo lenses", &managerImp::SetPhotoLenses)},
      {"cameras/controls/video/lens/set", LensListSchema(), lenses("set video lenses", &managerImp::SetVideoLenses)},
      {"cameras/controls/zoom/color/set", NumberSchema(), number("set normal zoom", &managerImp::SetZoomColor)},
      {"cameras/controls/zoom/color/reset", nullptr,
       none("reset normal zoom", [](managerImp* s, const Context& c) { return s->ResetZoomColor(c); })},
      {"cameras/controls/zoom/thermal/set", NumberSchema(), number("set thermal zoom", &managerImp::SetZoomThermal)},
      {"cameras/controls/zoom/thermal/reset", nullptr,
       none("reset thermal zoom", [](managerImp* s, const Context& c) { return s->ResetZoomThermal(c); })},
      {"cameras/controls/orientation/lock", nullptr, none("lock gimbal", [](managerImp* s, const Context&) {
         s->LockGimbal();
         return Ok();
       })},
      {"cameras/controls/orientation/unlock", nullptr, none("unlock gimbal", [](managerImp* s, const Context&) {
         s->UnlockGimbal();
         return Ok();
       })},
      {"cameras/controls/orientation/reset", NumberSchema(),
       with("reset gimbal", decodeIntegerParam,
            [m](const Context& c, std::int64_t v) { return m->ResetGimbal(c, GimbalResetMode{v}); })},
      {"cameras/controls/lookAt", ObjectSchema({"latitude", "longitude", "altitude"}),
       with("look at target", decodePositionParam,
            [m](const Context& c, const property::Position& p) { return m->LookAt(c, p); })},
      {"cameras/controls/drag", ObjectSchema({"pitchSpeed", "yawSpeed"}),
       with("drag on screen", decodeDragSpeedParam, [m](const Context& c, const DragSpeed& d) { return m->Drag(c, d); })},
      {"cameras/controls/aim", ObjectSchema({"x", "y"}),
       with("aim on screen", decodeAimPointParam,
            [m](const Context& c, const AimPointOnScreen& a) { return m->Aim(c, a); })},
      {"cameras/controls/splitScreen/on", nullptr,
       none("enable screen split", [](managerImp* s, const Context& c) { return s->EnableScreenSplit(c); })},
      {"cameras/controls/splitScreen/off", nullptr,
       none("disable screen split", [](managerImp* s, const Context& c) { return s->DisableScreenSplit(c); })},
      {"cameras/controls/photo/shoot", nullptr,
       none("take photo", [](managerImp* s, const Context& c) { return s->TakePhoto(c); })},
      {"cameras/controls/video/start", nullptr,
       none("start recording video", [](managerImp* s, const Context& c) { return s->StartRecording(c); })},
      {"cameras/controls/video/stop", nullptr,
       none("stop recording video", [](managerImp* s, const Context& c) { return s->StopRecording(c); })},
      // The stream-lens services change the lens of the running stream
      // directly; the desired stream lenses stay as they are.
      {"cameras/streams/payload/lens/set", NumberSchema(),
       lens("set payload stream lens", &managerImp::setStreamLensPayloadInternal)},
      {"cameras/streams/payload/quality/set", NumberSchema(),
       quality("set payload stream quality", &managerImp::SetStreamQualityPayload)},
      {"cameras/streams/fpv/lens/set", NumberSchema(), lens("set fpv stream lens", &managerImp::setStreamLensFpvInternal)},
      {"cameras/streams/fpv/quality/set", NumberSchema(),
       quality("set fpv stream quality", &managerImp::SetStreamQualityFpv)},
      {"cameras/streams/dock/lens/set", NumberSchema(),
       lens("set dock stream lens", &managerImp::setStreamLensDockInternal)},
      {"cameras/streams/dock/quality/set", NumberSchema(),
       quality("set dock stream quality", &managerImp::SetStreamQualityDock)},
  };
  // The table owns its services while the task runs.
  for (const Service& s : services) {
    cmpt_->AddService(&services, s.name, false, s.request, nullptr, s.callback);
  }
  ctx.wait();
  cmpt_->RemoveAll(&services);
}

}  // namespace tarvo::dji::cameras
