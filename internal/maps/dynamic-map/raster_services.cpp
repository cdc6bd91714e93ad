// The raster services of a dynamic map: a raster layer's configuration, and
// one pixel read or written by its coordinates or as the pixel that lies
// under another node of the map (the projection). These services word their
// failures with a colon: "<prefix>: <cause>".
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/graph/errors.h"
#include "corelib/graph/traverse/spatial/transform/transform.h"
#include "internal/maps/common/contracts.h"
#include "internal/maps/common/raster_image.h"
#include "internal/maps/common/settings.h"
#include "internal/maps/dynamic-map/dynamic_map.h"
#include "internal/maps/dynamic-map/services.h"
#include "internal/maps/nodes/rastermap/rastermap.h"
#include "internal/maps/nodes/rastertiler/rastertiler.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/servicehelpers/servicehelpers.h"

namespace tarvo::maps::dynamicmap {

using nlohmann::json;

namespace {

// The largest pixel index a projection may give on either axis: beyond it a
// position (a huge pose, a tiny resolution) would name a pixel no layer has,
// and a tiler would make tiles without end.
constexpr double kMaxPixelIndex = 2147483648.0;  // 2^31

// A signed integer of the request; 0 when missing or null.
Result<std::int64_t> requestInt(const json& request, std::string_view key) {
  // An absent key and one holding null are treated alike, so a request may leave out a coordinate
  // and still address index 0 on that axis.
  auto it = request.find(key);
  if (it == request.end() || it->is_null()) {
    return 0;
  }
  // nlohmann stores signed and unsigned integers apart, and is_number_integer is true for both. An
  // unsigned value above 2^63 - 1 would turn negative in the conversion, so 9223372036854775807
  // passes and 9223372036854775808 is refused. A fraction is refused as well, even 3.0, because it
  // is stored as a floating-point number.
  if (it->is_number_integer() &&
      (!it->is_number_unsigned() || it->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())) {
    return it->get<std::int64_t>();
  }
  return Fail("field '{}' must be an integer, got {}", key, it->is_number() ? "a number" : it->type_name());
}

// The request as an object; a failure is answered with the colon wording.
std::optional<json> decoded(const Context& ctx, const types::CallableRequest& req,
                            const types::CallableResponseQueue& responses) {
  // A caller that gets nullopt must return without sending anything more: the failure has already
  // gone out from here.
  auto request = DecodeRequest(req.Payload());
  if (!request) {
    SendFailed(ctx, req, "failed to unmarshal request: " + request.error().what(), responses);
    return std::nullopt;
  }
  return std::move(*request);
}

// The texts of the request, in order, refused with the colon wording.
bool texts(const Context& ctx, const types::CallableRequest& req, const types::CallableResponseQueue& responses,
           const json& request, std::initializer_list<std::pair<std::string_view, std::string*>> keys) {
  // Stops at the first text of the wrong type, so one request gets one failure. Outputs filled
  // before that keep their values, but a false return means the request is already answered and
  // they are not to be used. Whether an empty text is acceptable is left to the caller.
  for (const auto& [key, out] : keys) {
    auto value = RequestString(request, key, "");
    if (!value) {
      SendFailed(ctx, req, "failed to unmarshal request: " + value.error().what(), responses);
      return false;
    }
    *out = std::move(*value);
  }
  return true;
}

// The colour under "value": a missing one is no colour.
Result<RasterColor> requestColor(const json& request) {
  // Unlike the coordinates a colour has no default. A "value" that is present but null is not
  // taken for a missing one: it goes to RasterColorFromJSON like everything else.
  auto it = request.find("value");
  if (it == request.end()) {
    return Fail("failed to parse color value: missing value");
  }
  auto color = RasterColorFromJSON(*it);
  if (!color) {
    return Fail(color.error(), "failed to parse color value");
  }
  return color;
}

// The node's type is found by a cast to the pixel interface and not by its type name, so a new
// kind of node gains the pixel services by implementing PixelRasterNode. The pointer returned is
// borrowed from the node; callers use it inside the transaction that looked the node up and do not
// keep it.
template <class N>
Result<PixelRasterNode*> pixelNode(const N& node) {
  auto* pixels = dynamic_cast<PixelRasterNode*>(node.Raw().get());
  if (pixels == nullptr) {
    return Fail("node (type {}) does not support pixel access", node.Type());
  }
  return pixels;
}

// The resolution on both axes of a layer, from its configuration.
template <class N>
Result<std::pair<double, double>> rasterResolution(const N& node) {
  // The type name decides which of the two parsers reads "cfg", so a third kind of raster node
  // needs a branch here and in setConfig.
  const std::string type = node.Type();
  const bool tiler = type == rastertiler::kRasterTilerNodeType;
  if (!tiler && type != rastermap::kRasterNodeType) {
    return Fail("node (type {}) is not a raster node", type);
  }
  const std::string_view what = tiler ? "raster tiler config" : "raster config";
  auto cfg = node.GetData("cfg");
  // This test has to come before the general one below, which would otherwise report a tiler
  // without a configuration as a failed read. The special wording is for the tiler only; a plain
  // raster without "cfg" takes the general path.
  if (!cfg && tiler && cfg.error().is(graph::ErrNoSuchData)) {
    return Fail("failed to parse raster tiler config: raster tiler has no config");
  }
  if (!cfg) {
    return Fail(cfg.error(), "failed to get {}", what);
  }
  // The two parsers return different types, so each branch reduces its own result to the pair that
  // project needs.
  if (tiler) {
    auto parsed = ParseRasterTilerConfig(*cfg);
    if (!parsed) {
      return Fail(parsed.error(), "failed to parse {}", what);
    }
    return std::pair{parsed->ResolutionX, parsed->ResolutionY};
  }
  auto parsed = ParseRasterConfig(*cfg);
  if (!parsed) {
    return Fail(parsed.error(), "failed to parse {}", what);
  }
  return std::pair{parsed->ResolutionX, parsed->ResolutionY};
}

// The pixel index of a position over a resolution, halves away from zero;
// refused when it is no number or lies beyond any layer.
Result<std::int64_t> pixelIndex(double position, double resolution, std::string_view axis) {
  // With a resolution of 0.5, a position of 1.25 gives 2.5 and so pixel 3, and -1.25 gives pixel
  // -3. Negative indexes are ordinary results here.
  const double index = std::round(position / resolution);
  // A resolution of zero ends here too: the quotient is infinite, or NaN when the position is also
  // zero. The test must stay ahead of the cast, because converting a double that does not fit the
  // integer type is undefined behaviour.
  if (!std::isfinite(index) || std::abs(index) > kMaxPixelIndex) {
    return Fail("pixel coordinate {} out of range: {} / {}", axis, position, resolution);
  }
  return static_cast<std::int64_t>(index);
}

// Where a target falls on a layer: px and py are rounded indexes, while z keeps the translation's
// third component as it is, neither rounded nor divided by a resolution.
struct Projection {
  std::int64_t px = 0, py = 0;
  double z = 0;
};

// The pixel of the layer under the target node.
template <class M>
Result<Projection> project(const Context& ctx, const M& m, const std::string& rasterID, const std::string& target) {
  auto layer = m.GetNode(rasterID);
  if (!layer) {
    return std::unexpected(layer.error());
  }
  auto resolution = rasterResolution(*layer);
  if (!resolution) {
    return std::unexpected(resolution.error());
  }
  // LookupTransform is given a read view, but project also serves setProjection, which holds a
  // write accessor. The write accessor is turned into a view of the same transaction, so no second
  // one is opened; a read accessor is simply copied.
  graph::MapReadAccessor view = [&] {
    if constexpr (std::is_same_v<M, graph::MapAccessor>) {
      return m.Read();
    } else {
      return m;
    }
  }();
  auto tf = graph::traverse::spatial::transform::LookupTransform(ctx, view, rasterID, target);
  if (!tf) {
    return std::unexpected(tf.error());
  }
  // A transform without a translation is no failure: the default vector stands in for it.
  const auto t = tf->Translation.value_or(transform::Vector3{});
  auto px = pixelIndex(t.X, resolution->first, "x");
  // When x has failed, its error is carried over in py, so the single test below covers both axes,
  // and px holds a value whenever py does.
  auto py = px ? pixelIndex(t.Y, resolution->second, "y") : px;
  if (!py) {
    return std::unexpected(py.error());
  }
  return Projection{*px, *py, t.Z};
}

// The channels are read after conversion to NRGBA, the form in which the write services also take
// their colour. The ordered JSON type keeps the members in the order written here, and the same
// object is used alone by getPixel and nested under "value" by getProjection.
nlohmann::ordered_json colorResponse(const Color& color) {
  const NRGBA c = color.ToNRGBA();
  const RasterColor named{c.R, c.G, c.B, c.A};
  return {{"r", c.R}, {"g", c.G}, {"b", c.B}, {"a", c.A}, {"name", named.Name()}};
}

// The last step of each raster service, run after its transaction has ended. On failure the
// payload is dropped and only the prefix and the cause are sent: the prefix "failed to get pixel"
// and the cause "x" become "failed to get pixel: x".
void answer(const Context& ctx, const types::CallableRequest& req, const types::CallableResponseQueue& responses,
            const Status& done, std::string_view prefix, std::string payload) {
  if (!done) {
    SendFailed(ctx, req, fmt::format("{}: {}", prefix, done.error().what()), responses);
    return;
  }
  servicehelpers::SendServiceResponseSuccess(ctx, req.TxID(), std::move(payload), responses);
}

// Replaces the configuration of an existing raster or raster tiler node. The node's type is known
// only inside the transaction, so the configuration is parsed there and not while the request is
// decoded.
void setConfig(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
               const types::CallableResponseQueue& responses) {
  auto request = decoded(ctx, req, responses);
  std::string id;
  if (!request || !texts(ctx, req, responses, *request, {{"id", &id}})) {
    return;
  }
  if (id.empty()) {
    SendFailed(ctx, req, "id is required", responses);
    return;
  }
  // A request without "config" passes null on, and the parser of the node's type decides what
  // becomes of it.
  const json config = request->value("config", json());
  auto done = map.Map()->ReadWrite(ctx, [&](const Context&, graph::MapAccessor m) -> Status {
    auto node = m.GetNode(id);
    if (!node) {
      return std::unexpected(node.error());
    }
    const std::string type = node->Type();
    if (type == rastermap::kRasterNodeType) {
      // Parsing comes before SetData, so a refused configuration leaves the stored one untouched.
      // What is stored is the parsed configuration written out again, not the JSON of the request.
      auto parsed = ParseRasterConfig(config);
      if (!parsed) {
        return Fail(parsed.error(), "invalid raster config");
      }
      return node->SetData("cfg", RasterMapConfigToJSON(*parsed));
    }
    if (type == rastertiler::kRasterTilerNodeType) {
      auto parsed = ParseRasterTilerConfig(config);
      if (!parsed) {
        return Fail(parsed.error(), "invalid raster tiler config");
      }
      return node->SetData("cfg", RasterTilerConfigToJSON(*parsed));
    }
    // The id is text from the request, so it is quoted and escaped as JSON before it goes into the
    // message.
    std::string quoted;
    canonical_json::AppendQuoted(quoted, id);
    return Fail("node {} (type {}) is not a raster node", quoted, type);
  });
  answer(ctx, req, responses, done, "failed to set raster config", "");
}

// The request of the pixel services: "id", "px", "py" and, for a write,
// the colour, checked in this order; a refusal is answered.
struct PixelRequest {
  std::string id;
  std::int64_t px = 0, py = 0;
  RasterColor color;
};
// The coordinates' types are checked before the id is tested for emptiness, so a request with an
// empty id and a textual "px" is told about "px". With write false a "value" in the request is
// ignored, not refused.
std::optional<PixelRequest> pixelRequest(const Context& ctx, const types::CallableRequest& req,
                                         const types::CallableResponseQueue& responses, bool write) {
  auto request = decoded(ctx, req, responses);
  PixelRequest out;
  if (!request || !texts(ctx, req, responses, *request, {{"id", &out.id}})) {
    return std::nullopt;
  }
  auto px = requestInt(*request, "px");
  auto py = px ? requestInt(*request, "py") : px;
  if (!py) {
    SendFailed(ctx, req, "failed to unmarshal request: " + py.error().what(), responses);
    return std::nullopt;
  }
  out.px = *px;
  out.py = *py;
  if (out.id.empty()) {
    SendFailed(ctx, req, "id is required", responses);
    return std::nullopt;
  }
  if (write) {
    auto color = requestColor(*request);
    if (!color) {
      SendFailed(ctx, req, color.error().what(), responses);
      return std::nullopt;
    }
    out.color = *color;
  }
  return out;
}

// The request of the projection services: "rasterId", "targetNode" and, for
// a write, the colour, checked in this order; a refusal is answered.
struct ProjectionRequest {
  std::string rasterID;
  std::string target;
  RasterColor color;
};
// Both texts are decoded before either is tested for emptiness; when both are empty, "rasterId" is
// the one reported.
std::optional<ProjectionRequest> projectionRequest(const Context& ctx, const types::CallableRequest& req,
                                                   const types::CallableResponseQueue& responses, bool write) {
  auto request = decoded(ctx, req, responses);
  ProjectionRequest out;
  if (!request ||
      !texts(ctx, req, responses, *request, {{"rasterId", &out.rasterID}, {"targetNode", &out.target}})) {
    return std::nullopt;
  }
  if (out.rasterID.empty() || out.target.empty()) {
    SendFailed(ctx, req, out.rasterID.empty() ? "rasterId is required" : "targetNode is required", responses);
    return std::nullopt;
  }
  if (write) {
    auto color = requestColor(*request);
    if (!color) {
      SendFailed(ctx, req, color.error().what(), responses);
      return std::nullopt;
    }
    out.color = *color;
  }
  return out;
}

// The pixel interface of the node of the id.
template <class M>
Result<PixelRasterNode*> pixelsOf(const M& m, const std::string& id) {
  auto node = m.GetNode(id);
  if (!node) {
    return std::unexpected(node.error());
  }
  return pixelNode(*node);
}

// The pixel is read and turned into text inside the read transaction, and the answer is sent once
// it has ended, so the caller's speed does not hold the map.
void getPixel(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
              const types::CallableResponseQueue& responses) {
  auto r = pixelRequest(ctx, req, responses, false);
  if (!r) {
    return;
  }
  std::string payload;
  auto done = map.Read(ctx, [&](const Context&, graph::MapReadAccessor m) -> Status {
    auto pixels = pixelsOf(m, r->id);
    // The two arms of the conditional have different types, so the lookup's error is wrapped in a
    // Result<Color> by hand. A missing node, a node without pixels and a failed read then share
    // one exit.
    auto color = pixels ? (*pixels)->GetPixel(r->px, r->py) : Result<Color>(std::unexpected(pixels.error()));
    if (!color) {
      return std::unexpected(color.error());
    }
    payload = canonical_json::LenientDump(colorResponse(*color));
    return Ok();
  });
  answer(ctx, req, responses, done, "failed to get pixel", std::move(payload));
}

// Takes the write transaction even though the graph itself gains no node or edge: the pixel
// changes inside the node, and SetPixel is given the transaction's own context c.
void setPixel(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
              const types::CallableResponseQueue& responses) {
  auto r = pixelRequest(ctx, req, responses, true);
  if (!r) {
    return;
  }
  auto done = map.Map()->ReadWrite(ctx, [&](const Context& c, graph::MapAccessor m) -> Status {
    auto pixels = pixelsOf(m, r->id);
    if (!pixels) {
      return std::unexpected(pixels.error());
    }
    return (*pixels)->SetPixel(c, r->px, r->py, Color::FromNRGBA(r->color.AsColor()));
  });
  answer(ctx, req, responses, done, "failed to set pixel", "");
}

// Projection and pixel read share one transaction, so the pose, the resolution and the colour
// answered belong to the same state of the map.
void getProjection(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                   const types::CallableResponseQueue& responses) {
  auto r = projectionRequest(ctx, req, responses, false);
  if (!r) {
    return;
  }
  std::string payload;
  auto done = map.Read(ctx, [&](const Context& c, graph::MapReadAccessor m) -> Status {
    auto at = project(c, m, r->rasterID, r->target);
    if (!at) {
      return std::unexpected(at.error());
    }
    auto pixels = pixelsOf(m, r->rasterID);
    auto color = pixels ? (*pixels)->GetPixel(at->px, at->py) : Result<Color>(std::unexpected(pixels.error()));
    if (!color) {
      return std::unexpected(color.error());
    }
    const nlohmann::ordered_json out = {
        {"px", at->px}, {"py", at->py}, {"z_offset", at->z}, {"value", colorResponse(*color)}};
    payload = canonical_json::LenientDump(out);
    return Ok();
  });
  answer(ctx, req, responses, done, "failed to get projection", std::move(payload));
}

// The write counterpart of getProjection. The pixel is worked out inside the write transaction, so
// the target cannot move between the lookup and the write.
void setProjection(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                   const types::CallableResponseQueue& responses) {
  auto r = projectionRequest(ctx, req, responses, true);
  if (!r) {
    return;
  }
  auto done = map.Map()->ReadWrite(ctx, [&](const Context& c, graph::MapAccessor m) -> Status {
    auto at = project(c, m, r->rasterID, r->target);
    // A failed projection skips the node lookup and passes its error on; at is therefore known to
    // hold a value when SetPixel reads it.
    auto pixels = at ? pixelsOf(m, r->rasterID) : Result<PixelRasterNode*>(std::unexpected(at.error()));
    if (!pixels) {
      return std::unexpected(pixels.error());
    }
    return (*pixels)->SetPixel(c, at->px, at->py, Color::FromNRGBA(r->color.AsColor()));
  });
  answer(ctx, req, responses, done, "failed to set projection", "");
}

// Describes the two forms of a colour, a text or an object of channels. It is shared by the
// "unknownColor" of a configuration and the "value" of both write services, so a change here shows
// in all three.
schema::JsonUnion colorSchema() {
  return schema::AnyOf(schema::JsonString().WithDefault(""),
                       schema::JsonObject()
                           .WithProperty("r", schema::JsonInt().WithDefault(0))
                           .WithProperty("g", schema::JsonInt().WithDefault(0))
                           .WithProperty("b", schema::JsonInt().WithDefault(0))
                           .WithProperty("a", schema::JsonInt().WithDefault(0)));
}

}  // namespace

// Publishes the five raster services on the map. The schemas describe the requests; the handlers
// still check the fields themselves, so a new field has to be added in both places.
void AdvertiseRasterServices(const std::shared_ptr<DefaultDynamicMap>& map) {
  using schema::JsonInt;
  using schema::JsonNum;
  using schema::JsonObject;
  using schema::JsonString;
  const auto text = [] { return JsonString().WithDefault(""); };
  auto config = JsonObject()
                    .WithProperty("resolutionX", JsonNum().WithDefault(0))
                    .WithProperty("resolutionY", JsonNum().WithDefault(0))
                    .WithProperty("pixelFormat", JsonString().WithEnum({"gray8", "gray16", "rgba"}).WithDefault("rgba"))
                    .WithProperty("imageFormat", JsonString().WithEnum({"png", "tiff", "raw"}).WithDefault("png"));
  // WithProperty's result is assigned back at each step, so the schema grows by one integer member
  // per key.
  for (const char* key : {"minX", "maxX", "minY", "maxY", "tileWidth", "tileHeight"}) {
    config = config.WithProperty(key, JsonInt().WithDefault(0));
  }
  config = config.WithProperty("unknownColor", colorSchema());
  // A lambda and not one shared object, so each service starts from a fresh schema and the write
  // services can add "value" without the read services showing it.
  const auto pixel = [&] {
    return JsonObject().WithProperty("id", text()).WithProperty("px", JsonInt().WithDefault(0)).WithProperty(
        "py", JsonInt().WithDefault(0));
  };
  const auto projection = [&] {
    return JsonObject().WithProperty("rasterId", text()).WithProperty("targetNode", text());
  };
  AddMapService(map, "/raster/set/config", JsonObject().WithProperty("id", text()).WithProperty("config", config),
                setConfig);
  AddMapService(map, "/raster/get/pixel", pixel(), getPixel);
  AddMapService(map, "/raster/set/pixel", pixel().WithProperty("value", colorSchema()), setPixel);
  AddMapService(map, "/raster/get/projection", projection(), getProjection);
  AddMapService(map, "/raster/set/projection", projection().WithProperty("value", colorSchema()), setProjection);
}

}  // namespace tarvo::maps::dynamicmap
