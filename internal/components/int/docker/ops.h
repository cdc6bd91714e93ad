// The docker component's internal operations, shared by its source files.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/control.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/components/int/docker/docker.h"

namespace tarvo::kinds::docker {

struct C::Ops {
  // The Engine's summary of the container of that name (one leading "/"
  // ignored on both sides), or "no such container".
  static Result<nlohmann::json> lookupContainerByName(C& c, const Context& ctx, const std::string& name);
  // The image looked up, pulled when missing, then the container created.
  static Status createContainer(C& c, const Context& ctx, const containerSpec& spec);
  static Status startContainerByName(C& c, const Context& ctx, const std::string& name);
  // Whether any image carries the reference as a repository tag, exactly.
  static Result<bool> lookupImage(C& c, const Context& ctx, const std::string& reference);
  // The pull, its progress stream read to the end.
  static Status pullImage(C& c, const Context& ctx, const std::string& reference);
  static void runStartupContainers(C& c, const Context& ctx);

  // The status worker (worker.cpp): its loop, one tick (false when the
  // worker must end), the statistics and processes of a running container.
  static void runWorker(C& c, const Context& ctx);
  // Whether a failure of the system information and of the listing has been
  // logged since the request last succeeded.
  struct WorkerFlags {
    bool infoFailureLogged = false;
    bool listFailureLogged = false;
  };
  static bool tick(C& c, Engine& engine, WorkerFlags& flags, const Context& ctx);
  static void pollRunning(C& c, Engine& engine, const Context& ctx, const nlohmann::json& container,
                          const std::string& name);

  // The services (services.cpp, copy.cpp).
  static void bootstrapServiceDefinitions(C& c);
  static Status addContainerServiceDefinitions(C& c, const Context& ctx, const std::string& name);
  static void removeContainerServiceDefinitions(C& c, const std::string& name);
  static void cbCopyTo(C& c, const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                       const types::CallableResponseQueue& responses);
  static void cbCopyFrom(C& c, const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                         const types::CallableResponseQueue& responses);
};

// The container's name as the worker knows it: its first name without the
// leading "/", or its identifier when the Engine lists no name.
std::string ContainerName(const nlohmann::json& summary);
// True for a name of the Engine's form (a letter or digit, then letters,
// digits, "_", "." and "-"), which is all a container name or identifier can
// be; a name of another form would change the topic and service paths made
// from it.
bool ValidContainerName(std::string_view name);

// The draft-07 object schema with the given properties ("$id" = "/" + root +
// "/" + name).
std::string ObjectSchema(const std::string& root, const std::string& name, const nlohmann::ordered_json& properties);

// Packs the file at source into an in-memory tar stream under its base name.
Result<std::string> createTarArchive(const std::string& source);
Status CopyToContainer(const Context& ctx, Engine& engine, const std::string& container, const std::string& source,
                       const std::string& destinationFolder);
Status CopyFromContainer(const Context& ctx, Engine& engine, const std::string& container, const std::string& source,
                         const std::string& destinationFolder);

}  // namespace tarvo::kinds::docker
