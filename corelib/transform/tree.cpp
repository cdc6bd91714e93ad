/*
 * Stores transforms between named frames and works out the transform between two frames at a given
 * time. An undirected graph records which frames are joined, and caches_ holds the transforms of
 * each edge under the ordered pair of parent and frame. SetTransform fills both; LookupTransform
 * follows the graph's path and multiplies one matrix per edge. The caches have locks of their own,
 * taken while the tree's graphLock_ is held, so the order is tree first, then cache.
 */
#include "corelib/transform/tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "corelib/duration/duration.h"
#include "corelib/files/files.h"
#include "corelib/transform/transform_json.h"

namespace tarvo::transform {
namespace {

// "2006-01-02 15:04:05.999999999 -0700 MST" in the local zone: the fraction
// without trailing zeros (none for a whole second), the offset and the zone's
// abbreviation.
std::string TimeText(TimePoint t) {
  using namespace std::chrono;
  auto secs = duration_cast<seconds>(t.time_since_epoch());
  auto frac = duration_cast<nanoseconds>(t.time_since_epoch() - secs).count();
  // duration_cast rounds towards zero, so a stamp before the epoch leaves a negative fraction. For
  // −1 ns this step turns 0 s and −1 ns into −1 s and 999999999 ns.
  if (frac < 0) {
    secs -= seconds(1);
    frac += 1'000'000'000;
  }
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // The local conversion can fail, for example when the year does not fit; UTC is used then.
  if (localtime_r(&tt, &tm) == nullptr) {
    gmtime_r(&tt, &tm);
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns becomes 005000000 and then .005.
    // The test for zero above ensures that a digit is left after trimming.
    std::string digits = fmt::format("{:09d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  // The sign is taken off before dividing, so an offset of −12600 s gives 210 minutes and prints
  // as -0330.
  const long offset = tm.tm_gmtoff;
  const long mins = (offset < 0 ? -offset : offset) / 60;
  out += fmt::format(" {}{:02d}{:02d} {}", offset < 0 ? '-' : '+', mins / 60, mins % 60,
                     tm.tm_zone != nullptr ? tm.tm_zone : "UTC");
  return out;
}

Error NilTransform() { return Error("nil transform"); }

}  // namespace

// ---------------------------------------------------------------------------
// StaticCache

Result<std::optional<Transform>> StaticCache::Get(TimePoint) const {
  core::ReaderLock lock(transformsLock_);
  // An empty cache is a success with no value, so callers have to check both the result and the
  // optional inside it.
  return transform_;
}

Status StaticCache::Insert(std::optional<Transform> t) {
  if (!t) {
    return Fail(NilTransform());
  }
  core::WriterLock lock(transformsLock_);
  // The new transform replaces the old one whatever their stamps or frame names.
  transform_ = std::move(t);
  return Ok();
}

std::size_t StaticCache::Length() const {
  core::ReaderLock lock(transformsLock_);
  return transform_ ? 1 : 0;
}

// ---------------------------------------------------------------------------
// TimeCache

Status TimeCache::Insert(std::optional<Transform> t) {
  if (!t) {
    return Fail(NilTransform());
  }
  core::WriterLock lock(transformLock_);
  // The first transform fixes the parent and frame names that later ones must match.
  if (transforms_.empty()) {
    transforms_.push_back(std::move(*t));
    return Ok();
  }
  if (t->FrameId != transforms_.front().FrameId || t->ParentId != transforms_.front().ParentId) {
    return Fail("cache can only store one frame");
  }
  // Newest first: only the newest stamp can refuse a transform as too old.
  if (t->Stamp < transforms_.front().Stamp - maxStorageTime_) {
    return Fail("transform to insert has timestamp: {} that exceeds max storage time: {}", TimeText(t->Stamp),
                duration::Format(maxStorageTime_));
  }
  auto it = transforms_.begin();
  // Stops at the first entry that is not newer, which keeps the stamps in falling order. With 30,
  // 20 and 10 s stored, 25 s goes in front of 20 s.
  while (it != transforms_.end() && t->Stamp < it->Stamp) {
    ++it;
  }
  // An equal stamp replaces the entry, so no two entries share a stamp and Get has no zero
  // interval to interpolate over.
  if (it != transforms_.end() && it->Stamp == t->Stamp) {
    *it = std::move(*t);
  } else {
    transforms_.insert(it, std::move(*t));
  }
  // Drop everything older than the window; a stamp on the limit stays.
  const TimePoint limit = transforms_.front().Stamp - maxStorageTime_;
  auto first_old = transforms_.begin();
  // With a window of 10 s and stamps 30, 22 and 20 s, inserting 35 s moves the limit to 25 s and
  // drops the last two.
  while (first_old != transforms_.end() && !(first_old->Stamp < limit)) {
    ++first_old;
  }
  transforms_.erase(first_old, transforms_.end());
  return Ok();
}

Result<std::optional<Transform>> TimeCache::Get(TimePoint time) const {
  core::ReaderLock lock(transformLock_);
  // Unlike the static cache, an empty time cache reports an error.
  if (transforms_.empty()) {
    return Fail("no transforms stored");
  }
  const Transform& newest = transforms_.front();
  const Transform& oldest = transforms_.back();
  // The zero time asks for the newest transform. A single entry answers for whatever time is
  // asked, so this has to come before the range checks.
  if (time == TimePoint{} || transforms_.size() == 1 || time == newest.Stamp) {
    return newest;
  }
  if (time == oldest.Stamp) {
    return oldest;
  }
  if (time > newest.Stamp) {
    return Fail("target time is after latest stored transform time");
  }
  if (time < oldest.Stamp) {
    return Fail("target time is before earliest stored transform time");
  }
  // The later transform is the oldest one stamped after the time; the one
  // stored right after it is at or before the time.
  std::size_t later = 0;
  // The checks above leave a time strictly between oldest and newest, so the loop ends with a
  // valid entry after later. For stamps 30, 20 and 10 s and a time of 15 s it stops at 20 s.
  while (later + 1 < transforms_.size() && transforms_[later + 1].Stamp > time) {
    ++later;
  }
  return transforms_[later].Interpolate(transforms_[later + 1], time);
}

std::size_t TimeCache::Length() const {
  core::ReaderLock lock(transformLock_);
  return transforms_.size();
}

// ---------------------------------------------------------------------------
// Tree

SetTransformOption Static() {
  return [](SetTransformOptions& o) { o.IsStatic = true; };
}

Status Tree::SetTransform(const Transform& t, std::initializer_list<SetTransformOption> options) {
  SetTransformOptions opts;
  for (const auto& option : options) {
    option(opts);
  }
  // Checked before the lock and before the graph changes, so a refused transform leaves no edge
  // behind.
  if (!t.Rotation || !t.Translation) {
    return Fail("transform lacks a rotation or a translation: {}", t.Key());
  }
  core::WriterLock lock(graphLock_);
  const EdgeKey key{t.ParentId, t.FrameId};
  if (!graph_.HasEdge(t.ParentId, t.FrameId)) {
    graph_.AddVertex(t.ParentId);
    graph_.AddVertex(t.FrameId);
    if (auto added = graph_.AddEdge(t.ParentId, t.FrameId); !added) {
      return added;
    }
    // The kind of cache is chosen once, when the edge is added. Passing Static() for an existing
    // edge has no effect.
    if (opts.IsStatic) {
      caches_[key] = std::make_unique<StaticCache>();
    } else {
      caches_[key] = std::make_unique<TimeCache>();
    }
  }
  auto it = caches_.find(key);
  // The graph ignores direction but the cache key does not. After a to b is stored, setting b to a
  // finds the edge but no cache, and ends here.
  if (it == caches_.end()) {
    return Fail("transform from {} to {} conflicts with the edge stored with {} as the parent of {}", t.ParentId,
                t.FrameId, t.FrameId, t.ParentId);
  }
  return it->second->Insert(t);
}

Result<Transform> Tree::LookupTransform(const std::string& target, const std::string& source, TimePoint time) const {
  // Answered without looking at the graph, so it also works for a frame the tree does not know.
  if (target == source) {
    Transform identity;
    identity.Stamp = time;
    identity.FrameId = source;
    identity.ParentId = target;
    identity.Rotation = QuaternionIdentity();
    identity.Translation = Vector3{};
    return identity;
  }
  // Held for the whole walk, so that the path and the caches belong to the same state of the tree.
  core::ReaderLock lock(graphLock_);
  auto path = graph_.Path(target, source);
  if (!path) {
    return Fail(path.error());
  }
  Matrix4 m = Vector3{}.Matrix4();  // identity
  for (std::size_t i = 0; i + 1 < path->size(); ++i) {
    const std::string& a = (*path)[i];
    const std::string& b = (*path)[i + 1];
    bool inverted = false;
    // A step may run from parent to frame or the other way. The second lookup finds the reversed
    // edge, whose matrix must then be inverted.
    auto it = caches_.find({a, b});
    if (it == caches_.end()) {
      it = caches_.find({b, a});
      inverted = true;
    }
    if (it == caches_.end()) {
      return Fail("no transform from {} to {}", a, b);
    }
    auto step = it->second->Get(time);
    if (!step) {
      return Fail(step.error());
    }
    // This is the empty static cache, which reports success without a transform.
    if (!*step) {
      return Fail("no transform from {} to {}", a, b);
    }
    const Matrix4 sm = (*step)->Matrix4();
    // Multiplying on the right follows the path from the target: for target, x, source the product
    // is M(target, x)·M(x, source), which takes a point from source to x and then to target.
    m = m.Dot(inverted ? sm.Inverse() : sm);
  }
  return NewTransformFromMatrix(time, target, source, m);
}

Result<Vector3> Tree::TransformVector3(const std::string& target, const std::string& source, const Vector3& v,
                                       TimePoint time) const {
  // LookupTransform takes the lock itself, so none is taken here.
  auto t = LookupTransform(target, source, time);
  if (!t) {
    return Fail(t.error());
  }
  return t->MulVector3(v);
}

Status Tree::SaveToGraphVizFile(const std::string& path) const {
  // Held until the file is written, so changes to the graph wait for the disk.
  core::ReaderLock lock(graphLock_);
  const int fd = files::RetryOnInterrupt([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
  if (fd < 0) {
    return Fail(files::PathError("open", path, errno));
  }
  const std::string text = graph_.DOT();
  std::size_t done = 0;
  int error = 0;
  while (done < text.size()) {
    // A write may take only part of the text; the next one goes on from done.
    const ssize_t n = files::RetryOnInterrupt([&] { return ::write(fd, text.data() + done, text.size() - done); });
    if (n < 0) {
      // Saved at once, because the close below can change errno.
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // A failed close counts only if no write failed before it, so the first cause is the one
  // reported. An interrupted close is not treated as a failure.
  if (::close(fd) != 0 && error == 0 && errno != EINTR) {
    error = errno;
  }
  if (error != 0) {
    ::unlink(path.c_str());
    return Fail(files::PathError("write", path, error));
  }
  return Ok();
}

Result<std::string> Tree::ToJSON() const {
  core::ReaderLock lock(graphLock_);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [key, cache] : caches_) {
    // The zero time makes a time cache return its newest transform, so one transform per edge is
    // written and the history is not.
    auto t = cache->Get(TimePoint{});
    if (!t) {
      return Fail(t.error());
    }
    if (*t) {  // an empty static cache has nothing to contribute
      list.push_back(transform::ToJSON(**t));
    }
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["transforms"] = std::move(list);
  return WriteOrderedJSON(doc);
}

Status Tree::FromJSON(std::string_view text) {
  {
    // The block releases the lock before SetTransform takes it again below. The old content is
    // dropped before parsing, so a text that cannot be read leaves the tree empty.
    core::WriterLock lock(graphLock_);
    graph_ = UndirectedGraph{};
    caches_.clear();
  }
  auto doc = ParseJSON(text);
  if (!doc) {
    return Fail(doc.error());
  }
  std::vector<std::optional<Transform>> transforms;
  // A null document is accepted and read as one without transforms.
  if (!doc->is_null() && !doc->is_object()) {
    return Fail(internal::TypeError(*doc, "value", "Transforms"));
  }
  const nlohmann::json& list = internal::Member(*doc, "transforms");
  if (!list.is_null()) {
    if (!list.is_array()) {
      return Fail(internal::TypeError(list, "transforms", "[]Transform"));
    }
    for (const auto& entry : list) {
      // Null entries are kept for now and refused in the loop below, after the whole list has been
      // decoded.
      if (entry.is_null()) {
        transforms.emplace_back();
        continue;
      }
      auto t = transform::TransformFromJSONValue(entry);
      if (!t) {
        return Fail(t.error());
      }
      transforms.emplace_back(std::move(*t));
    }
  }
  for (const auto& t : transforms) {
    if (!t) {
      return Fail(NilTransform());
    }
    // Loaded edges are static, including those saved from a time cache, so they answer for any
    // time. An error here leaves the entries before it in the tree.
    if (auto s = SetTransform(*t, {Static()}); !s) {
      return s;
    }
  }
  return Ok();
}

std::unique_ptr<Tree> NewTransformTree() { return std::make_unique<Tree>(); }

}  // namespace tarvo::transform
