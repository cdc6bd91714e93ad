// Static map archives for tests: a gzip tar with one map file under "maps",
// named by its MD5, and its assets under "assets", as the map component
// imports and exports them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/graph/map.h"
#include "corelib/strings/strings.h"
#include "internal/shared/tgz/tgz.h"
#include "testing/support/temp_dir.h"

namespace tarvo::maps::resources::testutil {

struct StaticMapArchive {
  std::string bytes;  // the archive
  std::string hash;   // the map's: the MD5 of its file
};

// The map graph JSON of a map of two places "a" and "b" with one "link" edge
// and map information; "a" carries the name and refers to each asset.
inline std::string StaticMapFile(const std::string& name, const std::vector<std::string>& assets = {}) {
  auto m = graph::NewMap();
  (void)m->ReadWrite(Context::Background(), [&](const Context&, graph::MapAccessor w) -> Status {
    graph::ExternalDataMap refs;
    for (std::size_t i = 0; i < assets.size(); ++i) {
      refs["blob" + std::to_string(i)] = graph::NewExternalData("x", strings::Md5Hex(assets[i]), "");
    }
    (void)w.AddNewNode("a", "place", {{"name", name}}, refs, {});
    (void)w.AddNewNode("b", "place", {}, {}, {});
    (void)w.AddNewEdge("a", "b", "link", {}, {}, {});
    w.SetMapInfo({{"timestamp", "1700000000000000000"}, {"validateAssets", true}});
    return Ok();
  });
  auto text = m->MarshalJSON();
  return text ? *text : std::string();
}

// A gzip tar of the entries, each (name in the archive, bytes).
inline std::string MakeArchive(const std::vector<std::pair<std::string, std::string>>& entries) {
  tarvo::testing::TempDir staging;
  std::vector<tgz::FileInfo> files;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string path = staging / std::to_string(i);
    tarvo::testing::WriteFile(path, entries[i].second);
    files.push_back({path, entries[i].first});
  }
  if (!tgz::CreateCompressedArchive(Context::Background(), files, staging / "archive.tgz")) {
    return "";
  }
  return tarvo::testing::ReadFile(staging / "archive.tgz");
}

// The archive of StaticMapFile(name, assets) with the assets.
inline StaticMapArchive MakeStaticMapArchive(const std::string& name, const std::vector<std::string>& assets = {}) {
  const std::string map = StaticMapFile(name, assets);
  StaticMapArchive out{"", strings::Md5Hex(map)};
  std::vector<std::pair<std::string, std::string>> entries{{"maps/" + out.hash, map}};
  for (const auto& asset : assets) {
    entries.emplace_back("assets/" + strings::Md5Hex(asset), asset);
  }
  out.bytes = MakeArchive(entries);
  return out;
}

}  // namespace tarvo::maps::resources::testutil
