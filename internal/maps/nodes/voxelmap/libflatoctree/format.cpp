/*
 * Turns the nodes at one depth of an octree into a flat byte string and builds a new octree from
 * such a string. Writing collects the records under the node list lock and puts the header in
 * front afterwards, since the header holds their count. Reading moves one cursor forward through
 * the header and then the records, and inserts the points together once the bytes run out. The
 * first error ends the read, so no half-filled octree is returned.
 */
#include "internal/maps/nodes/voxelmap/libflatoctree/format.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "internal/maps/nodes/voxelmap/libflatoctree/bytes.h"

namespace tarvo::maps::flatoctree {

namespace {

using namespace bytes;

// Reads whole big-endian fields; a field cut short reports "EOF" when no
// byte of it was there and "unexpected EOF" when some were.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool AtEnd() const { return pos_ == bytes_.size(); }
  std::size_t Remaining() const { return bytes_.size() - pos_; }

  template <class T>
  Result<T> Uint(std::string_view field) {
    if (Remaining() < sizeof(T)) {
      const char* cause = Remaining() == 0 ? "EOF" : "unexpected EOF";
      // Uses up what is left, so AtEnd() holds after a failed read.
      pos_ = bytes_.size();
      return Fail(Error(cause), "failed to read {}", field);
    }
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      // Most significant byte first: 01 02 gives 0x01, then 0x0102 = 258.
      v = static_cast<T>((v << 8) | static_cast<std::uint8_t>(bytes_[pos_ + i]));
    }
    pos_ += sizeof(T);
    return v;
  }
  Result<double> F32(std::string_view field) {
    auto u = Uint<std::uint32_t>(field);
    if (!u) {
      return std::unexpected(u.error());
    }
    // Reinterprets the bits, so 3F800000 becomes 1.0. NaN and infinity get through here, so
    // BytesToOctree has to check the resolution itself.
    return static_cast<double>(std::bit_cast<float>(*u));
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

struct Header {
  std::uint8_t Version = 0;
  std::uint64_t MessageID = 0;
  std::uint32_t NumChunks = 0;
  std::uint32_t VoxelCount = 0;
  double Resolution = 0;
  int MaxDepth = 0;
  Matrix4 InverseTransform{};
};

Result<Header> bytesToHeader(Reader& r) {
  Header h;
// Assigns a field or returns its error from the enclosing function. std::unexpected converts to
// either Result type, so both functions below can use it.
#define TARVO_READ(dst, expr)                \
  if (auto v = (expr); !v) {                 \
    return std::unexpected(v.error());       \
  } else {                                   \
    dst = *v;                                \
  }
  // The order of the reads is the layout: 1 + 8 + 4 + 4 + 4 + 1 + 64 = 86 bytes.
  TARVO_READ(h.Version, r.Uint<std::uint8_t>("version"));
  TARVO_READ(h.MessageID, r.Uint<std::uint64_t>("messageID"));
  TARVO_READ(h.NumChunks, r.Uint<std::uint32_t>("numChunks"));
  TARVO_READ(h.VoxelCount, r.Uint<std::uint32_t>("voxelCount"));
  TARVO_READ(h.Resolution, r.F32("resolution"));
  TARVO_READ(h.MaxDepth, r.Uint<std::uint8_t>("maxDepth"));
  for (std::size_t i = 0; i < h.InverseTransform.size(); ++i) {
    TARVO_READ(h.InverseTransform[i], r.F32("inverseTransformArray"));
  }
  return h;
}

struct Record {
  UintPoint P;
  std::uint8_t R = 0, G = 0, B = 0;
};

Result<Record> pointAndColorFromVoxelByteArray(Reader& r) {
  Record rec;
  std::uint16_t header = 0;
  TARVO_READ(header, r.Uint<std::uint16_t>("header"));
  (void)header;
  TARVO_READ(rec.P.X, r.Uint<std::uint16_t>("x"));
  TARVO_READ(rec.P.Y, r.Uint<std::uint16_t>("y"));
  TARVO_READ(rec.P.Z, r.Uint<std::uint16_t>("z"));
  TARVO_READ(rec.R, r.Uint<std::uint8_t>("r"));
  TARVO_READ(rec.G, r.Uint<std::uint8_t>("g"));
  TARVO_READ(rec.B, r.Uint<std::uint8_t>("b"));
#undef TARVO_READ
  return rec;
}

}  // namespace

std::string Octree::ExtractVoxelsAsBytes(std::uint8_t depth, std::uint64_t messageID) const {
  std::string records;
  std::uint32_t count = 0;
  {
    core::MutexLock lock(nodeListLock_);
    auto append = [&](const Node& n) TARVO_REQUIRES(nodeListLock_) {
      const UintPoint p = UnpackAddress(n.Address, n.Depth, maxDepth_);
      PutU16(records, 16);
      PutU16(records, p.X);
      PutU16(records, p.Y);
      PutU16(records, p.Z);
      PutU8(records, n.AvgColor[0]);
      PutU8(records, n.AvgColor[1]);
      PutU8(records, n.AvgColor[2]);
      ++count;
    };
    forEachNodeAtDepthLocked(depth, [&](const Node& n) TARVO_REQUIRES(nodeListLock_) {
      append(n);
      return true;
    });
  }
  // Leaves before a header is written. BytesToOctree does not accept this empty string: it fails
  // on the version field.
  if (count == 0) {
    return {};
  }
  std::string out;
  out.reserve(kVoxelHeaderSize + records.size());
  PutU8(out, 0);
  PutU64(out, messageID);
  PutU32(out, 1);
  PutU32(out, count);
  // Narrowed to single precision: 0.02 is read back as the nearest float, which then writes the
  // same four bytes again.
  PutF32(out, resolution_);
  PutU8(out, maxDepth_);
  for (double v : inverseTransform_) {
    PutF32(out, v);
  }
  out += records;
  return out;
}

Result<std::shared_ptr<Octree>> BytesToOctree(std::string_view bytes, std::int64_t depth, logging::Logger log) {
  Reader r(bytes);
  auto header = bytesToHeader(r);
  if (!header) {
    return Fail(std::move(header).error(), "failed to read header");
  }
  // The bytes come from outside: refuse a geometry no octree can have
  // before anything is made.
  if (auto st = ValidateDepth(header->MaxDepth); !st) {
    return Fail(std::move(st).error(), "failed to read header");
  }
  if (auto st = ValidateResolution(header->Resolution); !st) {
    return Fail(std::move(st).error(), "failed to read header");
  }
  // The header's MaxDepth is only checked; the new octree gets the caller's depth. An error here
  // is passed on without the header prefix.
  auto tree = Octree::New(header->Resolution, depth, std::move(log));
  if (!tree) {
    return std::unexpected(tree.error());
  }
  (*tree)->SetInverseTransform(header->InverseTransform);
  std::vector<Point> points;
  // Never trust the claimed count: at most as many records as bytes remain.
  points.reserve(std::min<std::size_t>(header->VoxelCount, r.Remaining() / kVoxelRecordSize));
  // The end of the bytes stops the loop, not VoxelCount, so a remainder shorter than a record is
  // an error.
  while (!r.AtEnd()) {
    auto rec = pointAndColorFromVoxelByteArray(r);
    if (!rec) {
      return Fail(std::move(rec).error(), "failed to read node from voxel byte array");
    }
    // Must follow SetInverseTransform, as the header's transform maps the corner to a position.
    // With scale 1 and offset -1, corner (1, 0, 1) becomes (0, -1, 0): the voxel's lowest corner,
    // not the point first inserted.
    const Vec3 w = (*tree)->InverseTransformVector(rec->P.ToVector());
    Point& p = points.emplace_back();
    p.SetLocation(w.X, w.Y, w.Z);
    p.SetColor(rec->R, rec->G, rec->B);
  }
  auto msg = CompileIngestionMessage(std::move(points), "");
  (*tree)->InsertPoints(*msg, false);
  return tree;
}

}  // namespace tarvo::maps::flatoctree
