// The dynamic map's persistence: loading (Insert) and merging (Merge) a
// static map into the live map, and saving the live map as a static map
// (WriteToDisk). Snapshots are in dynamic_map.cpp.
//
// Insert and Merge read the whole source and copy its asset files into the
// map's directory before they change anything: a source that cannot be read
// to its end, an asset hash that is no map hash or a missing asset file
// leave the live map and its directory exactly as they were. Edges keep
// their ids, so two edges of one type between the same two nodes (a path
// that passes the same stretch twice) stay two edges.
#include <chrono>
#include <functional>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib/strings/strings.h"
#include "internal/maps/common/transaction/reporter.h"
#include "internal/maps/dynamic-map/dynamic_map.h"
#include "internal/maps/resources/files/files.h"
#include "internal/maps/resources/resources.h"
#include "internal/shared/filehelpers/filehelpers.h"

namespace tarvo::maps::dynamicmap {

namespace fs = std::filesystem;

struct DefaultDynamicMap::Element {
  std::string id;
  std::string type;
  std::string from;  // edges only
  std::string to;
  graph::DataMap data;
  graph::ExternalDataMap external;
};

// A whole source map as plain records, with the distinct hashes of its
// external data.
struct DefaultDynamicMap::Content {
  std::vector<Element> nodes;
  std::vector<Element> edges;
  std::vector<std::string> hashes;
};

namespace {

using Element = DefaultDynamicMap::Element;
using Content = DefaultDynamicMap::Content;

template <class Accessor>
void gatherMembers(const Accessor& from, Element& into) {
  from.Data().Run([&](const std::string& key, const nlohmann::json& value) {
    into.data.emplace(key, value);
    return true;
  });
  from.ExternalData().Run([&](const std::string& key, const std::shared_ptr<const graph::ExternalData>& ref) {
    into.external.emplace(key, ref);
    return true;
  });
}

// Reads the source; stops with the context's error when it ends between
// elements, and refuses external data whose hash is no map hash (it names a
// file of the map's directory).
Result<Content> gather(const Context& ctx, const graph::MapReadAccessor& source) {
  Content content;
  Status stopped = Ok();
  source.Nodes().Run([&](const graph::NodeReadAccessor& node) {
    if (ctx.done()) {
      stopped = ctx.status();
      return false;
    }
    Element e{node.ID(), node.Type(), {}, {}, {}, {}};
    gatherMembers(node, e);
    content.nodes.push_back(std::move(e));
    return true;
  });
  if (!stopped) {
    return std::unexpected(stopped.error());
  }
  source.Edges().Run([&](const graph::EdgeReadAccessor& edge) {
    if (ctx.done()) {
      stopped = ctx.status();
      return false;
    }
    Element e{edge.ID(), edge.Type(), edge.From().ID(), edge.To().ID(), {}, {}};
    gatherMembers(edge, e);
    content.edges.push_back(std::move(e));
    return true;
  });
  if (!stopped) {
    return std::unexpected(stopped.error());
  }
  content.hashes = ListExternalDataHashes(source);
  for (const auto& hash : content.hashes) {
    if (auto valid = resources::ValidateMapHash("asset", hash); !valid) {
      return std::unexpected(valid.error());
    }
  }
  return content;
}

// Adds the content to an empty map; an element that cannot be added is
// logged and skipped.
void addAll(graph::MapAccessor m, const Content& content, const logging::Logger& log) {
  for (const auto& n : content.nodes) {
    if (auto added = m.AddNewNode(n.id, n.type, n.data, n.external, {}); !added.second) {
      log.warn("failed to insert node into dynamic map",
               {{"node", n.id}, {"nodeType", n.type}, {"error", added.second.error()}});
    }
  }
  for (const auto& e : content.edges) {
    if (auto added = m.AddNewEdgeWithID(e.from, e.to, e.id, e.type, e.data, e.external, {}); !added.second) {
      log.warn("failed to insert edge into dynamic map",
               {{"edge", e.id}, {"edgeType", e.type}, {"error", added.second.error()}});
    }
  }
}

// Empties the directory but for the kept names, never following a link.
void removeAllBut(const std::string& dir, const std::vector<std::string>& keep, const logging::Logger& log) {
  const std::set<std::string> kept(keep.begin(), keep.end());
  std::error_code ec;
  std::vector<fs::path> gone;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!kept.contains(entry.path().filename().string())) {
      gone.push_back(entry.path());
    }
  }
  for (const auto& path : gone) {
    fs::remove_all(path, ec);
    if (ec) {
      log.error("failed to clear dynamic map directory", {{"path", path.string()}, {"error", ec.message()}});
    }
  }
}

