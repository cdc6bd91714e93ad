/*
 * Implements the raster layer node: a configuration and an image that is held as pixels, as
 * encoded bytes or as both, converted when one form is needed and missing. Readers get immutable
 * snapshots, while writers replace the configuration and image pointers, or copy a shared image
 * before changing it. A pixel write drops the encoded bytes, so the next read of "img" encodes
 * again. Room for new images is reserved from an optional pixel budget before allocation and
 * settled afterwards to what the node holds. The content hook is called once the image lock has
 * been released. NewRasterMapNode applies the options, among them the budget, before the node
 * reads its data.
 */
#include "internal/maps/nodes/rastermap/rastermap.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/mutex.h"
#include "corelib/core/saturating.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/graph/errors.h"
#include "corelib/strings/strings.h"
#include "internal/maps/nodes/rastermap/encoding.h"
#include "internal/maps/nodes/rastermap/layer_node.h"

namespace tarvo::maps::rastermap {

namespace {

using nlohmann::json;

// Says which of img_ and encodedCache_ can be relied on: neither, the pixels, the bytes, or both.
// In imageEncodedOnly img_ is null, so code that needs pixels calls ensureDecoded first.
enum class imageState : std::uint8_t {
  imageEmpty = 0,
  imageDecoded = 1,
  imageEncodedOnly = 2,
  imageDecodedAndEncoded = 3,
};

using ConfigPtr = std::shared_ptr<const RasterMapConfig>;

// A node without a configuration gives JSON null, which construct and UnmarshalJSON in turn treat
// as no configuration.
json ConfigJSON(const ConfigPtr& cfg) { return cfg == nullptr ? json(nullptr) : RasterMapConfigToJSON(*cfg); }

// a + b held at the 64-bit limits: an overflowing bound gives a size that the
// allocation then refuses.
std::int64_t AddHeld(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    // A sum overflows only when both numbers have the same sign, so the sign of b alone tells
    // which limit was passed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// The configuration of an image taken without one: its bounds, resolution
// 1.0 on both axes, its pixel kind and the image format.
std::shared_ptr<RasterMapConfig> ConfigOfImage(const Image& image, const ImageFormat& imageFormat) {
  auto c = std::make_shared<RasterMapConfig>();
  const Rect& b = image.Bounds();
  c->MinX = b.X0;
  c->MaxX = b.X1;
  c->MinY = b.Y0;
  c->MaxY = b.Y1;
  c->ResolutionX = c->ResolutionY = 1.0;
  c->PixelFormat = pixelFormatFromImage(image);
  c->ImageFormat = imageFormat;
  return c;
}

// Completes one axis of cfg from a decoded extent; false when both bounds
// are set and check is asked and they disagree with the extent.
bool CompleteAxis(std::optional<std::int64_t>& lo, std::optional<std::int64_t>& hi, std::int64_t extent,
                  std::int64_t start, std::int64_t end, bool check) {
  // With extent 5, a lone lo of 10 gives hi = 15 and a lone hi of 10 gives lo = 5. With neither
  // set, the axis takes the image's own start and end.
  if (!lo && !hi) {
    lo = start;
    hi = end;
  } else if (!lo) {
    lo = AddHeld(*hi, -extent);
  } else if (!hi) {
    hi = AddHeld(*lo, extent);
  } else if (check) {
    std::int64_t have = 0;
    // A difference that does not fit 64 bits counts as a mismatch. The bounds are not sorted here:
    // hi must be exactly lo + extent.
    return !__builtin_sub_overflow(*hi, *lo, &have) && have == extent;
  }
  return true;
}

// Locking rules: cfg_, the image, the cache and the state change together under imgLock_'s write
// side, so no reader sees a configuration beside another one's pixels. Edges have a lock of their
// own, and the logger, hook and budget are read without one.
class defaultRasterNode final : public RasterNode {
 public:
  defaultRasterNode(std::weak_ptr<graph::Map> map, graph::ContentChangeHook hook, std::string id)
      : m_(std::move(map)), reportContentChange_(std::move(hook)), id_(std::move(id)) {}
  // The budget is shared and can outlive the node, so whatever is still charged is given back. The
  // lock is taken because charged_ is guarded by it.
  ~defaultRasterNode() override {
    if (budget_ != nullptr) {
      core::WriterLock lock(imgLock_);
      budget_->Settle(charged_, 0);
    }
  }
  defaultRasterNode(const defaultRasterNode&) = delete;
  defaultRasterNode& operator=(const defaultRasterNode&) = delete;

  // Before construction only.
  void SetPixelBudget(std::shared_ptr<PixelBudget> budget) { budget_ = std::move(budget); }

  // Construction: no lock is needed yet, but the fields are guarded.
  Status construct(const graph::DataMap& data) TARVO_EXCLUDES(imgLock_);
  bool hasLog() const { return log_.has_value(); }
  void warnNoConfig() {
    if (log_) {
      log_->warn("raster node created without a valid config");
    }
  }
  bool hasConfig() {
    core::ReaderLock lock(imgLock_);
    return cfg_ != nullptr;
  }

  // Node.
  void AddEdge(graph::XXX /*key*/, std::shared_ptr<graph::Edge> edge) override { edges_.Add(std::move(edge)); }
  void Data(graph::XXX key, const graph::DataVisitor& visit) const override;
  void Edges(graph::XXX /*key*/, const graph::EdgeVisitor& visit) const override { edges_.Visit(visit); }
  void ExternalData(graph::XXX /*key*/, const graph::ExternalDataVisitor& /*visit*/) const override {}
  Result<json> GetData(graph::XXX key, std::string_view name) const override;
  Result<std::shared_ptr<const graph::ExternalData>> GetExternalData(graph::XXX /*key*/,
                                                                     std::string_view /*name*/) const override {
    return Fail(graph::ErrNoSuchData);
  }
  std::string ID() const override { return id_; }
  Result<std::string> MarshalJSON() const override;
  void OnAdded(graph::XXX /*key*/, const Context& /*ctx*/) override {}
  // Removal sets a flag and nothing else; the image and configuration stay readable. The flag is
  // atomic because Removed() reads it without a lock.
  void OnRemoved(graph::XXX /*key*/, const Context& /*ctx*/) override { removed_.store(true); }
  void RemoveEdge(graph::XXX /*key*/, std::string_view edgeID) override { edges_.Remove(edgeID); }
  Status SetData(graph::XXX key, const Context& ctx, std::string_view name, const json& value) override;
  Status SetExternalData(graph::XXX /*key*/, const Context& /*ctx*/, std::string_view /*name*/,
                         std::shared_ptr<const graph::ExternalData> /*reference*/) override {
    return Fail("raster node does not support external data");
  }
  std::string Type() const override { return std::string(kRasterNodeType); }
  Status UnmarshalJSON(std::string_view text) override;
  void SetLog(logging::Logger logger) override { log_ = std::move(logger); }

  // Raster operations.
  Status Clear(const Context& ctx) override;
  Status DrawInto(const Context& ctx, const Rect& r, const maps::Image& src, std::int64_t spX,
                  std::int64_t spY) override;
  Result<Color> GetPixel(std::int64_t x, std::int64_t y) override;
  std::shared_ptr<const maps::Image> Image() override;
  bool IsAllColor(const Color& c) override;
  Status SetEncodedImage(const Context& ctx, std::string_view bytes) override;
  Status SetImage(const Context& ctx, const maps::Image& image) override;
  Status SetPixel(const Context& ctx, std::int64_t x, std::int64_t y, const Color& color) override;
  // The returned object stays as it is: a change installs a new configuration instead of editing
  // this one, so the caller may keep the pointer without the lock.
  std::shared_ptr<const RasterMapConfig> Config() override {
    core::ReaderLock lock(imgLock_);
    return cfg_;
  }
  bool Removed() const override { return removed_.load(); }

 private:
  // Called after the block that holds imgLock_ has ended, because the lock is not recursive and a
  // hook that reads this node would otherwise block on it.
  void report(const Context& ctx) const {
    if (reportContentChange_) {
      reportContentChange_(ctx);
    }
  }
  Status setConfig(const Context& ctx, const json& value) TARVO_EXCLUDES(imgLock_);
  Status loadImageData(const json& value) TARVO_EXCLUDES(imgLock_);
  Status ensureDecoded() TARVO_REQUIRES(imgLock_);
  Result<std::string> getEncodedImageBase64() const TARVO_REQUIRES(imgLock_);
  // A fresh image for cfg_ with src copied in at its corner.
  Status adopt(const maps::Image& src, std::string_view failure) TARVO_REQUIRES(imgLock_);
  // The image, made exclusively the node's before a write: images handed out
  // are never changed.
  maps::Image& writable() TARVO_REQUIRES(imgLock_);
  // The map's room for an image of the configuration, taken before it is
  // allocated (in place of the image held now); settle then charges what
  // the node holds, whatever became of the allocation.
  Status reserve(const RasterMapConfig* cfg) TARVO_REQUIRES(imgLock_);
  // Belongs after every reserve, on failure too; otherwise the charge would stay at the size asked
  // for instead of the size held.
  void settle() TARVO_REQUIRES(imgLock_);
  // make's image once the room for one of cfg is taken.
  template <class Make>
  Result<maps::Image> withRoom(const RasterMapConfig* cfg, const Make& make) TARVO_REQUIRES(imgLock_) {
    // Room comes first, so an image over the budget is refused before its memory is allocated. The
    // caller settles once it has stored or given up the result.
    if (auto room = reserve(cfg); !room) {
      return std::unexpected(room.error());
    }
    return make();
  }
  // The most pixels a decoder may make here: the map's room at one byte a
  // pixel, so that an image that could never fit is refused before it is
  // decoded.
  std::int64_t decodeCap() const TARVO_REQUIRES_SHARED(imgLock_);

  const std::weak_ptr<graph::Map> m_;  // kept, not used
  const graph::ContentChangeHook reportContentChange_;
  EdgeTable edges_;
  std::string id_;
  // The write lock also serialises: serialising may fill the cache.
  mutable core::SharedMutex imgLock_;
  // Points to a const object and is replaced as a whole: changes are made on a Copy() that is then
  // installed.
  ConfigPtr cfg_ TARVO_GUARDED_BY(imgLock_);
  // Mutable, like encodedCache_, because the const readers of "img" store the encoding they make.
  mutable imageState imgState_ TARVO_GUARDED_BY(imgLock_) = imageState::imageEmpty;
  std::shared_ptr<maps::Image> img_ TARVO_GUARDED_BY(imgLock_);
  mutable std::shared_ptr<const std::string> encodedCache_ TARVO_GUARDED_BY(imgLock_);
  std::optional<logging::Logger> log_;
  std::atomic<bool> removed_{false};
  std::shared_ptr<PixelBudget> budget_;
  // The bytes this node has on the budget's account; it stays 0 without a budget.
  std::uint64_t charged_ TARVO_GUARDED_BY(imgLock_) = 0;
};

Status defaultRasterNode::reserve(const RasterMapConfig* cfg) {
  // Without a budget there is no limit to keep, and without a full set of bounds there is no size
  // to ask for; the allocation that follows reports missing bounds itself.
  if (budget_ == nullptr || cfg == nullptr || !cfg->HasBounds()) {
    return Ok();
  }
  const auto kind = pixelKindOf(cfg->PixelFormat);
  if (!kind) {
    return Ok();  // the allocation refuses it in its own words
  }
  // The bounds are sorted in the same way as allocateImage does it, so swapped bounds are charged
  // for the image they really produce.
  const Rect r{std::min(*cfg->MinX, *cfg->MaxX), std::min(*cfg->MinY, *cfg->MaxY), std::max(*cfg->MinX, *cfg->MaxX),
               std::max(*cfg->MinY, *cfg->MaxY)};
  // A size past the image cap is refused by the allocation; held at the
  // cap here, the product cannot overflow.
  const std::uint64_t w = std::min<std::uint64_t>(r.Width(), kMaxImagePixels + 1);
  const std::uint64_t h = std::min<std::uint64_t>(r.Height(), kMaxImagePixels + 1);
  const std::uint64_t pixels = std::min<std::uint64_t>(w * h, kMaxImagePixels + 1);
  // The charge is in bytes, not pixels: a 3 × 2 image in "gray16" asks for 12.
  return budget_->Charge(charged_, pixels * static_cast<std::uint64_t>(maps::Image::BytesPerPixel(*kind)));
}

void defaultRasterNode::settle() {
  if (budget_ != nullptr) {
    budget_->Settle(charged_, img_ == nullptr ? 0 : img_->Bytes().size());
  }
}

std::int64_t defaultRasterNode::decodeCap() const {
  if (budget_ == nullptr) {
    return kMaxImagePixels;
  }
  // The smaller of the two limits applies. Pixels take at least one byte, so the room in bytes is
  // also an upper limit on the pixel count.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(budget_->Room(charged_), kMaxImagePixels));
}

maps::Image& defaultRasterNode::writable() {
  // More than one owner means that Image() or IsAllColor handed the image out, so the write goes
  // to a copy and their snapshot keeps its pixels. With the write lock held nobody can take a new
  // reference from img_, so a count of 1 cannot rise.
  if (img_.use_count() != 1) {
    img_ = std::make_shared<maps::Image>(*img_);
  } else {
    // Pairs with the release of the last reader's reference.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *img_;
}

// The result has the size and pixel kind of cfg_, not of src, so cfg_ must be installed first. A 2
// × 2 source in a 4 × 4 configuration fills the first quarter and leaves the rest zero; a larger
// one is clipped. The state and the cache are left to the caller.
Status defaultRasterNode::adopt(const maps::Image& src, std::string_view failure) {
  if (auto room = reserve(cfg_.get()); !room) {
    settle();
    return Fail(room.error(), "{}", failure);
  }
  auto fresh = allocateImage(cfg_.get());
  if (!fresh) {
    settle();
    return Fail(fresh.error(), "{}", failure);
  }
  const Rect& b = fresh->Bounds();
  // Decoded images start at (0, 0) while the configured corner can be anywhere; pairing the two
  // corners moves the pixels into place.
  CopyImage(*fresh, b, src, src.Bounds().X0, src.Bounds().Y0);
  img_ = std::make_shared<maps::Image>(std::move(*fresh));
  settle();
  return Ok();
}

Status defaultRasterNode::construct(const graph::DataMap& data) {
  core::WriterLock lock(imgLock_);
  if (auto cfg = data.find("cfg"); cfg != data.end() && !cfg->second.is_null()) {
    auto parsed = ParseRasterConfig(cfg->second);
    if (!parsed) {
      return Fail(parsed.error(), "failed to create raster node; bad config");
    }
    cfg_ = std::make_shared<const RasterMapConfig>(std::move(*parsed));
    // With incomplete bounds no image is made yet: the state stays imageEmpty until an image
    // supplies the missing ones.
    if (cfg_->HasBounds()) {
      auto blank = withRoom(cfg_.get(), [cfg = cfg_.get()] { return allocateImage(cfg); });
      if (!blank) {
        settle();
        return Fail(blank.error(), "failed to create raster node; bad config dimensions");
      }
      img_ = std::make_shared<maps::Image>(std::move(*blank));
      settle();
      imgState_ = imageState::imageDecoded;
    }
  }
  // loadImageData takes imgLock_ itself, so holding it any longer would deadlock.
  lock.Unlock();
  if (auto img = data.find("img"); img != data.end()) {
    if (auto loaded = loadImageData(img->second); !loaded) {
      return Fail(loaded.error(), "failed to create raster node; bad image data");
    }
  }
  return Ok();
}

Status defaultRasterNode::loadImageData(const json& value) {
  if (!value.is_string()) {
    return Fail("imageData must be a base64-encoded string");
  }
  const auto& text = value.get_ref<const std::string&>();
  // Empty text is what getEncodedImageBase64 gives for an empty node, so the data of such a node
  // loads again without error and without changing anything.
  if (text.empty()) {
    return Ok();
  }
  auto bytes = strings::Base64Decode(text);
  if (!bytes) {
    return Fail(bytes.error(), "failed to base64-decode imageData");
  }
  ConfigPtr installed;
  {
    core::ReaderLock lock(imgLock_);
    installed = cfg_;
  }
  // A configuration decides the format even if the bytes look like another one; detection serves
  // nodes that have none.
  const ImageFormat format = installed != nullptr ? installed->ImageFormat : detectImageFormat(*bytes);
  if (format == kImageFormatRaw) {
    core::WriterLock lock(imgLock_);
    // Tested again under the write lock, because the configuration may have changed since its
    // format was read.
    if (cfg_ == nullptr || !cfg_->HasBounds()) {
      return Fail("imageFormat \"raw\" requires cfg with full bounds to be set first");
    }
    auto raw = withRoom(cfg_.get(), [&, cfg = cfg_.get()] { return decodeRawImage(*bytes, cfg); });
    if (!raw) {
      settle();
      return Fail(raw.error());
    }
    img_ = std::make_shared<maps::Image>(std::move(*raw));
    settle();
    // The bytes have just been decoded in full and are kept as the encoding, so reading "img" next
    // costs no encoding.
    encodedCache_ = std::make_shared<const std::string>(std::move(*bytes));
    imgState_ = imageState::imageDecodedAndEncoded;
    return Ok();
  }
  std::int64_t cap = kMaxImagePixels;
  {
    core::ReaderLock lock(imgLock_);
    cap = decodeCap();
  }
  // Decoding runs without the lock, so a large image does not hold up readers. The cap may be out
  // of date by the time it ends; the reservation in adopt makes the binding check.
  auto decoded = decodeImage(*bytes, format, cap);
  if (!decoded) {
    return Fail(decoded.error());
  }
  const Rect& b = decoded->Bounds();
  core::WriterLock lock(imgLock_);
  if (cfg_ != nullptr) {
    // The bounds a configuration lacks are taken from the image: a MinX of 10 without MaxX and an
    // image 5 wide give MaxX = 15. An axis with both bounds set must match the image's extent.
    auto next = std::make_shared<RasterMapConfig>(cfg_->Copy());
    if (!CompleteAxis(next->MinX, next->MaxX, static_cast<std::int64_t>(b.Width()), b.X0, b.X1, true)) {
      return Fail("imageData width does not match config X bounds");
    }
    cfg_ = next;
    next = std::make_shared<RasterMapConfig>(cfg_->Copy());
    if (!CompleteAxis(next->MinY, next->MaxY, static_cast<std::int64_t>(b.Height()), b.Y0, b.Y1, true)) {
      return Fail("imageData height does not match config Y bounds");
    }
    cfg_ = next;
  } else {
    cfg_ = ConfigOfImage(*decoded, format);
  }
  if (auto adopted = adopt(*decoded, "failed to allocate image buffer while loading imageData"); !adopted) {
    return adopted;
  }
  // The pixels may have been converted to the configured kind, so the cache is emptied and the
  // next read encodes img_.
  encodedCache_ = nullptr;
  imgState_ = imageState::imageDecoded;
  return Ok();
}

// Does nothing unless the bytes are all there is. In that state cfg_ and encodedCache_ are both
// set. After a failure the state is unchanged, so a later call tries again.
Status defaultRasterNode::ensureDecoded() {
  if (imgState_ != imageState::imageEncodedOnly) {
    return Ok();
  }
  auto decoded = cfg_->ImageFormat == kImageFormatRaw ? decodeRawImage(*encodedCache_, cfg_.get())
                                                      : decodeImage(*encodedCache_, cfg_->ImageFormat, decodeCap());
  if (!decoded) {
    return Fail(decoded.error(), "failed to lazily decode image");
  }
  if (auto adopted = adopt(*decoded, "failed to allocate image buffer during lazy decode"); !adopted) {
    return adopted;
  }
  // Decoding changes no content, so the bytes stay valid beside the pixels.
  imgState_ = imageState::imageDecodedAndEncoded;
  return Ok();
}

// Const for its callers, yet it may fill encodedCache_ and move the state on; that is why even the
// methods that read "img" take the write lock.
Result<std::string> defaultRasterNode::getEncodedImageBase64() const {
  switch (imgState_) {
    case imageState::imageEmpty:
      return std::string();
    case imageState::imageDecoded: {
      auto encoded = encodeImage(*img_, cfg_->ImageFormat);
      if (!encoded) {
        return Fail(encoded.error());
      }
      // Stored for the next read, which then encodes only to base64. When the encoding fails,
      // neither cache nor state has been touched.
      encodedCache_ = std::make_shared<const std::string>(std::move(*encoded));
      imgState_ = imageState::imageDecodedAndEncoded;
      return strings::Base64Encode(*encodedCache_);
    }
    case imageState::imageEncodedOnly:
    case imageState::imageDecodedAndEncoded:
      return strings::Base64Encode(*encodedCache_);
  }
  return Fail("unknown image state");
}

void defaultRasterNode::Data(graph::XXX /*key*/, const graph::DataVisitor& visit) const {
  json cfg;
  std::string img;
  {
    core::WriterLock lock(imgLock_);
    cfg = ConfigJSON(cfg_);
    // A visitor has no way to receive an error, so a failed encoding appears as empty text;
    // GetData and MarshalJSON return the error instead.
    img = getEncodedImageBase64().value_or(std::string());
  }
  // The visitor runs after the lock is released, so it may call back into the node. If it returns
  // false for "cfg", "img" is not visited.
  if (visit("cfg", cfg)) {
    visit("img", json(std::move(img)));
  }
}

Result<json> defaultRasterNode::GetData(graph::XXX /*key*/, std::string_view name) const {
  if (name == "cfg") {
    core::ReaderLock lock(imgLock_);
    return ConfigJSON(cfg_);
  }
  if (name == "img") {
    core::WriterLock lock(imgLock_);
    auto img = getEncodedImageBase64();
    if (!img) {
      return Fail(img.error());
    }
    return json(std::move(*img));
  }
  return Fail(graph::ErrNoSuchData);
}

Result<std::string> defaultRasterNode::MarshalJSON() const {
  nlohmann::ordered_json out;
  out["id"] = id_;
  out["type"] = kRasterNodeType;
  out["edges"] = edges_.Record();
  // One lock covers both the image and the configuration, so the record cannot pair the bytes with
  // another configuration. The edges were read before it, under their own lock.
  core::WriterLock lock(imgLock_);
  auto img = getEncodedImageBase64();
  if (!img) {
    return Fail(img.error());
  }
  nlohmann::ordered_json data;
  data["cfg"] = nlohmann::ordered_json(ConfigJSON(cfg_));
  data["img"] = std::move(*img);
  out["data"] = std::move(data);
  return out.dump();
}

Status defaultRasterNode::SetData(graph::XXX /*key*/, const Context& ctx, std::string_view name, const json& value) {
  if (name == "cfg") {
    return setConfig(ctx, value);
  }
  if (name == "img") {
    // loadImageData does not report by itself, because construction uses it too; the report is
    // made here. setConfig makes its own.
    if (auto loaded = loadImageData(value); !loaded) {
      return loaded;
    }
    report(ctx);
    return Ok();
  }
  return Fail("unknown data key for raster node: {}", name);
}

Status defaultRasterNode::UnmarshalJSON(std::string_view text) {
  auto record = ReadLayerRecord(text);
  if (!record) {
    return Fail(record.error());
  }
  // A record without a text id, or without a "cfg", leaves the value the node already has.
  if (record->id) {
    id_ = *record->id;
  }
  if (!record->cfg.is_null()) {
    auto parsed = ParseRasterConfig(record->cfg);
    if (!parsed) {
      return Fail(parsed.error(), "error parsing raster config in data");
    }
    core::WriterLock lock(imgLock_);
    cfg_ = std::make_shared<const RasterMapConfig>(std::move(*parsed));
  }
  return Ok();
}

Status defaultRasterNode::setConfig(const Context& ctx, const json& value) {
  auto parsed = ParseRasterConfig(value);
  if (!parsed) {
    return Fail(parsed.error(), "failed to set raster config; failed to parse");
  }
  RasterMapConfig next = std::move(*parsed);
  {
    core::WriterLock lock(imgLock_);
    // Bounds missing from the update are inherited when the old configuration has all four. With
    // 0..4 by 0..3 installed, an update that gives just MaxX = 8 becomes 0..8 by 0..3.
    if (cfg_ != nullptr && cfg_->HasBounds()) {
      if (!next.MinX) next.MinX = cfg_->MinX;
      if (!next.MaxX) next.MaxX = cfg_->MaxX;
      if (!next.MinY) next.MinY = cfg_->MinY;
      if (!next.MaxY) next.MaxY = cfg_->MaxY;
    }
    // Compared after the inheritance, so an update that changes nothing in effect neither touches
    // the image nor reports a change.
    if (IsEqual(cfg_.get(), &next)) {
      return Ok();
    }
    // Must come before the new configuration is installed: the stored bytes are decoded by the old
    // one's format and bounds, and the cache is dropped below.
    if (auto decoded = ensureDecoded(); !decoded) {
      return Fail(decoded.error(), "failed to decode image before config update");
    }
    const bool sameDimensions = DimensionsEqual(cfg_.get(), &next);
    auto installed = std::make_shared<const RasterMapConfig>(std::move(next));
    // New dimensions bring a blank image; the old pixels are not carried over. With equal
    // dimensions, or without full bounds, img_ is kept.
    if (!sameDimensions && installed->HasBounds()) {
      auto blank = withRoom(installed.get(), [&] { return allocateImage(installed.get()); });
      if (!blank) {
        settle();
        // cfg_ and img_ have not been replaced yet, so after this failure the node still has its
        // old configuration and pixels.
        return Fail(blank.error(), "failed to allocate image buffer after config change");
      }
      img_ = std::make_shared<maps::Image>(std::move(*blank));
      settle();
    }
    cfg_ = std::move(installed);
    // The new configuration may name another image format, so the old bytes can no longer stand
    // for the image.
    encodedCache_ = nullptr;
    imgState_ = img_ != nullptr ? imageState::imageDecoded : imageState::imageEmpty;
  }
  report(ctx);
  return Ok();
}

Status defaultRasterNode::SetImage(const Context& ctx, const maps::Image& image) {
  const Rect& b = image.Bounds();
  {
    core::WriterLock lock(imgLock_);
    std::shared_ptr<RasterMapConfig> next;
    if (cfg_ != nullptr) {
      // An existing configuration keeps its resolution, pixel format and image format, and takes
      // over the image's bounds.
      next = std::make_shared<RasterMapConfig>(cfg_->Copy());
      next->MinX = b.X0;
      next->MaxX = b.X1;
      next->MinY = b.Y0;
      next->MaxY = b.Y1;
    } else {
      next = ConfigOfImage(image, ImageFormat(kImageFormatPNG));
    }
    auto fresh = withRoom(next.get(), [&] { return allocateImage(next.get()); });
    if (!fresh) {
      settle();
      return Fail(fresh.error(), "failed to allocate image buffer");
    }
    // The pixels are copied, converting them to the configured kind, so the caller's image is not
    // shared with the node. Nothing is installed until the allocation has succeeded.
    CopyImage(*fresh, fresh->Bounds(), image, b.X0, b.Y0);
    cfg_ = std::move(next);
    img_ = std::make_shared<maps::Image>(std::move(*fresh));
    settle();
    encodedCache_ = nullptr;
    imgState_ = imageState::imageDecoded;
  }
  report(ctx);
  return Ok();
}

Status defaultRasterNode::SetEncodedImage(const Context& ctx, std::string_view bytes) {
  if (bytes.empty()) {
    return Fail("encoded image data is empty");
  }
  const ImageFormat format = detectImageFormat(bytes);
  {
    core::WriterLock lock(imgLock_);
    // With full bounds the bytes are stored undecoded and take up no pixel memory. Bytes that
    // cannot be decoded are therefore accepted here and fail at the first call that needs pixels.
    if (cfg_ != nullptr && cfg_->HasBounds()) {
      if (cfg_->ImageFormat != format) {
        auto next = std::make_shared<RasterMapConfig>(cfg_->Copy());
        next->ImageFormat = format;
        cfg_ = std::move(next);
      }
      encodedCache_ = std::make_shared<const std::string>(bytes);
      img_ = nullptr;
      // With img_ null this settles to 0 bytes; room is taken again when ensureDecoded builds the
      // pixels.
      settle();
      imgState_ = imageState::imageEncodedOnly;
    } else {
      // Without full bounds the image's size is needed to complete them, so here it is decoded at
      // once.
      auto decoded = decodeImage(bytes, format, decodeCap());
      if (!decoded) {
        return Fail(decoded.error(), "failed to decode image for bounds inference");
      }
      const Rect& b = decoded->Bounds();
      std::shared_ptr<RasterMapConfig> next;
      if (cfg_ != nullptr) {
        next = std::make_shared<RasterMapConfig>(cfg_->Copy());
        next->ImageFormat = format;
        // The check is off: an axis with both bounds set keeps them even if the image has another
        // extent, and adopt clips or leaves zeros.
        CompleteAxis(next->MinX, next->MaxX, static_cast<std::int64_t>(b.Width()), b.X0, b.X1, false);
        CompleteAxis(next->MinY, next->MaxY, static_cast<std::int64_t>(b.Height()), b.Y0, b.Y1, false);
      } else {
        next = ConfigOfImage(*decoded, format);
      }
      // adopt sizes the image by cfg_, so the new configuration has to go in first; the old one is
      // kept so that a refused allocation can put it back.
      ConfigPtr previous = cfg_;
      cfg_ = std::move(next);
      if (auto adopted = adopt(*decoded, "failed to allocate image buffer after bounds inference"); !adopted) {
        cfg_ = std::move(previous);
        return adopted;
      }
      encodedCache_ = std::make_shared<const std::string>(bytes);
      imgState_ = imageState::imageDecodedAndEncoded;
    }
  }
  report(ctx);
  return Ok();
}

Result<Color> defaultRasterNode::GetPixel(std::int64_t x, std::int64_t y) {
  {
    core::ReaderLock lock(imgLock_);
    // The usual case needs just the shared lock. Bytes without pixels must be decoded, which
    // changes the node, so that case goes on to the write lock below.
    if (imgState_ != imageState::imageEncodedOnly) {
      if (img_ == nullptr) {
        return Fail("raster node has no image data");
      }
      if (!img_->Bounds().Contains(x, y)) {
        return Fail("pixel coordinates out of bounds");
      }
      return img_->At(x, y);
    }
  }
  core::WriterLock lock(imgLock_);
  // The lock was released in between, so another thread may have decoded or replaced the image:
  // ensureDecoded looks at the state again and the checks are repeated.
  if (auto decoded = ensureDecoded(); !decoded) {
    return Fail(decoded.error());
  }
  if (img_ == nullptr) {
    return Fail("raster node has no image data");
  }
  if (!img_->Bounds().Contains(x, y)) {
    return Fail("pixel coordinates out of bounds");
  }
  return img_->At(x, y);
}

Status defaultRasterNode::SetPixel(const Context& ctx, std::int64_t x, std::int64_t y, const Color& color) {
  {
    core::WriterLock lock(imgLock_);
    if (imgState_ == imageState::imageEmpty) {
      return Fail("raster node has no image data; set config first");
    }
    if (auto decoded = ensureDecoded(); !decoded) {
      return Fail(decoded.error());
    }
    // Tested before writable(), which may copy the whole image, so a point outside costs no copy
    // and leaves the cache valid.
    if (!img_->Bounds().Contains(x, y)) {
      return Fail("pixel coordinates out of bounds");
    }
    writable().Set(x, y, color);
    encodedCache_ = nullptr;
    imgState_ = imageState::imageDecoded;
  }
  report(ctx);
  return Ok();
}

Status defaultRasterNode::DrawInto(const Context& ctx, const Rect& r, const maps::Image& src, std::int64_t spX,
                                   std::int64_t spY) {
  {
    core::WriterLock lock(imgLock_);
    if (imgState_ == imageState::imageEmpty) {
      return Fail("raster node has no image data; set config first");
    }
    if (auto decoded = ensureDecoded(); !decoded) {
      return Fail(decoded.error());
    }
    // With r starting at x = -2, an image starting at 0 and spX = 5, the clipped corner is 0 and
    // the source column moves by 2 to 7, so each pixel lands where the unclipped copy would have
    // put it.
    const Rect c = r.Intersect(img_->Bounds());
    // Without an overlap the image is not written, so the encoded bytes remain valid.
    if (!c.Empty()) {
      // The source point moves with the clipped corner; the sums stay within
      // the source's own indices or are clipped away by the copy.
      const std::int64_t sx = AddHeld(spX, AddHeld(c.X0, -r.X0));
      const std::int64_t sy = AddHeld(spY, AddHeld(c.Y0, -r.Y0));
      CopyImage(writable(), c, src, sx, sy);
      encodedCache_ = nullptr;
      imgState_ = imageState::imageDecoded;
    }
  }
  report(ctx);
  return Ok();
}

std::shared_ptr<const maps::Image> defaultRasterNode::Image() {
  {
    core::ReaderLock lock(imgLock_);
    if (imgState_ != imageState::imageEncodedOnly) {
      // A shared snapshot, or null for an empty node. Later writes go to a copy while the caller
      // holds it.
      return img_;
    }
  }
  core::WriterLock lock(imgLock_);
  if (auto decoded = ensureDecoded(); !decoded) {
    if (log_) {
      log_->error("Failed to lazily decode image.", {{"error", decoded.error()}});
    }
    // The signature has no room for an error, so the failure is logged and the caller gets null,
    // as for an empty node.
    return nullptr;
  }
  return img_;
}

bool defaultRasterNode::IsAllColor(const Color& c) {
  std::shared_ptr<const maps::Image> img;
  {
    core::ReaderLock lock(imgLock_);
    if (imgState_ != imageState::imageEncodedOnly) {
      img = img_;
    }
  }
  // Null here means either bytes not yet decoded or no image at all; ensureDecoded handles the
  // first and does nothing for the second.
  if (img == nullptr) {
    core::WriterLock lock(imgLock_);
    if (auto decoded = ensureDecoded(); !decoded) {
      if (log_) {
        log_->error("failed to lazily decode image for IsAllColor check", {{"error", decoded.error()}});
      }
      return false;
    }
    img = img_;
  }
  if (img == nullptr) {
    // An empty node has no pixel that differs, so it counts as being of whatever colour is asked
    // for.
    return true;
  }
  // The snapshot is never changed by writers, so it is read without the lock.
  const NRGBA want = c.ToNRGBA();
  // RGBA pixels are compared straight from the bytes, four at a time, with no colour conversion
  // for each one. Grey kinds take the slower path through At().
  if (img->Kind() == PixelKind::kRGBA) {
    const auto& pix = img->Bytes();
    for (std::size_t i = 0; i < pix.size(); i += 4) {
      if (pix[i] != want.R || pix[i + 1] != want.G || pix[i + 2] != want.B || pix[i + 3] != want.A) {
        return false;
      }
    }
    return true;
  }
  const Rect& b = img->Bounds();
  for (std::int64_t y = b.Y0; y < b.Y1; ++y) {
    for (std::int64_t x = b.X0; x < b.X1; ++x) {
      if (!(img->At(x, y).ToNRGBA() == want)) {
        return false;
      }
    }
  }
  return true;
}

Status defaultRasterNode::Clear(const Context& ctx) {
  {
    core::WriterLock lock(imgLock_);
    if (imgState_ == imageState::imageEmpty || cfg_ == nullptr) {
      return Ok();
    }
    // Bytes that were not decoded yet are not decoded first, since they are discarded; even an
    // undecodable image can be cleared.
    auto blank = withRoom(cfg_.get(), [cfg = cfg_.get()] { return allocateImage(cfg); });
    if (!blank) {
      settle();
      return Fail(blank.error(), "failed to allocate image buffer for clear");
    }
    img_ = std::make_shared<maps::Image>(std::move(*blank));
    settle();
    encodedCache_ = nullptr;
    imgState_ = imageState::imageDecoded;
  }
  report(ctx);
  return Ok();
}

}  // namespace

graph::NodeOption WithPixelBudget(std::shared_ptr<PixelBudget> budget) {
  return [budget = std::move(budget)](graph::Node& node) -> Status {
    // The option can be given to any node; those of another type are left alone without an error.
    // The budget is copied from the capture, so one option can serve several nodes that share it.
    if (auto* raster = dynamic_cast<defaultRasterNode*>(&node); raster != nullptr) {
      raster->SetPixelBudget(budget);
    }
    return Ok();
  };
}

Result<std::shared_ptr<graph::Node>> NewRasterMapNode(std::weak_ptr<graph::Map> map,
                                                      graph::ContentChangeHook reportContentChange,
                                                      const std::string& id, const std::string& /*nodeType*/,
                                                      const graph::DataMap& data,
                                                      const graph::ExternalDataMap& /*externalData*/,
                                                      std::span<const graph::NodeOption> options) {
  if (id.empty()) {
    return Fail("empty id");
  }
  // BuildLayerNode runs the options before construct, so the budget is in place when the first
  // image is allocated and the logger is there for the warning about a missing configuration.
  return BuildLayerNode(std::make_shared<defaultRasterNode>(std::move(map), std::move(reportContentChange), id),
                        options, data, "raster node created without a valid logger");
}

}  // namespace tarvo::maps::rastermap
