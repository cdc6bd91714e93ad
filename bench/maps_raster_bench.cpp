// Raster layers at work. A 4096 × 4096 "rgba" image written into a raster
// tiler of 512 × 512 tiles (SetImage, inside one read-write transaction of
// its map, as the adapters write) and compiled back into one image
// (CompileImage); beside it, as the baseline, a plain loop copies the same
// pixels into 64 separate 512 × 512 buffers and back. Then one tile's PNG
// encoding through a raster map node (its image replaced, its "img" read)
// beside libpng's own simplified write of the same buffer. Both sides of
// each pair are warmed up untimed and take turns at going first.
#include <benchmark/benchmark.h>
#include <png.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/graph/map.h"
#include "internal/maps/common/raster_image.h"
#include "internal/maps/nodes/rastermap/rastermap.h"
#include "internal/maps/nodes/rastertiler/rastertiler.h"

namespace tarvo {
namespace {

// The image is 4096 / 512 = 8 tiles wide and 8 high. The 64, % 8 and / 8 written out in CopyRound
// rest on that, so a change to either constant must be carried there.
constexpr std::int64_t kSide = 4096;
constexpr std::int64_t kTile = 512;

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Fills the image with a fixed pattern, so both sides and all rounds work on the same pixels. Each
// byte is bits 13 to 20 of its index times the multiplier: index 0 gives 0, index 1 gives 187 and
// index 2 gives 119, so the first pixel is (0, 187, 119, 255) once its alpha is set.
maps::Image Source(std::int64_t side) {
  auto image = maps::Image::New(maps::PixelKind::kRGBA, {0, 0, side, side});
  auto& pix = image->MutableBytes();
  for (std::size_t i = 0; i < pix.size(); ++i) {
    pix[i] = static_cast<std::uint8_t>((i * 2654435761U) >> 13);
  }
  for (std::size_t i = 3; i < pix.size(); i += 4) {
    pix[i] = 255;  // opaque: no tile is left in the unknown colour
  }
  return std::move(*image);
}

// Registers both node types, so one helper serves the tiler's rounds and the single tile's. The
// constructors have to be in place before a node of their type is added.
std::shared_ptr<graph::Map> RasterMap() {
  auto map = graph::NewMap();
  map->RegisterNodeConstructor(std::string(maps::rastermap::kRasterNodeType), maps::rastermap::NewRasterMapNode,
                               {graph::WithNodeLogger(logging::Nop())});
  map->RegisterNodeConstructor(std::string(maps::rastertiler::kRasterTilerNodeType),
                               maps::rastertiler::NewRasterTilerNode, {graph::WithNodeLogger(logging::Nop())});
  return map;
}

// The tiler's side.
struct TilerRound {
  // Initialised before the constructor's body runs, which already opens a transaction on it.
  std::shared_ptr<graph::Map> map = RasterMap();
  std::shared_ptr<graph::Node> node;
  // Points into the object that node owns, so node has to be kept as long as this pointer is used.
  maps::rastertiler::RasterTiler* tiler = nullptr;
  std::uint64_t checksum = 0;

  TilerRound() {
    (void)map->ReadWrite(Context::Background(), [&](const Context&, graph::MapAccessor m) -> Status {
      auto [added, status] = m.AddNewNode("layer", std::string(maps::rastertiler::kRasterTilerNodeType),
                                          {{"cfg", {{"resolutionX", 0.05}, {"tileWidth", kTile}, {"tileHeight", kTile}}}},
                                          {}, {});
      if (added) {
        // The shared pointer is taken out of the transaction, so Run can reach the tiler later
        // without looking the node up again.
        node = added->Raw();
      }
      return status;
    });
    tiler = dynamic_cast<maps::rastertiler::RasterTiler*>(node.get());
  }

