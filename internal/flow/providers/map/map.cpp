/*
 * Turns each static map archive among a flow's resources into a callable node that loads the map
 * into a dynamic map. Loading a source writes its bytes to a temporary directory, has the map
 * service import the file, and registers a node bound to the hash from the reply. The file must
 * stay on disk until the import call has returned, because the service is given only its path.
 * Import and load both go through CallService, which uses the caller of the loader's host. Nodes
 * hold the instance weakly and fail with an error once it has gone.
 */
#include "internal/flow/providers/map/map.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/randomid/randomid.h"
#include "internal/flow/providers/scoped.h"
#include "internal/flow/providers/spawn.h"
#include "internal/flow/file-manager/file_manager.h"
#include "internal/flow/types/thread_context.h"

namespace tarvo::flow::providers::map {
namespace {

// The two placeholders take the symbol's name and its hash, in that order, as in "map calling
// 'construct_node_load_static_map_...' (0x...)".
constexpr FunctionCallTexts kCallTexts{.instanceGone = "map runtime instance is gone",
                                       .calling = "map calling '{}' ({})",
                                       .mapFailure = "map calling '{}' ({}); failed to map args for call signature",
                                       .trace = "calling map function '{}'",
                                       .nodeAttribute = true};


constexpr const char* kLogTag = "<map_runtime>";

// The file of a resource inside dir; a path that is absolute or climbs out
// of dir is refused, as the resource's bytes would land elsewhere.
Result<std::string> FileInside(const std::string& dir, const std::string& resource) {
  // The check works on the normalized text of the path. "maps/../site.tgz" becomes "site.tgz" and
  // is accepted, while "maps/../../escape.tgz" becomes "../escape.tgz" and is refused because its
  // first part is "..".
  const std::filesystem::path rel(resource);
  const std::filesystem::path normal = rel.lexically_normal();
  // The test for an empty path has to stand before the look at the first part, which needs one to
  // exist. A path such as "a/.." normalizes to "." and is refused, since it names the directory
  // and not a file in it.
  if (resource.empty() || rel.is_absolute() || rel.has_root_name() || normal.empty() || *normal.begin() == ".." ||
      normal == ".") {
    return Fail("map resource path '{}' leaves its directory", resource);
  }
  return (std::filesystem::path(dir) / normal).string();
}

// Removes the temporary directory of one map resource when it goes.
struct TempDirRemoval {
  ~TempDirRemoval() {
    // An empty dir means there is nothing to remove. The overload with an error code is used so
    // that a failed removal does not throw out of the destructor.
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
  std::string dir;
};

}  // namespace

// ---- the provider ---------------------------------------------------------

Result<std::vector<types::RuntimeOption>> Provider::ParseRuntimeOptions(const types::ValueList& /*raw*/) {
  return std::vector<types::RuntimeOption>{};
}

Result<types::RuntimeInstancePtr> Provider::SpawnInstance(const Context& ctx, const std::string& runtime,
                                                          types::FlowLoader& loader,
                                                          const std::vector<types::RuntimeOption>& options) {
  return SpawnProviderInstance<Instance>(ctx, runtime, loader, options, kLogTag, "spawning map runtime instance");
}

// ---- the runtime instance -------------------------------------------------

Status Instance::LoadSource(const Context& ctx, const types::FlowLoadedSourceDefinition& source) {
  // Counts this load in the loader's wait group for the whole call, including the logging of a
  // failure.
  const WaitGroupCount count(ld_->WG());
  // The inner function only returns its errors. They are logged once, here, and get their
  // outermost prefix here, so a new failure path inside needs no logging of its own.
  if (Status s = loadSource(ctx, source); !s) {
    const std::string path = source.SourceDefinition ? source.SourceDefinition->Path() : std::string();
    Log.error("failed to load map source", {{"error", s.error().what()}, {"path", path}});
    return Fail(s.error(), "failed to load map source");
  }
  return Ok();
}

Status Instance::loadSource(const Context& ctx, const types::FlowLoadedSourceDefinition& source) {
  // Without a definition the path is empty. FileInside refuses an empty path, so such a source
  // fails before anything is written or imported.
  const std::string path = source.SourceDefinition ? source.SourceDefinition->Path() : std::string();
  Log.info("loading source...", {{"path", path}});

  auto dir = filemanager::TempDir();
  if (!dir) {
    return Fail(Error("could not create a directory for map flow resource", dir.error()),
                "failed to write map resource to disk");
  }
  // The map component has extracted the archive into its own folders once
  // the import call has returned; the copy here is not needed after it.
  const TempDirRemoval removal{*dir};
  auto file = FileInside(*dir, path);
  if (!file) {
    return Fail(Error("could not write map flow resource to disk", file.error()),
                "failed to write map resource to disk");
  }
  // Parent directories are not created here, so a resource path with a subfolder, such as
  // "missing/dir/site.tgz", fails at this step.
  if (Status s = filemanager::Write(*file, source.Data); !s) {
    return Fail(Error("could not write map flow resource to disk", s.error()), "failed to write map resource to disk");
  }

  // Needs the written file, and must finish before this function returns, as the removal object
  // then deletes the directory. It deletes it on the failure paths too.
  auto hash = importMap(ctx, path, *file);
  if (!hash) {
    return Fail(hash.error(), "failed to import map");
  }

  const std::string mapHash = *hash;
  // The lambda owns a copy of the hash and a weak reference, so it depends on neither this call's
  // locals nor the instance's lifetime. Its one string parameter is the argument a flow passes to
  // the node.
  NativeFunction node = Native([weak = weak_.GetWeak(), mapHash](const Context& callCtx,
                                                                std::string dynamicMapID) -> Status {
    auto self = weak.lock();
    if (!self) {
      return Fail("map runtime instance is gone");
    }
    // Built for each call from the caller's context, not from the context the source was loaded
    // with.
    auto uri = LocalURI(callCtx, kLoadService);
    if (!uri) {
      return Fail(uri.error(), "failed to build uri for load static map");
    }
    // Building the payload as JSON escapes the identifier, so quotes and backslashes in it reach
    // the service as the same text.
    const std::string payload =
        canonical_json::LenientDump(nlohmann::json{{"sourceHash", mapHash}, {"dynamicMapId", dynamicMapID}});
    if (auto r = self->CallService(callCtx, *uri, payload); !r) {
      return Fail(r.error(), "failed to call load static map service");
    }
    return Ok();
  });
  // Registered last, so a source that fails to import leaves no node behind. The part of the name
  // before the dot becomes the parent symbol "static-maps", and the resource's path becomes the
  // node's path.
  if (auto r = RegisterCallable(nullptr, kNodePrefix + mapHash, path, std::move(node)); !r) {
    return Fail(r.error(), "failed to register load static map node");
  }
  Log.info("successfully loaded source", {{"path", path}});
  return Ok();
}

Result<std::string> Instance::importMap(const Context& ctx, const std::string& source_path,
                                        const std::string& file_path) {
  auto uri = LocalURI(ctx, kImportService);
  if (!uri) {
    return Fail(uri.error(), "failed to create import static map uri");
  }
  const std::string payload = canonical_json::LenientDump(nlohmann::json{{"filePath", file_path}});
  const logging::Logger log = Log.with({{"path", source_path}});
  log.trace("calling import map service...");
  auto response = CallService(ctx, *uri, payload);
  if (!response) {
    return Fail(response.error(), "failed to call import map service");
  }
  // A reply that does not parse turns into a JSON null, so broken text and valid JSON of another
  // kind, such as a list, end in the same error.
  const nlohmann::json reply = canonical_json::Parse(response->Payload).value_or(nlohmann::json());
  if (!reply.is_object()) {
    return Fail(Error("the reply is not a JSON object"), "failed to unmarshal import map response");
  }
  std::string hash;
  // A missing or null "hash" gives an empty string, while a value of another type is an error.
  if (auto it = reply.find("hash"); it != reply.end() && !it->is_null()) {
    if (!it->is_string()) {
      return Fail(Error("\"hash\" is not a string"), "failed to unmarshal import map response");
    }
    hash = it->get<std::string>();
  }
  log.trace("successfully imported map");
  return hash;
}

Result<tarvo::types::CallableResponse> Instance::CallService(const Context& ctx, const tarvo::types::TarvoURI& uri,
                                                             std::string payload) {
  // Each call gets its own transaction id, made before the host is asked for its caller.
  auto txid = randomid::GenerateRandomID();
  if (!txid) {
    return Fail(txid.error(), "error generating txid");
  }
  auto host = ld_->GetHostAccessor();
  // A missing host and a host without a caller end in the same error.
  auto caller = host != nullptr ? host->GetHostAsCaller() : nullptr;
  if (caller == nullptr) {
    return Fail(Error("the flow's host offers no service caller"), "failed to create import map request");
  }
  auto request = std::make_shared<tarvo::types::DefaultCallableRequest>(
      std::make_shared<tarvo::types::TarvoURI>(uri), std::move(payload), *txid, std::map<std::string, std::string>{},
      time::Now());
  // Load calls pass through here as well, so their errors also carry the text "failed to create
  // import map request". The tests match on that text for both services.
  auto response = caller->CallAndHandleResponses(ctx, request);
  if (!response) {
    return Fail(response.error(), "failed to create import map request");
  }
  return *response;
}

Result<types::SymbolPtr> Instance::RegisterCallable(const types::SymbolPtr& parent, const std::string& name,
                                                    const std::string& path, NativeFunction fn) {
  return RegisterFunctionCallable<Callable>(weak_.GetWeak(), *ld_, parent, name, path, std::move(fn), "map");
}

// ---- the callable ---------------------------------------------------------

Callable::Callable(core::WeakRef<Instance> instance, NativeFunction fn)
    : FunctionCallable(std::move(instance), std::move(fn), kCallTexts) {}

}  // namespace tarvo::flow::providers::map