template <class Accessor>
Status mergeMembers(const Accessor& target, const Element& source, const std::string& what,
                    const logging::Logger& log) {
  for (const auto& [key, value] : source.data) {
    if (auto set = target.SetData(key, value); !set) {
      log.error("failed to merge data property during dynamic map merge", {{what, source.id}, {"key", key}});
      return Fail(set.error(), "failed to merge data property during dynamic map merge");
    }
  }
  for (const auto& [key, ref] : source.external) {
    if (auto set = target.SetExternalData(key, ref); !set) {
      log.error("failed to merge external data property during dynamic map merge", {{what, source.id}, {"key", key}});
      return Fail(set.error(), "failed to merge external data property during dynamic map merge");
    }
  }
  return Ok();
}

// The store's assets directory: the map's directory is
// map-resources/dynamic/<id>, the assets are in map-resources/assets.
std::string assetsDir(const std::string& directory) {
  return (fs::path(directory).parent_path().parent_path() / resources::kAssetsDirName).string();
}

}  // namespace

// One write transaction of the live map with a transaction reporter in its
// context: the whole source read and its assets copied into the directory
// before apply changes anything (a failure then ends it with the text for
// the operation, "insert" or "merge"); afterwards the adapters' results are
// awaited.
Status DefaultDynamicMap::loadSource(const Context& ctx, graph::MapReadAccessor source, const std::string& op,
                                     const std::function<Status(graph::MapAccessor, const Content&)>& apply) {
  std::vector<std::string> participants;
  {
    const core::MutexLock held(participantsLock_);
    for (const auto& [name, wants] : participants_) {
      if (wants == nullptr || wants(ctx)) {
        participants.push_back(name);
      }
    }
  }
  auto reporter = transaction::NewTransactionReporter(log_, participants);
  const Context tctx = transaction::WithTransactionReporter(ctx, reporter);
  const std::string assets = assetsDir(directory_);
  Status done = m_->ReadWrite(tctx, [&](const Context& c, graph::MapAccessor m) -> Status {
    auto content = gather(c, source);
    if (!content) {
      return op == "insert" ? Fail(content.error(), "failed to insert into dynamic map")
                            : Fail(content.error(), "failed to merge into dynamic map");
    }
    auto [undo, copied] = resources::files::CopyFiles(c, content->hashes, assets, directory_);
    if (!copied) {
      undo();
      return Fail(copied.error(), "error copying assets during dynamic map {}", op);
    }
    return apply(m, *content);
  });
  if (auto waited = reporter->WaitForResults(ctx); !waited) {
    return waited;  // the adapters' verdict comes first
  }
  return done;
}

Status DefaultDynamicMap::Insert(const Context& ctx, graph::MapReadAccessor source) {
  return loadSource(ctx, source, "insert", [&](graph::MapAccessor m, const Content& content) -> Status {
    // Nothing can fail from here on but single elements, which are logged.
    m.Clear();
    removeAllBut(directory_, content.hashes, log_);
    addAll(m, content, log_);
    return Ok();
  });
}

Status DefaultDynamicMap::Merge(const Context& ctx, graph::MapReadAccessor source) {
  return loadSource(ctx, source, "merge", [&](graph::MapAccessor m, const Content& content) -> Status {
    // Nodes first, so that an edge whose ends come with the source finds them.
    for (const auto& n : content.nodes) {
      auto live = m.GetNode(n.id);
      if (!live) {
        if (auto added = m.AddNewNode(n.id, n.type, n.data, n.external, {}); !added.second) {
          return Fail(added.second.error(), "failed to make new node during dynamic map merge");
        }
        continue;
      }
      if (auto merged = mergeMembers(*live, n, "node", log_); !merged) {
        return merged;
      }
    }
    for (const auto& e : content.edges) {
      auto live = m.GetEdgeByID(e.id);
      if (!live) {
        if (auto added = m.AddNewEdgeWithID(e.from, e.to, e.id, e.type, e.data, e.external, {}); !added.second) {
          return Fail(added.second.error(), "failed to make new edge during dynamic map merge");
        }
        continue;
      }
      if (auto merged = mergeMembers(*live, e, "edge", log_); !merged) {
        return merged;
      }
    }
    return Ok();
  });
}

Result<WrittenMap> DefaultDynamicMap::WriteToDisk(const Context& ctx, const std::string& mapDir,
                                                  const std::string& assetDir) {
  // A copy of the live map with fresh map information and its assets, made
  // while the live map is held: a change that lets go of a snapshot removes
  // its file, so the files are copied while the map still names them.
  // Writing the document runs without the lock.
  auto copy = CreateMapWithNodeConstructors(
      log_, [this](std::istream& data) { return WriteSnapshotToDisk(data); },
      [this](const std::string& name) { return ReadSnapshotFromDisk(name); });
  resources::files::UndoFunc undoAssets = [] {};
  Status assetsCopied = Ok();
  Status copied = m_->Read(ctx, [&](const Context& c, graph::MapReadAccessor live) -> Status {
    auto content = gather(c, live);
    if (!content) {
      return Fail(content.error(), "failed to build new map");
    }
    if (auto made = copy->ReadWrite(c, [&](const Context&, graph::MapAccessor m) -> Status {
          addAll(m, *content, log_);
          const auto now =
              std::chrono::duration_cast<std::chrono::nanoseconds>(time::Now().time_since_epoch()).count();
          m.SetMapInfo({{"timestamp", std::to_string(now)}, {"validateAssets", true}});
          return Ok();
        });
        !made) {
      return made;
    }
    std::tie(undoAssets, assetsCopied) = resources::files::CopyFiles(c, content->hashes, directory_, assetDir);
    return Ok();
  });
  if (!copied) {
    return Fail(copied.error(), "error copying to new map with timestamp");
  }
  if (!assetsCopied) {
    undoAssets();
    return Fail(assetsCopied.error(), "error copying assets");
  }
  // The content is written as a fresh map reads it back: values kept as
  // records come back as plain objects, whose keys are written sorted.
  auto first = copy->MarshalJSON();
  if (!first) {
    undoAssets();
    return std::unexpected(first.error());
  }
  auto fresh = CreateMapWithNodeConstructors(
      log_, [](std::istream&) -> Result<std::string> { return Fail("write external data func not implemented"); },
      [](const std::string&) -> Result<std::unique_ptr<std::istream>> {
        return Fail("read external data func not implemented");
      });
  if (auto parsed = fresh->UnmarshalJSON(*first); !parsed) {
    undoAssets();
    return Fail(parsed.error(), "failed to unmarshal map data for ordered marshal");
  }
  auto bytes = fresh->MarshalJSON();
  if (!bytes) {
    undoAssets();
    return Fail(bytes.error(), "failed to remarshal map data for ordered marshal");
  }
  const std::string hash = strings::Md5Hex(*bytes);
  const std::string path = (fs::path(mapDir) / hash).string();
  // A file of the name holds these very bytes: the name is their digest.
  const bool existed = filehelpers::DoesFileExist(path);
  if (!existed) {
    if (auto written = filehelpers::AtomicWriteToFile(path, *bytes); !written) {
      undoAssets();
      return std::unexpected(written.error());
    }
  }
  log_.trace("saved dynamic map to disk", {{"path", path}});
  return WrittenMap{hash, [undoAssets, path, existed] {
                      undoAssets();
                      if (!existed) {
                        std::error_code ec;
                        fs::remove(path, ec);
                      }
                    }};
}

}  // namespace tarvo::maps::dynamicmap