  // The map and its tiler stay from call to call. The untimed first call therefore meets an empty
  // layer, while the timed ones write over a layer that already holds the image.
  double Run(const maps::Image& image) {
    const auto start = std::chrono::steady_clock::now();
    auto written = map->ReadWrite(Context::Background(), [&](const Context& ctx, graph::MapAccessor) {
      return tiler->SetImage(ctx, image);
    });
    // Runs after the write transaction has ended, so the time covers the whole transaction and
    // then the compilation.
    auto compiled = tiler->CompileImage(Context::Background());
    const double ms = Since(start);
    // There are three ways to fail: the write, the compilation, or a compilation that succeeds but
    // yields no image. The clock has already stopped, and a failed round still returns its time.
    if (!written || !compiled || *compiled == nullptr) {
      std::fprintf(stderr, "the tiler's round failed\n");
      return ms;
    }
    checksum += (*compiled)->Bytes()[12345];
    return ms;
  }
};

// The baseline: the same pixels into 64 tile buffers and back.
struct CopyRound {
  // Each buffer holds 512 × 512 × 4 = 1,048,576 bytes. They are allocated and zeroed here, once,
  // so that Run's time holds only copying.
  std::vector<std::vector<std::uint8_t>> tiles =
      std::vector<std::vector<std::uint8_t>>(64, std::vector<std::uint8_t>(kTile * kTile * 4));
  std::vector<std::uint8_t> back = std::vector<std::uint8_t>(kSide * kSide * 4);

  // The image must be kSide by kSide with four bytes a pixel, since the offsets below come from
  // the constants and not from the image's own bounds.
  double Run(const maps::Image& image) {
    const auto start = std::chrono::steady_clock::now();
    const std::uint8_t* in = image.Bytes().data();
    constexpr std::size_t kRow = kTile * 4;
    constexpr std::size_t kStride = kSide * 4;
    for (std::int64_t t = 0; t < 64; ++t) {
      // x0 is in bytes but y0 is in rows. Tile 10 is in column 2 of row 1, so x0 = 2 × 2048 = 4096
      // and y0 = 512, and its first row starts at byte 512 × 16384 + 4096 of the image.
      const std::size_t x0 = static_cast<std::size_t>(t % 8) * kRow;
      const std::size_t y0 = static_cast<std::size_t>(t / 8) * kTile;
      for (std::int64_t y = 0; y < kTile; ++y) {
        // A tile's rows lie 16384 bytes apart in the image but 2048 apart in its buffer, so each
        // row needs its own copy.
        std::memcpy(tiles[t].data() + y * kRow, in + (y0 + y) * kStride + x0, kRow);
      }
    }
    for (std::int64_t t = 0; t < 64; ++t) {
      const std::size_t x0 = static_cast<std::size_t>(t % 8) * kRow;
      const std::size_t y0 = static_cast<std::size_t>(t / 8) * kTile;
      for (std::int64_t y = 0; y < kTile; ++y) {
        std::memcpy(back.data() + (y0 + y) * kStride + x0, tiles[t].data() + y * kRow, kRow);
      }
    }
    // Makes the compiler treat the result as used, so it cannot drop the copies.
    benchmark::DoNotOptimize(back.data());
    return Since(start);
  }
};

void BM_RasterTilingBesidePlainCopy(benchmark::State& state) {
  constexpr int kRounds = 4;
  const maps::Image image = Source(kSide);
  TilerRound agent;
  CopyRound copy;
  double agentMs = 0;
  double copyMs = 0;
  for (auto _ : state) {
    (void)agent.Run(image);
    (void)copy.Run(image);
    for (int round = 0; round < kRounds; ++round) {
      // With four rounds each side goes first twice, which evens out what one side leaves in the
      // caches for the other. Dividing each time by kRounds makes the sums means.
      if (round % 2 == 0) {
        agentMs += agent.Run(image) / kRounds;
        copyMs += copy.Run(image) / kRounds;
      } else {
        copyMs += copy.Run(image) / kRounds;
        agentMs += agent.Run(image) / kRounds;
      }
    }
  }
  state.counters["raster_tiling_ms"] = agentMs;
  state.counters["plain_copy_ms"] = copyMs;
  state.counters["raster_tiling_ratio"] = copyMs > 0 ? agentMs / copyMs : 0;
}
// One iteration only, because the sums are never reset between iterations. The framework's own
// time also includes the warm-up, so the counters are the figures to read.
BENCHMARK(BM_RasterTilingBesidePlainCopy)->Iterations(1)->Unit(benchmark::kMillisecond);

// One tile's PNG through the node: its image replaced, its "img" read (the
// PNG encoding and its base64 text).
struct NodePNGRound {
  std::shared_ptr<graph::Map> map = RasterMap();
  std::shared_ptr<graph::Node> node;
  std::size_t bytes = 0;

