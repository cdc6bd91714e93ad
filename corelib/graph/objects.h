// The objects a map graph holds: nodes, edges and references to external data.
//
// A Node or an Edge carries an id, a type string, a data map of JSON values
// and named references to blobs kept outside the map (ExternalData). The map
// builds them through constructors registered per type (NodeConstructor,
// EdgeConstructor); NewDefaultNode and NewDefaultEdge build the plain kinds.
// Layer node classes implement Node themselves.
//
// The operations that read or change content or links take an XXX first:
// only this library can make one, so code outside it reaches nodes and edges
// through the transaction-bound accessors (accessors.h), never directly.
//
// A node or an edge reports every change of its data or external data by
// calling the content-change hook it was built with, passing the context it
// was given for the change; the map then announces the change to its
// listeners.
//
// Ownership: the map holds its nodes and edges by shared_ptr; a node lists
// its edges and an edge holds its end nodes, so that a deleted edge still
// names the nodes it joined. A linked edge and its nodes hold each other:
// the map unlists every edge from its nodes when it lets go of its content.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/logging/logging.h"

namespace tarvo::graph {

class Map;
class Node;
class Edge;
class ExternalData;
struct KeyMaker;

// The call key of the library-private operations of Node and Edge.
// Implementations receive it and ignore it.
class XXX {
 private:
  XXX() = default;
  friend struct KeyMaker;  // the library's own, in internal.h
};

// A data map: string keys to values of any JSON type. Numbers read from JSON
// are doubles; code may store other values.
using DataMap = std::map<std::string, nlohmann::json, std::less<>>;
using ExternalDataMap = std::map<std::string, std::shared_ptr<const ExternalData>, std::less<>>;

// Walks over a node's or an edge's members: the visitor returns false to stop.
using DataVisitor = std::function<bool(const std::string& name, const nlohmann::json& value)>;
using ExternalDataVisitor =
    std::function<bool(const std::string& name, const std::shared_ptr<const ExternalData>& reference)>;
using EdgeVisitor = std::function<bool(const std::shared_ptr<Edge>& edge)>;

// Called with a context after each change of content; the map pushes the
// object's data-changed event carrying that context.
using ContentChangeHook = std::function<void(const Context& ctx)>;

// Applied by a constructor to the object it built; the first failure ends
// the construction with its error.
using NodeOption = std::function<Status(Node& node)>;
using EdgeOption = std::function<Status(Edge& edge)>;

// Builds a node of a type. The constructor copies what it keeps of data and
// externalData (one level deep); map is the map that builds it, for nodes
// that open transactions of their own later.
using NodeConstructor = std::function<Result<std::shared_ptr<Node>>(
    std::weak_ptr<Map> map, ContentChangeHook reportContentChange, const std::string& id,
    const std::string& nodeType, const DataMap& data, const ExternalDataMap& externalData,
    std::span<const NodeOption> options)>;
// The same for edges; the edge is given no end nodes (the map links it).
using EdgeConstructor = std::function<Result<std::shared_ptr<Edge>>(
    std::weak_ptr<Map> map, ContentChangeHook reportContentChange, const std::string& id,
    const std::string& edgeType, const DataMap& data, const ExternalDataMap& externalData,
    std::span<const EdgeOption> options)>;

// How a blob's bytes are held: "b64" (standard base64 text with padding) or
// "raw" (the bytes themselves).
using Encoding = std::string;
inline constexpr std::string_view kEncodingB64 = "b64";
inline constexpr std::string_view kEncodingRaw = "raw";

// A reference to a blob kept outside the map; the library carries its three
// values and never opens the blob.
class ExternalData {
 public:
  virtual ~ExternalData() = default;
  virtual graph::Encoding Encoding() const = 0;
  // The content hash under which the blob is stored and verified.
  virtual std::string Hash() const = 0;
  virtual std::string ID() const = 0;
};

// The plain external-data reference.
class DefaultExternalData final : public ExternalData {
 public:
  DefaultExternalData() = default;
  // An empty encoding becomes "b64".
  DefaultExternalData(std::string id, std::string hash, graph::Encoding encoding);

  graph::Encoding Encoding() const override { return encoding_; }
  std::string Hash() const override { return hash_; }
  std::string ID() const override { return id_; }

  // {"encoding", "hash", "id"} in this order, "encoding" left out when empty.
  Result<std::string> MarshalJSON() const;
  // Reads "id", "hash" and "encoding"; an absent or empty encoding becomes "b64".
  Status UnmarshalJSON(std::string_view text);

  bool operator==(const DefaultExternalData& other) const {
    return id_ == other.id_ && hash_ == other.hash_ && encoding_ == other.encoding_;
  }

 private:
  std::string id_;
  std::string hash_;
  graph::Encoding encoding_;
};

// A DefaultExternalData; an empty encoding becomes "b64".
std::shared_ptr<const ExternalData> NewExternalData(std::string id, std::string hash, Encoding encoding);

class Node {
 public:
  virtual ~Node() = default;

  // Lists an edge attached to this node under the edge's id, replacing one
  // listed under the same id.
  virtual void AddEdge(XXX key, std::shared_ptr<Edge> edge) = 0;
  virtual void Data(XXX key, const DataVisitor& visit) const = 0;
  // Walks the listed edges, leaving and entering alike. The visitor may
  // unlist edges of this node (delete them) on the way: an edge unlisted
  // before it is reached is not visited, and none is visited twice.
  virtual void Edges(XXX key, const EdgeVisitor& visit) const = 0;
  virtual void ExternalData(XXX key, const ExternalDataVisitor& visit) const = 0;
  // A copy of the value; ErrNoSuchData for a missing name.
  virtual Result<nlohmann::json> GetData(XXX key, std::string_view name) const = 0;
  virtual Result<std::shared_ptr<const graph::ExternalData>> GetExternalData(XXX key,
                                                                             std::string_view name) const = 0;
  virtual std::string ID() const = 0;
  // The node record of the map graph JSON.
  virtual Result<std::string> MarshalJSON() const = 0;
  // Called right after the node was stored and its added event pushed.
  virtual void OnAdded(XXX key, const Context& ctx) = 0;
  // Called right after the node was removed and its deleted event pushed.
  virtual void OnRemoved(XXX key, const Context& ctx) = 0;
  virtual void RemoveEdge(XXX key, std::string_view edgeID) = 0;
  // A null value is the absent value.
  virtual Status SetData(XXX key, const Context& ctx, std::string_view name, const nlohmann::json& value) = 0;
  // A null reference is the absent reference.
  virtual Status SetExternalData(XXX key, const Context& ctx, std::string_view name,
                                 std::shared_ptr<const graph::ExternalData> reference) = 0;
  virtual std::string Type() const = 0;
  virtual Status UnmarshalJSON(std::string_view text) = 0;
};

// A node that takes the structured logger it is to use.
class LoggingNode : public Node {
 public:
  virtual void SetLog(logging::Logger logger) = 0;
};

class Edge {
 public:
  virtual ~Edge() = default;

  virtual void Data(XXX key, const DataVisitor& visit) const = 0;
  virtual void ExternalData(XXX key, const ExternalDataVisitor& visit) const = 0;
  // The linked end nodes; null before the edge is linked.
  virtual std::shared_ptr<Node> From(XXX key) const = 0;
  virtual Result<nlohmann::json> GetData(XXX key, std::string_view name) const = 0;
  virtual Result<std::shared_ptr<const graph::ExternalData>> GetExternalData(XXX key,
                                                                             std::string_view name) const = 0;
  virtual std::string ID() const = 0;
  // The edge record of the map graph JSON; only a linked edge can be written.
  virtual Result<std::string> MarshalJSON() const = 0;
  virtual void OnAdded(XXX key, const Context& ctx) = 0;
  virtual void OnRemoved(XXX key, const Context& ctx) = 0;
  virtual Status SetData(XXX key, const Context& ctx, std::string_view name, const nlohmann::json& value) = 0;
  virtual Status SetExternalData(XXX key, const Context& ctx, std::string_view name,
                                 std::shared_ptr<const graph::ExternalData> reference) = 0;
  // An edge keeps its end nodes, also once it is deleted.
  virtual void SetFrom(XXX key, const std::shared_ptr<Node>& node) = 0;
  virtual void SetTo(XXX key, const std::shared_ptr<Node>& node) = 0;
  virtual std::shared_ptr<Node> To(XXX key) const = 0;
  virtual std::string Type() const = 0;
  virtual Status UnmarshalJSON(std::string_view text) = 0;
};

// The plain node: its data and external data copied one level deep, then the
// options applied in order. A null value given to SetData removes the name;
// SetExternalData refuses an empty name ("external data key cannot be empty")
// and a reference without an id ("external data ID cannot be empty"), and a
// null reference removes the name.
Result<std::shared_ptr<Node>> NewDefaultNode(std::weak_ptr<Map> map, ContentChangeHook reportContentChange,
                                             const std::string& id, const std::string& nodeType,
                                             const DataMap& data, const ExternalDataMap& externalData,
                                             std::span<const NodeOption> options);
// The plain edge, with the same rules.
Result<std::shared_ptr<Edge>> NewDefaultEdge(std::weak_ptr<Map> map, ContentChangeHook reportContentChange,
                                             const std::string& id, const std::string& edgeType,
                                             const DataMap& data, const ExternalDataMap& externalData,
                                             std::span<const EdgeOption> options);

// Hands the logger to a node that is a LoggingNode; does nothing to others.
NodeOption WithNodeLogger(logging::Logger logger);

}  // namespace tarvo::graph
