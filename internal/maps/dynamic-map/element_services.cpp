// The node and edge services of a dynamic map: queries, additions, upserts,
// deletions, data by key and from a map, and external data kept as snapshot
// files of the map's directory. The edge services are the twins of the node
// services; what both do is written once over the two kinds.
#include <cstdint>
#include <filesystem>
#include <istream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/graph/errors.h"
#include "corelib/strings/strings.h"
#include "internal/maps/dynamic-map/dynamic_map.h"
#include "internal/maps/dynamic-map/services.h"
#include "internal/shared/codec/codec.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/servicehelpers/servicehelpers.h"

namespace tarvo::maps::dynamicmap {

using nlohmann::json;

MapHandler WithRequest(DecodedHandler handler) {
  // The handler is moved into the returned function and so lives as long as the registered
  // service. The decoded request, in contrast, lives for one call: a handler must not keep a
  // reference to it after returning.
  return [handler = std::move(handler)](DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                                        const types::CallableResponseQueue& responses) {
    auto request = DecodeRequest(req.Payload());
    if (!request) {
      // A payload that does not decode is answered here and the handler is not called, so handlers
      // can rely on having a decoded request.
      SendUnmarshalFailure(ctx, req.TxID(), request.error(), responses);
      return;
    }
    handler(map, ctx, req, *request, responses);
  };
}

void RunChange(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
               const types::CallableResponseQueue& responses, std::string_view prefix,
               const std::function<Status(const graph::MapAccessor& m)>& change) {
  // The change runs inside the write transaction and the answer is sent after ReadWrite has
  // returned, so sending does not hold the map. The captured request values stay valid because the
  // call does not return before the change has run.
  auto done = map.Map()->ReadWrite(ctx, [&](const Context&, graph::MapAccessor m) { return change(m); });
  if (!done) {
    // The caller's prefix and the error are joined by "; err: ": a failing deletion of a node
    // answers with "failed to delete node; err: " and the cause. The prefix may view a temporary
    // string of the caller, as it is used before this call returns.
    servicehelpers::SendServiceResponseFailed(ctx, req.TxID(), fmt::format("{}; err: {}", prefix, done.error().what()),
                                              responses);
    return;
  }
  servicehelpers::SendServiceResponseSuccess(ctx, req.TxID(), "", responses);
}

void SendFailed(const Context& ctx, const types::CallableRequest& req, std::string text,
                const types::CallableResponseQueue& responses) {
  servicehelpers::SendServiceResponseFailed(ctx, req.TxID(), std::move(text), responses);
}

namespace {

// The first failure among decoded request members, sent as the common
// decoding failure; true when there was one.
template <class... T>
bool refused(const Context& ctx, const types::CallableRequest& req, const types::CallableResponseQueue& responses,
             const Result<T>&... members) {
  // Points into one of the caller's results, which outlive this call. The fold below visits the
  // members from left to right and stops assigning after the first failure, so the argument order
  // decides which error is told when several members are wrong.
  const Error* first = nullptr;
  ((first == nullptr && !members ? (first = &members.error(), 0) : 0), ...);
  if (first != nullptr) {
    SendUnmarshalFailure(ctx, req.TxID(), *first, responses);
  }
  // When this is false, every member passed in holds a value, and the callers dereference them
  // without another check. When it is true, the answer has been sent and the caller has to return
  // without sending a second one.
  return first != nullptr;
}

// What tells the node services from their edge twins.
struct NodeKind {
  // Used in the failure texts and, with an "s" added, in the paths of the by-key services: "node"
  // gives "/nodes". Changing it renames services.
  static constexpr std::string_view kWord = "node";
  static constexpr std::string_view kMissingExternalID = R"(missing "nodeID" in request)";
  static constexpr std::string_view kEmptyHash = "failed to get node  external data; empty hash";
  static constexpr std::string_view kTypesProgress = "getting nodes...";
  static constexpr std::string_view kTypesFailure = "error getting nodes";
  static constexpr std::string_view kQueryProgress = "getting nodes...";
  static constexpr std::string_view kQueryFailure = "error getting nodes";
  // A template because the queries pass the read accessor and the changes pass the write accessor,
  // and the element found has to be of the matching sort for SetData to be possible.
  template <class M>
  static auto Find(const M& m, std::string_view id) {
    return m.GetNode(id);
  }
  template <class M>
  static auto All(const M& m) {
    return m.Nodes();
  }
  static Status Delete(const graph::MapAccessor& m, std::string_view id) {
    // Deleting a node that does not exist counts as done, so a repeated deletion succeeds. Only
    // that one error is turned into success; others are passed on.
    auto deleted = m.DeleteNode(id);
    return !deleted && deleted.error().is(graph::ErrNoSuchNode) ? Ok() : deleted;
  }
};

struct EdgeKind {
  static constexpr std::string_view kWord = "edge";
  static constexpr std::string_view kMissingExternalID = R"(missing "edgeID" in request)";
  static constexpr std::string_view kEmptyHash = "failed to get edge external data; empty hash";
  static constexpr std::string_view kTypesProgress = "getting edge types...";
  static constexpr std::string_view kTypesFailure = "error getting edge types";
  static constexpr std::string_view kQueryProgress = "getting edges...";
  static constexpr std::string_view kQueryFailure = "error getting edges";
  template <class M>
  static auto Find(const M& m, std::string_view id) {
    // Looks the edge up by its id, not by its ends and type, since two edges of one type may join
    // the same nodes.
    return m.GetEdgeByID(id);
  }
  template <class M>
  static auto All(const M& m) {
    return m.Edges();
  }
  static Status Delete(const graph::MapAccessor& m, std::string_view id) {
    // As for nodes, an edge that is already gone gives success, and other errors reach the caller.
    auto deleted = m.DeleteEdge(id);
    return !deleted && deleted.error().is(graph::ErrNoSuchEdge) ? Ok() : deleted;
  }
};

// A query: the records are made in one read transaction, with the progress
// message running meanwhile, and sent after it, so that a slow caller never
// holds the map's lock against its adapters and the other services. A
// failure comes after the records made before it.
void runQuery(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
              const types::CallableResponseQueue& responses, std::string_view progress, std::string_view failure,
              const std::function<Status(const graph::MapReadAccessor& m, std::vector<std::string>& records)>& query) {
  // Kept outside the transaction function, so the records made before a failure are still there to
  // be sent afterwards.
  std::vector<std::string> records;
  auto read = map.Read(ctx, [&](const Context&, graph::MapReadAccessor m) -> Status {
    auto helper = servicehelpers::NewServiceResponseHelper(ctx, req.TxID(), responses);
    helper->SetProgressMessage(std::string(progress));
    auto made = query(m, records);
    // Stopped before the transaction ends, whether the query succeeded or failed, so progress is
    // over before the first record goes out.
    helper->StopProgress();
    return made;
  });
  for (auto& record : records) {
    // Checked before each record: once the caller's context has ended, the remaining records and a
    // pending failure message are both dropped.
    if (ctx.done()) {
      return;
    }
    servicehelpers::SendServiceResponseSuccess(ctx, req.TxID(), std::move(record), responses);
  }
  // A query that succeeds with no records sends nothing from here. A failing one sends its records
  // first and this message last, so the caller must not take the first record as proof of success.
  if (!read) {
    SendFailed(ctx, req, fmt::format("{}; err: {}", failure, read.error().what()), responses);
  }
}

template <class Kind>
void getTypes(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
              const types::CallableResponseQueue& responses) {
  runQuery(map, ctx, req, responses, Kind::kTypesProgress, Kind::kTypesFailure,
           [](const graph::MapReadAccessor& m, std::vector<std::string>& records) -> Status {
             // The set removes repeated types and sorts them: elements of the types "t", "place"
             // and "t" give the list of "place" and "t".
             std::set<std::string> types;
             Kind::All(m).Run([&](const auto& element) {
               types.insert(element.Type());
               return true;
             });
             auto text = canonical_json::Encode(json(types));
             if (!text) {
               return Fail(text.error(), "failed to get {} types; failed to marshal result", Kind::kWord);
             }
             // The whole list is a single record, so an empty map is still answered, with an empty
             // array.
             records.push_back(std::move(*text));
             return Ok();
           });
}

template <class Kind>
void deleteElement(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                   const json& request, const types::CallableResponseQueue& responses) {
  // A missing id is read as an empty string, so it is answered below like an empty one, while an
  // id of the wrong JSON type is a decoding failure.
  auto id = RequestString(request, "id", "");
  if (refused(ctx, req, responses, id)) {
    return;
  }
  if (id->empty()) {
    SendFailed(ctx, req, fmt::format("failed to delete {}; bad id", Kind::kWord), responses);
    return;
  }
  // The answer is success with an empty payload, also when no such element existed, because
  // Kind::Delete accepts an absent one.
  RunChange(map, ctx, req, responses, fmt::format("failed to delete {}", Kind::kWord),
            [&](const graph::MapAccessor& m) { return Kind::Delete(m, *id); });
}

// "id" and "key" of the by-key services, checked in this order.
struct ByKey {
  std::string id;
  std::string key;
};
template <class Kind>
std::optional<ByKey> byKey(const Context& ctx, const types::CallableRequest& req, const json& request,
                           const types::CallableResponseQueue& responses, std::string_view missingID) {
  auto id = RequestString(request, "id", "");
  auto key = RequestString(request, "key", "");
  // Both members are decoded before either is tested for being empty, so a key of the wrong type
  // is told ahead of an empty id.
  if (refused(ctx, req, responses, id, key)) {
    return std::nullopt;
  }
  if (id->empty()) {
    // The text comes from the caller because the services word it differently: reading external
    // data speaks of "nodeID" or "edgeID", the others of "id", though the member read is "id" in
    // each case. An empty optional means that the answer has been sent.
    SendFailed(ctx, req, std::string(missingID), responses);
    return std::nullopt;
  }
  if (key->empty()) {
    SendFailed(ctx, req, R"(missing "key" in request)", responses);
    return std::nullopt;
  }
  return ByKey{std::move(*id), std::move(*key)};
}

// The return type is exactly what Find gives for this accessor, so the result carries either the
// element or the failure, and the same helper serves both reads and writes.
template <class Kind, class M>
auto findOrFail(const M& m, const std::string& id) -> decltype(Kind::Find(m, id)) {
  auto element = Kind::Find(m, id);
  if (!element) {
    // Puts the kind and the id in front of the cause, as in "failed to get node: a", since the
    // error of the lookup is otherwise passed on under a prefix that does not name the element.
    return Fail(element.error(), "failed to get {}: {}", Kind::kWord, id);
  }
  return element;
}

template <class Kind>
void getExternalData(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                     const json& request, const types::CallableResponseQueue& responses) {
  // The work is split in three: the hash is looked up and the file opened within the read
  // transaction, the bytes are read and encoded outside it, and the answer is sent last.
  auto keyed = byKey<Kind>(ctx, req, request, responses, Kind::kMissingExternalID);
  if (!keyed) {
    return;
  }
  std::string hash;
  // Result has to start with something; this placeholder is not sent, because a transaction that
  // succeeds has replaced it and one that fails returns before it is looked at.
  Result<std::unique_ptr<std::istream>> snapshot = Fail("no snapshot");
  auto read = map.Read(ctx, [&](const Context&, graph::MapReadAccessor m) -> Status {
    auto element = findOrFail<Kind>(m, keyed->id);
    if (!element) {
      return std::unexpected(element.error());
    }
    auto reference = element->GetExternalData(keyed->key);
    if (!reference) {
      return Fail(reference.error(), "failed to get {} external data: {}", Kind::kWord, keyed->key);
    }
    // A null reference and a reference without a hash are treated alike, as there is no file to
    // open in either case.
    hash = *reference == nullptr ? "" : (*reference)->Hash();
    if (hash.empty()) {
      return Fail(Error(std::string(Kind::kEmptyHash)));
    }
    // Opened while the map names it: a change that lets go of the file
    // after the transaction takes its name away, not the bytes read here.
    snapshot = map.ReadSnapshotFromDisk(hash);
    // A file that could not be opened does not fail the transaction. The failure stays in snapshot
    // and is reported below under its own text, apart from the failures of the lookup.
    return Ok();
  });
  if (!read) {
    SendFailed(ctx, req, fmt::format("failed to get {} external data hash; err: {}", Kind::kWord, read.error().what()),
           responses);
    return;
  }
  // The file is read after the transaction has ended.
  if (!snapshot) {
    SendFailed(ctx, req, fmt::format("failed to read {} snapshot from disk; err: {}", Kind::kWord, snapshot.error().what()),
           responses);
    return;
  }
  auto endpoint = req.Endpoint();
  // The form of the answer follows the endpoint the request came in on, when there is one; without
  // an endpoint the JSON codec is used.
  auto encoded =
      codec::Transcode(**snapshot, endpoint != nullptr ? codec::GetCodecFromURI(*endpoint) : types::JSONPayloadCodec);
  if (!encoded) {
    SendFailed(ctx, req, fmt::format("failed to encode {} external data; err: {}", Kind::kWord, encoded.error().what()),
           responses);
    return;
  }
  std::string bytes{std::istreambuf_iterator<char>(**encoded), std::istreambuf_iterator<char>()};
  if ((*encoded)->bad()) {
    SendFailed(ctx, req, fmt::format("failed to read {} external data; err: read failed", Kind::kWord), responses);
    return;
  }
  servicehelpers::SendServiceResponseSuccess(ctx, req.TxID(), std::move(bytes), responses);
}

template <class Kind>
void getDataByKey(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req, const json& request,
                  const types::CallableResponseQueue& responses) {
  auto keyed = byKey<Kind>(ctx, req, request, responses, R"(missing "id" in request)");
  if (!keyed) {
    return;
  }
  // The value is taken out of the transaction and encoded after it, so the map is not held while
  // the text is made.
  json value;
  auto read = map.Read(ctx, [&](const Context&, graph::MapReadAccessor m) -> Status {
    auto element = findOrFail<Kind>(m, keyed->id);
    if (!element) {
      return std::unexpected(element.error());
    }
    auto got = element->GetData(keyed->key);
    if (!got) {
      return std::unexpected(got.error());
    }
    value = std::move(*got);
    return Ok();
  });
  if (!read) {
    // An unknown element and an unknown key share this prefix; the error after it tells them
    // apart.
    SendFailed(ctx, req, fmt::format("failed to get {} data; err: {}", Kind::kWord, read.error().what()), responses);
    return;
  }
  auto text = canonical_json::Encode(value);
  if (!text) {
    SendFailed(ctx, req, fmt::format("failed to marshal {} data; err: {}", Kind::kWord, text.error().what()), responses);
    return;
  }
  servicehelpers::SendServiceResponseSuccess(ctx, req.TxID(), std::move(*text), responses);
}

template <class Kind>
void setDataByKey(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req, const json& request,
                  const types::CallableResponseQueue& responses) {
  auto keyed = byKey<Kind>(ctx, req, request, responses, R"(missing "id" in request)");
  if (!keyed) {
    return;
  }
  const auto it = request.find("value");
  // A request without "value" stores a JSON null under the key and does not remove the key.
  const json value = it == request.end() ? json() : *it;
  RunChange(map, ctx, req, responses, fmt::format("failed to set {} data", Kind::kWord),
            [&](const graph::MapAccessor& m) -> Status {
              auto element = findOrFail<Kind>(m, keyed->id);
              if (!element) {
                return std::unexpected(element.error());
              }
              // Edge values are checked against the type of the edge, which is known only once the
              // edge has been found, so the check sits inside the transaction, ahead of the
              // change. Node values have no such check.
              if constexpr (std::is_same_v<Kind, EdgeKind>) {
                if (auto checked = CheckEdgeValue(element->Type(), keyed->key, value); !checked) {
                  return checked;
                }
              }
              return element->SetData(keyed->key, value);
            });
}

// The bytes go to the map's directory only once the node or edge is found,
// inside the same write transaction (as every change of the map's files is),
// and a file this call made goes again when the reference cannot be set: no
// failed call leaves a file behind.
template <class Kind>
void setExternalDataByKey(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                          const json& request, const types::CallableResponseQueue& responses) {
  auto keyed = byKey<Kind>(ctx, req, request, responses, R"(missing "id" in request)");
  // When byKey has already answered, the value is not decoded and an empty one stands in; the test
  // below then returns on its first condition, which keeps a second answer from being sent.
  auto value = keyed ? RequestString(request, "value", "") : Result<std::string>("");
  if (!keyed || refused(ctx, req, responses, value)) {
    return;
  }
  // The limit is in decoded bytes, and four characters of base64 make at most three bytes. With a
  // limit of 3000 the rough test allows 3000 / 3 + 1 = 1001 groups: 4007 characters give 1001 and
  // pass, 4008 give 1002 and are refused. Dividing both sides avoids the overflow that multiplying
  // could bring.
  const std::uint64_t limit = map.Services().maxExternalDataBytes;
  // The text is measured before anything is decoded.
  if (value->size() / 4 > limit / 3 + 1) {
    SendFailed(ctx, req, fmt::format("failed to decode base64 value; err: value larger than {} bytes", limit), responses);
    return;
  }
  auto bytes = strings::Base64Decode(*value);
  if (!bytes) {
    SendFailed(ctx, req, "failed to decode base64 value; err: " + bytes.error().what(), responses);
    return;
  }
  // The exact test, needed because the one on the text is rounded up: with a limit of 3000, a text
  // of 4004 characters passes there but can hold 3003 bytes.
  if (bytes->size() > limit) {
    SendFailed(ctx, req, fmt::format("failed to decode base64 value; err: value larger than {} bytes", limit), responses);
    return;
  }
  // Failures inside the transaction come out as one status, so this flag records whether writing
  // the file was the cause, which decides the text of the answer.
  bool notWritten = false;
  auto done = map.Map()->ReadWrite(ctx, [&](const Context&, graph::MapAccessor m) -> Status {
    auto element = findOrFail<Kind>(m, keyed->id);
    if (!element) {
      return std::unexpected(element.error());
    }
    // Asked before the write, since afterwards the file exists either way. Files are named by the
    // digest of their content, so the same bytes may already be stored for another element, whose
    // reference would lose its file if this call removed it.
    const bool existed = map.IsSnapshotSavedToDisk(strings::Md5Hex(*bytes)).has_value();
    std::istringstream in(*bytes);
    auto hash = map.WriteSnapshotToDisk(in);
    if (!hash) {
      notWritten = true;
      return std::unexpected(hash.error());
    }
    // The key serves as the id of the reference too, and the encoding is set to raw because the
    // file holds the decoded bytes.
    auto set = element->SetExternalData(keyed->key, graph::NewExternalData(keyed->key, *hash,
                                                                           std::string(graph::kEncodingRaw)));
    if (!set && !existed) {
      // The error code takes up a failed removal without throwing, and it is ignored so that the
      // caller hears why the reference could not be set.
      std::error_code ec;
      std::filesystem::remove(std::filesystem::path(map.Directory()) / *hash, ec);
    }
    return set;
  });
  if (!done) {
    SendFailed(ctx, req,
           notWritten ? "failed to write snapshot to disk; err: " + done.error().what()
                      : fmt::format("failed to set {} external data; err: {}", Kind::kWord, done.error().what()),
           responses);
    return;
  }
  servicehelpers::SendServiceResponseSuccess(ctx, req.TxID(), "", responses);
}

template <class Kind>
void setDataFromMap(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                    const json& request, const types::CallableResponseQueue& responses) {
  auto id = RequestString(request, "id", "");
  // Decoded as a whole before the transaction starts, so a value of the wrong form is refused
  // without locking the map.
  auto data = RequestData(request, "value");
  if (refused(ctx, req, responses, id, data)) {
    return;
  }
  if (id->empty()) {
    SendFailed(ctx, req, R"(missing "id" in request)", responses);
    return;
  }
  RunChange(map, ctx, req, responses, fmt::format("failed to set {} data from map", Kind::kWord),
            [&](const graph::MapAccessor& m) -> Status {
              auto element = findOrFail<Kind>(m, *id);
              if (!element) {
                return std::unexpected(element.error());
              }
              // The whole map of values is checked against the edge's type before the first one is
              // set, so a refused value leaves the edge's data untouched.
              if constexpr (std::is_same_v<Kind, EdgeKind>) {
                if (auto checked = CheckEdgeData(element->Type(), *data); !checked) {
                  return checked;
                }
              }
              return SetAllData(*element, *data, Kind::kWord);
            });
}

// The record of each node or edge of the ids (or of the types) found, with
// the request's flags: the node queries by id report data and edges unless
// told otherwise, by type only when told; the edge queries report data
// unless told otherwise.
template <class Kind>
void getElements(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req, const json& request,
                 const types::CallableResponseQueue& responses, bool byType) {
  constexpr bool kNodes = std::is_same_v<Kind, NodeKind>;
  // The third argument is used when the member is absent. For nodes by id it works out as false or
  // true, so true; for nodes by type as false or false, so false; for edges the first part is
  // already true.
  auto reportData = RequestBool(request, "reportData", !kNodes || !byType);
  // Edges have no such flag: the member is not read for them, and a fixed false keeps the code
  // below common to both kinds.
  auto reportEdges = kNodes ? RequestBool(request, "reportEdges", !byType) : Result<bool>(false);
  auto names = RequestStrings(request, byType ? "types" : "ids");
  if (refused(ctx, req, responses, reportData, reportEdges, names)) {
    return;
  }
  runQuery(map, ctx, req, responses, Kind::kQueryProgress, Kind::kQueryFailure,
           [&](const graph::MapReadAccessor& m, std::vector<std::string>& records) -> Status {
             // The callback given to Run can answer only with "go on" or "stop", so a marshalling
             // failure is carried out in this variable.
             Status made = Ok();
             const auto add = [&](const auto& element) {
               // Called on the spot to pick the marshalling function at compile time; the branch
               // for the other kind is not instantiated, as it would not accept this element.
               auto record = [&] {
                 if constexpr (kNodes) {
                   return MarshalNodeQueryResult(element, *reportData, *reportEdges);
                 } else {
                   return MarshalEdgeQueryResult(element, *reportData);
                 }
               }();
               if (!record) {
                 made = Fail(record.error(), "failed to get {}s; failed to marshal {}", Kind::kWord, Kind::kWord);
                 return false;
               }
               records.push_back(std::move(*record));
               return true;
             };
             if (byType) {
               // A set makes the test per element cheap and a repeated type harmless: each
               // matching element is reported once. Elements of other types make the callback
               // return true, so the iteration passes over them.
               const std::set<std::string> types(names->begin(), names->end());
               Kind::All(m).Run([&](const auto& element) { return !types.contains(element.Type()) || add(element); });
               return made;
             }
             // Here the request decides the order: records follow the ids as listed, and an id
             // listed twice gives two records. An id that is not found is passed over without a
             // failure, so there may be fewer records than ids.
             for (const auto& id : *names) {
               auto element = Kind::Find(m, id);
               if (element && !add(*element)) {
                 break;
               }
             }
             return made;
           });
}

// "/nodes/add" and "/nodes/upsert".
void addNode(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req, const json& request,
             const types::CallableResponseQueue& responses, bool upsert) {
  // A missing member is read as an empty string, so the test below covers absent and empty alike.
  // With both id and type empty, the message names the id.
  auto id = RequestString(request, "id", "");
  auto type = RequestString(request, "type", "");
  auto data = RequestData(request, "data");
  if (refused(ctx, req, responses, id, type, data)) {
    return;
  }
  const std::string verb = upsert ? "upsert" : "add";
  if (id->empty() || type->empty()) {
    SendFailed(ctx, req, fmt::format("failed to {} node; bad {}", verb, id->empty() ? "id" : "type"), responses);
    return;
  }
  RunChange(map, ctx, req, responses, fmt::format("failed to {} node", verb),
            [&](const graph::MapAccessor& m) -> Status {
              // The lookup and the addition share one write transaction, so no other writer can
              // add the same id between them.
              auto existing = m.GetNode(*id);
              if (existing || !existing.error().is(graph::ErrNoSuchNode)) {
                if (!upsert) {
                  return Fail(graph::ErrExists);
                }
                if (!existing) {
                  return std::unexpected(existing.error());
                }
                // An upsert changes data, not the type: it refuses a node that already exists
                // under another type before any of its data is touched.
                if (existing->Type() != *type) {
                  return Fail("node already exists with different type");
                }
                return SetAllData(*existing, *data, "node");
              }
              // The call gives back the new node together with a status; only the status matters
              // here.
              return m.AddNewNode(*id, *type, *data, {}, {}).second;
            });
}

// "/edges/add" and "/edges/upsert".
void addEdge(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req, const json& request,
             const types::CallableResponseQueue& responses, bool upsert) {
  auto id = RequestString(request, "id", "");
  auto type = RequestString(request, "type", "");
  auto from = RequestString(request, "from", "");
  auto to = RequestString(request, "to", "");
  auto data = RequestData(request, "data");
  if (refused(ctx, req, responses, id, type, from, to, data)) {
    return;
  }
  const std::string verb = upsert ? "upsert" : "add";
  // Only the type is tested here, as the id can be derived from the other members; an empty "from"
  // or "to" goes on to the node lookups in the transaction.
  if (type->empty()) {
    SendFailed(ctx, req, fmt::format("failed to {} edge; bad type", verb), responses);
    return;
  }
  // The derived id has the same form as the one the graph gives its own edges: type "link" from
  // "a" to "b" becomes "link_a_to_b". It must be settled before the transaction, where an upsert
  // searches by it.
  if (id->empty()) {
    *id = fmt::format("{}_{}_to_{}", *type, *from, *to);
  }
  RunChange(map, ctx, req, responses, fmt::format("failed to {} edge", verb),
            [&](const graph::MapAccessor& m) -> Status {
              // Checked before the graph is looked at, so data that does not suit the type is
              // refused for new and existing edges alike.
              if (auto checked = CheckEdgeData(*type, *data); !checked) {
                return checked;
              }
              // The two ends are looked up separately so that the answer can say which one is
              // missing. With both missing, "from" is the one named.
              if (auto node = m.GetNode(*from); !node) {
                return Fail(node.error(), "from node doesn't exist");
              }
              if (auto node = m.GetNode(*to); !node) {
                return Fail(node.error(), "to node doesn't exist");
              }
              if (!upsert) {
                // An addition is refused when any edge of this type already runs from the one node
                // to the other, even under another id. The upsert below goes by id instead, so it
                // can add a second parallel edge: with "leg-1" in place, upserting "leg-3" between
                // the same nodes adds it.
                if (m.GetEdge(*from, *to, *type)) {
                  return Fail("edge already exists");
                }
                return m.AddNewEdgeWithID(*from, *to, *id, *type, *data, {}, {}).second;
              }
              auto existing = m.GetEdgeByID(*id);
              if (!existing) {
                // Only the plain absence of the edge leads to an addition; any other lookup error
                // ends the call.
                if (!existing.error().is(graph::ErrNoSuchEdge)) {
                  return std::unexpected(existing.error());
                }
                return m.AddNewEdgeWithID(*from, *to, *id, *type, *data, {}, {}).second;
              }
              // As with nodes, the type of an existing edge is fixed, and an upsert under the same
              // id with another type is refused before its data is set.
              if (existing->Type() != *type) {
                return Fail("edge already exists with different type");
              }
              return SetAllData(*existing, *data, "edge");
            });
}

// The request schemas.
schema::JsonString text() { return schema::JsonString().WithDefault(""); }
// The form of the "ids" and "types" lists: strings, with an empty list as the default.
schema::JsonArray<std::string> texts() {
  return schema::JsonArray<std::string>().WithItems(schema::JsonString()).WithDefault({});
}
schema::JsonObject idAndKey() { return schema::JsonObject().WithProperty("id", text()).WithProperty("key", text()); }
// Describes the request of the set-data services, whose value may be any kind of JSON value, null
// included.
schema::JsonObject anyValue() {
  return schema::JsonObject()
      .WithProperty("id", text())
      .WithProperty("key", text())
      .WithProperty("value", schema::AnyOf(schema::JsonNil(), schema::JsonBool().WithDefault(false),
                                           schema::JsonNum().WithDefault(0), schema::JsonInt().WithDefault(0), text(),
                                           schema::JsonObject(), schema::JsonArray<json>().WithDefault({})));
}
schema::JsonObject query(std::string_view list, bool withEdges) {
  auto object = schema::JsonObject().WithProperty("reportData", schema::JsonBool().WithDefault(false));
  if (withEdges) {
    // The extended object is assigned back, since the result of WithProperty is what the following
    // call builds on. Only the node queries ask for this flag, matching getElements, which does
    // not read it for edges.
    object = object.WithProperty("reportEdges", schema::JsonBool().WithDefault(false));
  }
  return object.WithProperty(std::string(list), texts());
}

// The by-key services of a kind, in the order of registration.
template <class Kind>
void advertiseByKey(const std::shared_ptr<DefaultDynamicMap>& map) {
  // "node" gives "/nodes", so the first path is "/nodes/get/externalData/byKey"; the edge twins
  // differ in this first part alone.
  const std::string base = fmt::format("/{}s", Kind::kWord);
  AddMapService(map, base + "/get/externalData/byKey", idAndKey(), WithRequest(getExternalData<Kind>));
  AddMapService(map, base + "/get/data/byKey", idAndKey(), WithRequest(getDataByKey<Kind>));
  AddMapService(map, base + "/set/data/byKey", anyValue(), WithRequest(setDataByKey<Kind>));
  // The value is a string here, unlike in the service above, because the bytes travel as base64
  // text.
  AddMapService(map, base + "/set/externalData/byKey", idAndKey().WithProperty("value", schema::JsonString()),
                WithRequest(setExternalDataByKey<Kind>));
  AddMapService(map, base + "/set/data/fromMap",
                schema::JsonObject().WithProperty("id", text()).WithProperty("value", schema::JsonObject()),
                WithRequest(setDataFromMap<Kind>));
}

}  // namespace

void GetNodesByID(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req, const json& request,
                  const types::CallableResponseQueue& responses) {
  // The last argument chooses the search: false reads "ids", true reads "types". The four
  // functions around here just fix the kind and that flag and have the shape WithRequest expects.
  getElements<NodeKind>(map, ctx, req, request, responses, false);
}
void GetNodesByType(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                    const json& request, const types::CallableResponseQueue& responses) {
  getElements<NodeKind>(map, ctx, req, request, responses, true);
}
void GetEdgesByID(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req, const json& request,
                  const types::CallableResponseQueue& responses) {
  getElements<EdgeKind>(map, ctx, req, request, responses, false);
}
void GetEdgesByType(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                    const json& request, const types::CallableResponseQueue& responses) {
  getElements<EdgeKind>(map, ctx, req, request, responses, true);
}

void AdvertiseNodeServices(const std::shared_ptr<DefaultDynamicMap>& map) {
  const auto element = [] {
    return schema::JsonObject().WithProperty("id", text()).WithProperty("type", text()).WithProperty(
        "data", schema::JsonObject());
  };
  // Registered without WithRequest: the service has no request members, so its payload is not
  // decoded and cannot fail to be.
  AddMapService(map, "/nodes/getTypes", schema::JsonNil(), getTypes<NodeKind>);
  AddMapService(map, "/nodes/get", query("ids", true), WithRequest(GetNodesByID));
  AddMapService(map, "/nodes/get/byType", query("types", true), WithRequest(GetNodesByType));
  AddMapService(map, "/nodes/delete", schema::JsonObject().WithProperty("id", text()),
                WithRequest(deleteElement<NodeKind>));
  // The addition and the upsert share one function; the small lambda fixes its last argument,
  // false here and true for the upsert.
  AddMapService(map, "/nodes/add", element(),
                WithRequest([](DefaultDynamicMap& m, const Context& ctx, const types::CallableRequest& req,
                               const json& request, const types::CallableResponseQueue& responses) {
                  addNode(m, ctx, req, request, responses, false);
                }));
  AddMapService(map, "/nodes/upsert", element(),
                WithRequest([](DefaultDynamicMap& m, const Context& ctx, const types::CallableRequest& req,
                               const json& request, const types::CallableResponseQueue& responses) {
                  addNode(m, ctx, req, request, responses, true);
                }));
  // The handlers from here to the current position one are passed without WithRequest, so they
  // receive the raw request and have its payload still to decode.
  AddMapService(map, "/nodes/add/transformable", TransformableRequestSchema(), AddNodeTransformable);
  AddMapService(map, "/nodes/upsert/transformable", TransformableRequestSchema(), UpsertNodeTransformable);
  AddMapService(map, "/nodes/add/colocated", ColocatedRequestSchema(), AddNodeColocated);
  AddMapService(map, "/nodes/upsert/colocated", ColocatedRequestSchema(), UpsertNodeColocated);
  AddMapService(map, "/nodes/add/currentPosition", CurrentPositionRequestSchema(), AddNodeCurrentPosition);
  advertiseByKey<NodeKind>(map);
}

void AdvertiseEdgeServices(const std::shared_ptr<DefaultDynamicMap>& map) {
  // Has "from" and "to" beyond the node request. The id may be left empty, in which case addEdge
  // derives one.
  const auto element = [] {
    return schema::JsonObject()
        .WithProperty("id", text())
        .WithProperty("type", text())
        .WithProperty("from", text())
        .WithProperty("to", text())
        .WithProperty("data", schema::JsonObject());
  };
  AddMapService(map, "/edges/getTypes", schema::JsonNil(), getTypes<EdgeKind>);
  AddMapService(map, "/edges/get", query("ids", false), WithRequest(GetEdgesByID));
  AddMapService(map, "/edges/get/byType", query("types", false), WithRequest(GetEdgesByType));
  AddMapService(map, "/edges/delete", schema::JsonObject().WithProperty("id", text()),
                WithRequest(deleteElement<EdgeKind>));
  AddMapService(map, "/edges/add", element(),
                WithRequest([](DefaultDynamicMap& m, const Context& ctx, const types::CallableRequest& req,
                               const json& request, const types::CallableResponseQueue& responses) {
                  addEdge(m, ctx, req, request, responses, false);
                }));
  AddMapService(map, "/edges/upsert", element(),
                WithRequest([](DefaultDynamicMap& m, const Context& ctx, const types::CallableRequest& req,
                               const json& request, const types::CallableResponseQueue& responses) {
                  addEdge(m, ctx, req, request, responses, true);
                }));
  // Registered last, as for the nodes, and from the same template, so a by-key service added there
  // appears for both kinds.
  advertiseByKey<EdgeKind>(map);
}

}  // namespace tarvo::maps::dynamicmap