  NodePNGRound() {
    (void)map->ReadWrite(Context::Background(), [&](const Context&, graph::MapAccessor m) -> Status {
      auto [added, status] = m.AddNewNode("tile", std::string(maps::rastermap::kRasterNodeType), {}, {}, {});
      if (added) {
        node = added->Raw();
      }
      return status;
    });
  }

  // Replaces the image and reads "img" in one transaction. If the image is refused or "img" cannot
  // be read, text stays empty and bytes becomes 0.
  double Run(const maps::Image& tile) {
    // The cast is done before the clock starts, so the time holds only the transaction and the
    // copy of the text.
    auto* raster = dynamic_cast<maps::rastermap::RasterNode*>(node.get());
    const auto start = std::chrono::steady_clock::now();
    std::string text;
    (void)map->ReadWrite(Context::Background(), [&](const Context& ctx, graph::MapAccessor m) -> Status {
      if (auto set = raster->SetImage(ctx, tile); !set) {
        return set;
      }
      auto img = m.GetNode("tile")->GetData("img");
      if (img) {
        text = img->get<std::string>();
      }
      return Ok();
    });
    const double ms = Since(start);
    bytes = text.size();
    return ms;
  }
};

double LibpngRound(const maps::Image& tile, std::size_t& bytes) {
  const auto start = std::chrono::steady_clock::now();
  // libpng requires the structure to be zeroed, with its version set, before the first call.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(kTile);
  img.height = static_cast<png_uint_32>(kTile);
  img.format = PNG_FORMAT_RGBA;
  // The size query is a macro that takes the structure and the size themselves, not their
  // addresses. It encodes the image once just to count the bytes, so this side's time covers two
  // encodings. The row stride of 0 tells libpng that the rows are tightly packed.
  png_alloc_size_t size = 0;
  const auto* pixels = tile.Bytes().data();
  (void)png_image_write_get_memory_size(img, size, 0, pixels, 0, nullptr);
  std::vector<std::uint8_t> out(size);
  (void)png_image_write_to_memory(&img, out.data(), &size, 0, pixels, 0, nullptr);
  benchmark::DoNotOptimize(out.data());
  // The write call takes size as the buffer's capacity and leaves in it the number of bytes
  // written.
  bytes = size;
  return Since(start);
}

void BM_TilePNGBesideLibpng(benchmark::State& state) {
  constexpr int kRounds = 6;
  const maps::Image tile = Source(kTile);
  NodePNGRound agent;
  std::size_t pngBytes = 0;
  double agentMs = 0;
  double libpngMs = 0;
  for (auto _ : state) {
    (void)agent.Run(tile);
    (void)LibpngRound(tile, pngBytes);
    for (int round = 0; round < kRounds; ++round) {
      if (round % 2 == 0) {
        agentMs += agent.Run(tile) / kRounds;
        libpngMs += LibpngRound(tile, pngBytes) / kRounds;
      } else {
        libpngMs += LibpngRound(tile, pngBytes) / kRounds;
        agentMs += agent.Run(tile) / kRounds;
      }
    }
  }
  state.counters["node_png_ms"] = agentMs;
  state.counters["libpng_simplified_ms"] = libpngMs;
  state.counters["png_ratio"] = libpngMs > 0 ? agentMs / libpngMs : 0;
  // Base64 turns 3 bytes into 4 characters, so this count is not directly comparable with
  // libpng_bytes: a PNG of 300 bytes already makes 400 characters.
  state.counters["node_img_base64_bytes"] = static_cast<double>(agent.bytes);
  state.counters["libpng_bytes"] = static_cast<double>(pngBytes);
}
BENCHMARK(BM_TilePNGBesideLibpng)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo
