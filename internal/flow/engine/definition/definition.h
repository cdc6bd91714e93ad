// Flow definitions: the files (resources) of a flow with their digests and
// download links, and the manifest among them that says which sources load
// into which runtime, the entry point, the arguments and the options.
//
// A Definition is read-only once it has been handed over, so every
// operation may run on several tasks at once. Nothing is cached: every
// Manifest call reads and decodes the manifest files again.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/flow/types/flow_records.h"

namespace tarvo::flow::engine::definition {

// One file of a flow. JSON {"hash", "path", "contentLink", "size", "type",
// "data"}.
struct Resource {
  // Lower-case hexadecimal SHA-256 of the content; the file's name in the
  // flow resource folder.
  std::string Hash{};
  std::string Path{};
  // An absolute URL when it begins with "http", else a path on the REST
  // address.
  std::string ContentLink{};
  std::uint64_t Size = 0;
  // "Manifest" (exactly) marks the manifest.
  std::string Type{};
  // Inline content: when not empty, the file's content itself.
  std::string Data{};
};

inline constexpr std::string_view kManifestType = "Manifest";
inline constexpr std::string_view kManifestProvider = "manifest";

// One entry of a manifest's "resources": {"path", "provider", "runtime",
// "options"}.
class SourceDefinition final : public types::FlowSourceDefinition {
 public:
  std::string PathValue;
  std::string ProviderValue;
  std::string RuntimeValue;
  types::ValueList OptionsValue;

  std::string Path() override { return PathValue; }
  std::string Provider() override { return ProviderValue; }
  // The runtime, or the provider's name when it is empty.
  std::string Runtime() override { return RuntimeValue.empty() ? ProviderValue : RuntimeValue; }
  types::ValueList RuntimeOpts() override { return OptionsValue; }
};

// A manifest document: {"main", "signals", "arguments", "resources",
// "options"}.
class Manifest final : public types::FlowManifest {
 public:
  // "main", when the document carries it (even as an empty list).
  std::optional<std::vector<std::string>> MainValue;
  std::optional<std::map<std::string, types::FlowSignal>> SignalsValue;
  std::optional<std::map<std::string, types::FlowArgumentDefinition>> ArgumentsValue;
  std::vector<std::shared_ptr<SourceDefinition>> ResourcesValue;
  types::FlowManifestOptions OptionsValue;

  // The arguments, or an empty dictionary.
  std::map<std::string, types::FlowArgumentDefinition> Arguments() override;
  // The signal "main", else a signal of the "main" list with no args, else
  // `manifest is missing a "main" signal`.
  Result<types::FlowSignal> MainEntrypoint() override;
  types::FlowManifestOptions Options() override { return OptionsValue; }
  std::vector<std::shared_ptr<types::FlowSourceDefinition>> Resources() override;
  std::optional<types::FlowSignal> Signal(const std::string& name) override;
};

// Reads a manifest document. Text nested deeper than the CBOR codec's bound
// is refused before parsing; unknown keys are ignored; keys match without
// regard to letter case.
Result<std::shared_ptr<Manifest>> ParseManifestDocument(std::string_view text);

class Definition final : public types::StoredFlowDefinition, public std::enable_shared_from_this<Definition> {
 public:
  std::string Name;
  // Resource key (the path manifests name the file by) to resource.
  std::map<std::string, Resource> Resources;
  bool Autostart = false;
  // Cannot be removed through the removal operation; JSON key "IsProtected".
  bool IsProtected = false;

  // The manifest, parsed and flattened. When flattening fails, the error is
  // returned (the manifest keeps its list as it was).
  Result<std::shared_ptr<types::FlowManifest>> Manifest(const Context& ctx) override;
  // Appends the resource's content to buffer; the buffer's new length.
  Result<std::size_t> GetSourceContent(const Context& ctx, const std::string& key, std::string& buffer) const;
  // The resource's content alone.
  Result<std::string> GetSourceContent(const Context& ctx, const std::string& key) override;
  // A loader for one run of the flow: this definition, the host, the
  // logger, the tracer named "flow-tracer(<flow id>)(<instance id>)", the
  // tracing flag and the two ids.
  types::FlowLoaderPtr NewFlowLoader(types::HostAccessorPtr host, const logging::Logger& log,
                                     const std::string& instance_id, const std::string& flow_id, bool tracing,
                                     tracer::ProviderPtr provider) override;

  // The content of a resource: its inline data, else the file named by its
  // digest in the flow resource folder ("source has not been fetched yet"
  // around the file error; a digest that is not 64 lower-case hexadecimal
  // characters is never read), else "resource hash is empty".
  static Result<std::string> GetData(const Context& ctx, const Resource& resource);
};
using DefinitionPtr = std::shared_ptr<Definition>;

// Reads one definition document (null gives a null pointer). Too deep,
// malformed or wrongly shaped text fails.
Result<DefinitionPtr> ParseDefinition(std::string_view text);

// Reads a JSON object from flow ID to definition; a null entry stays as a
// null pointer (the resource manager refuses it by its ID).
Result<std::map<std::string, DefinitionPtr>> ParseDefinitions(std::string_view text);

}  // namespace tarvo::flow::engine::definition
