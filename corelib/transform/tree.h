// The frame tree: named coordinate frames joined by transforms, answering
// where frame B lies in frame A at time t.
//
// Each edge joins a parent frame and a child frame and keeps the child's
// transforms relative to the parent in a cache: a StaticCache (one
// transform, valid at every time) or a TimeCache (a sliding window of stamped
// transforms, interpolated between stamps, never extrapolated). Frames and
// edges are only ever added; an edge that would close a cycle is refused.
//
// Thread safety: any number of threads may use one tree. The tree has one
// reader/writer lock and each cache its own; the tree's lock is always taken
// first.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/transform/graph.h"
#include "corelib/transform/transform.h"

namespace tarvo::transform {

// The store of one edge's transforms.
class Cache {
 public:
  virtual ~Cache() = default;
  // The transform at the time, or nothing when the cache holds none and has
  // no error to report (an empty static cache).
  virtual Result<std::optional<Transform>> Get(TimePoint time) const = 0;
  // Stores the transform; an absent one fails with "nil transform".
  virtual Status Insert(std::optional<Transform> t) = 0;
  virtual bool IsStatic() const = 0;
  // The number of stored transforms.
  virtual std::size_t Length() const = 0;
};

// One transform, valid at every time; each Insert replaces it. Frame ids are
// not checked.
class StaticCache final : public Cache {
 public:
  Result<std::optional<Transform>> Get(TimePoint time) const override;
  Status Insert(std::optional<Transform> t) override;
  bool IsStatic() const override { return true; }
  std::size_t Length() const override;

 private:
  mutable core::SharedMutex transformsLock_;
  std::optional<Transform> transform_ TARVO_GUARDED_BY(transformsLock_);
};

// A window of transforms of one frame and parent, newest first, no two with
// the same stamp, none older than the newest stamp minus the storage time.
class TimeCache final : public Cache {
 public:
  static constexpr std::chrono::nanoseconds kDefaultMaxStorageTime = std::chrono::seconds(100);

  explicit TimeCache(std::chrono::nanoseconds max_storage_time = kDefaultMaxStorageTime)
      : maxStorageTime_(max_storage_time) {}

  // The transform at the time: the newest for the Unix epoch (the zero
  // TimePoint) or when only one is stored, an exact stamp's transform, or the
  // interpolation between the two stored transforms around the time. Fails
  // with "no transforms stored", "target time is after latest stored
  // transform time" or "target time is before earliest stored transform
  // time".
  Result<std::optional<Transform>> Get(TimePoint time) const override;
  // Inserts by stamp (an equal stamp replaces that transform), then drops
  // every transform older than the newest stamp minus the storage time.
  // Fails with "nil transform", "cache can only store one frame" (frame or
  // parent differ from the stored ones) or "transform to insert has
  // timestamp: ... that exceeds max storage time: ..." (older than the
  // window); a failed insert changes nothing.
  Status Insert(std::optional<Transform> t) override;
  bool IsStatic() const override { return false; }
  std::size_t Length() const override;

 private:
  const std::chrono::nanoseconds maxStorageTime_;
  mutable core::SharedMutex transformLock_;
  std::vector<Transform> transforms_ TARVO_GUARDED_BY(transformLock_);  // newest first
};

struct SetTransformOptions {
  bool IsStatic = false;
};
using SetTransformOption = std::function<void(SetTransformOptions&)>;

// Makes the edge's cache a StaticCache when the edge is new.
SetTransformOption Static();

class Tree {
 public:
  Tree() = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Stores t (frame t.FrameId relative to t.ParentId). A new edge gets a
  // cache whose kind (static with Static(), else a time cache with a 100 s
  // window) is fixed for good; later options are ignored. Fails with "edge
  // would create a cycle" when the two frames are joined already by another
  // path or are the same frame, with the cache's error, with "transform lacks
  // a rotation or a translation" for a record without either, and when the
  // edge is stored the other way round (t's parent is the edge's child).
  Status SetTransform(const Transform& t, std::initializer_list<SetTransformOption> options = {});
  // The transform of `source` relative to `target` at the time (ParentId =
  // target, FrameId = source): it maps coordinates given in source into
  // target. The same frame on both sides gives the identity, known frame or
  // not. Fails with "target vertex not reachable from source", "no transform
  // from <a> to <b>", or a cache's error.
  Result<Transform> LookupTransform(const std::string& target, const std::string& source, TimePoint time) const;
  // v, given in the source frame, in the target frame.
  Result<Vector3> TransformVector3(const std::string& target, const std::string& source, const Vector3& v,
                                   TimePoint time) const;
  // Writes the frame graph as GraphViz DOT text to the file (created with
  // 0666 before the umask, truncated when present); a failed write removes
  // the file.
  Status SaveToGraphVizFile(const std::string& path) const;

  // The document {"transforms": [...]}: the transform of every edge (a time
  // cache's newest) in frame transform JSON. Fails with the first cache
  // error, or when a number cannot be written.
  Result<std::string> ToJSON() const;
  // Replaces the tree's content with the document's transforms, each set as
  // static. A malformed document fails and leaves the tree empty; a null
  // entry fails with "nil transform"; on the first failing entry the ones
  // before it stay.
  Status FromJSON(std::string_view text);

 private:
  using EdgeKey = std::pair<std::string, std::string>;  // parent, child

  mutable core::SharedMutex graphLock_;
  UndirectedGraph graph_ TARVO_GUARDED_BY(graphLock_);
  // Keyed by the pair rather than the joined "parent-child" text, so frame
  // ids holding "-" cannot make two edges share a cache.
  std::map<EdgeKey, std::unique_ptr<Cache>> caches_ TARVO_GUARDED_BY(graphLock_);
};

std::unique_ptr<Tree> NewTransformTree();

}  // namespace tarvo::transform
