// The master API client: the one call primitive, the reachability test, the
// graph queries and the parameter operations of a node.

#include <fmt/core.h>

#include <chrono>

#include "corelib/devio/net.h"
#include "corelib/url/url.h"
#include "roswire/ros/connection_header.h"
#include "roswire/ros/node.h"
#include "roswire/ros/node_internal.h"

namespace tarvo::ros {
namespace {

using xmlrpc::List;
using xmlrpc::Value;

// A probe's provider gets this long to accept, then this long for each of
// the header's write and read.
constexpr auto kProbeDial = std::chrono::seconds(1);
// Added to the current time separately before the write and before the read, so a slow write does
// not eat into the read's share. With the dial, a probe is allowed about 1 s + 50 ms + 50 ms after
// the master has answered.
constexpr auto kProbeDeadline = std::chrono::milliseconds(50);

// Null when v holds another type. The pointer refers into v, so v must stay alive while it is
// used.
const List* AsList(const Value& v) { return v.get_if<List>(); }

// A listing's entries as [text, text, ...] rows of at least two texts.
Result<std::vector<std::pair<std::string, std::string>>> Pairs(const List& list, std::string_view what) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Value& entry : list) {
    const List* row = AsList(entry);
    // The size is tested before the elements are touched. Items after the second are ignored, and
    // a single bad row fails the whole listing.
    if (row == nullptr || row->size() < 2 || !(*row)[0].is<std::string>() || !(*row)[1].is<std::string>()) {
      return Fail("malformed {} entry: {}", what, xmlrpc::DebugText(entry));
    }
    out.emplace_back(*(*row)[0].get_if<std::string>(), *(*row)[1].get_if<std::string>());
  }
  return out;
}

// Renders header fields for an error message: a=1 and b=2 become [a=1 b=2].
std::string FieldsText(const HeaderFields& fields) {
  std::string out = "[";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    out += fmt::format("{}{}={}", i == 0 ? "" : " ", fields[i].first, fields[i].second);
  }
  return out + "]";
}

}  // namespace

// Checks that the master's lookupService answer is text before parsing it, so a wrong type and a
// bad address give different errors.
Result<url::URL> lookedUpServiceURL(const Value& found) {
  const auto* uri = found.get_if<std::string>();
  if (uri == nullptr) {
    return Fail("Result of 'lookupService' is not a string");
  }
  Result<url::URL> parsed = url::Parse(*uri);
  if (!parsed) {
    return Fail(parsed.error());
  }
  return parsed;
}

// Calls a ROS API method and unwraps its [code, message, value] reply. Transport errors, a reply
// of another shape and a refused call all come back as failures, so callers see just the value and
// check its type themselves.
Result<Value> callRosAPI(const xmlrpc::XMLClient& client, std::string_view uri, std::string_view method,
                         const List& args) {
  Result<Value> reply = client.Call(uri, method, args);
  if (!reply) {
    return Fail(reply.error());
  }
  const List* triple = AsList(*reply);
  if (triple == nullptr) {
    return Fail("malformed ROS API result");
  }
  if (triple->size() != 3) {
    return Fail("Malformed ROS API result. Length must be 3 but {}", triple->size());
  }
  const auto* code = (*triple)[0].get_if<std::int32_t>();
  if (code == nullptr) {
    return Fail("status code is not int");
  }
  const auto* message = (*triple)[1].get_if<std::string>();
  if (message == nullptr) {
    return Fail("message is not string");
  }
  // Only code 1 is success. Any other code, 0 included, fails with the server's message in the
  // error text.
  if (*code != 1) {
    return Fail("ROS Master API call failed with code {}: {}", *code, *message);
  }
  // Returned by copy, since triple points into the local reply.
  return (*triple)[2];
}

// Uses a client of its own with a one second timeout and passes the URI where a node name would
// stand, so no node is needed. Every kind of failure becomes false, an error status from a
// reachable master too.
bool PingMasterURI(std::string_view uri) {
  const xmlrpc::XMLClient client(xmlrpc::ClientSettings{.timeout = std::chrono::seconds(1)});
  return callRosAPI(client, uri, "getUri", {uri}).has_value();
}

// A failed call is returned as an error, but a successful reply that is not a list is only logged
// and gives an empty list. Callers must therefore check the size before indexing.
Result<List> defaultNode::GetSystemState() {
  log.trace("call Master API getSystemState");
  Result<Value> state = callRosAPI(*xmlClient, masterURI, "getSystemState", {qualifiedName});
  if (!state) {
    log.error("failed to call getSystemState()", {{logging::kErrorFieldName, state.error()}});
    return Fail(state.error());
  }
  List list;
  if (const List* l = AsList(*state)) {
    list = *l;
  } else {
    log.error("result is not []string", {{"type", state->KindName()}});
  }
  // Guarded because DebugText() and the copy into a Value would otherwise be paid for on every
  // call.
  if (log.enabled(logging::Severity::kTrace)) {
    log.trace("", {{"result", xmlrpc::DebugText(Value(list))}});
  }
  return list;
}

Result<std::vector<std::string>> defaultNode::GetServiceList() {
  Result<List> state = GetSystemState();
  if (!state) {
    log.error("failed to call getSystemState()", {{logging::kErrorFieldName, state.error()}});
    return Fail(state.error());
  }
  // The state holds publishers, subscribers and services in that order, so services are at index
  // 2. This test also catches the empty list that GetSystemState() returns for a reply of the
  // wrong type.
  if (state->size() < 3 || AsList((*state)[2]) == nullptr) {
    Error e("malformed system state: no list of services");
    log.error("malformed listing", {{logging::kErrorFieldName, e}});
    return Fail(std::move(e));
  }
  std::vector<std::string> names;
  // Each row starts with the service name; the rest of the row is not read. One malformed row
  // fails the whole call, so a partial list is never returned.
  for (const Value& entry : *AsList((*state)[2])) {
    const List* row = AsList(entry);
    if (row == nullptr || row->empty() || !(*row)[0].is<std::string>()) {
      Error e = Errorf("malformed service entry: {}", xmlrpc::DebugText(entry));
      log.error("malformed listing", {{logging::kErrorFieldName, e}});
      return Fail(std::move(e));
    }
    names.push_back(*(*row)[0].get_if<std::string>());
  }
  return names;
}

// Asks the master for the service's address, then connects to the provider itself and exchanges
// connection headers, because the type is known to the provider and not to the master. The name is
// remapped once and used for both the lookup and the header.
Result<ServiceHeader> defaultNode::GetServiceType(std::string_view service) {
  const std::string name = nameResolver->remap(service);
  Result<Value> found = callRosAPI(*xmlClient, masterURI, "lookupService", {qualifiedName, name});
  if (!found) {
    return Fail("failed to lookup service {} : {}", name, found.error().what());
  }
  Result<url::URL> parsed = lookedUpServiceURL(*found);
  if (!parsed) {
    return Fail(std::move(parsed.error()));
  }
  // Bounded: a provider address that drops connection attempts must not
  // hold a caller (the bridge's discovery holds its services lock here).
  Result<std::unique_ptr<devio::Stream>> conn =
      devio::DialTCP(Context::Background(), parsed->Host, devio::Family::kAny, kProbeDial);
  if (!conn) {
    return Fail(conn.error());
  }
  // Closes the connection on every return below. It is declared after conn, so it is destroyed
  // first, while the stream it refers to still exists.
  struct Closer {
    devio::Stream& s;
    ~Closer() { (void)s.Close(); }
  } closer{**conn};
  (*conn)->SetWriteDeadline(std::chrono::steady_clock::now() + kProbeDeadline);
  // probe=1 tells the provider that no service call will follow, and the md5sum * matches any
  // type, which is needed as the type is still unknown.
  const std::string header =
      EncodeConnectionHeader({{"probe", "1"}, {"md5sum", "*"}, {"callerid", qualifiedName}, {"service", name}});
  if (Result<std::size_t> w = (*conn)->Write(header); !w) {
    return Fail(w.error());
  }
  (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + kProbeDeadline);
  Result<HeaderFields> answer = ReadConnectionHeader(**conn);
  if (!answer) {
    return Fail(answer.error());
  }
  // A lone field is taken as the provider's refusal, and its text goes into the error.
  if (answer->size() == 1) {
    return Fail("error probing service type: {}", FieldsText(*answer));
  }
  ServiceHeader out;
  // Unknown keys are skipped, and a key missing from the answer leaves its field as constructed,
  // so success does not mean that every field was sent.
  for (const auto& [key, value] : *answer) {
    if (key == "callerid") {
      out.Callerid = value;
    } else if (key == "md5sum") {
      out.Md5sum = value;
    } else if (key == "request_type") {
      out.RequestType = value;
    } else if (key == "response_type") {
      out.ResponseType = value;
    } else if (key == "type") {
      out.ServiceType = value;
    }
  }
  return out;
}

Result<std::map<std::string, std::string>> defaultNode::GetPublishedTopics(std::string_view subgraph) {
  log.trace("call Master API getPublishedTopics");
  Result<Value> topics = callRosAPI(*xmlClient, masterURI, "getPublishedTopics", {qualifiedName, subgraph});
  if (!topics) {
    log.error("failed to call getPublishedTopics()", {{logging::kErrorFieldName, topics.error()}});
    return Fail(topics.error());
  }
  // As in GetSystemState(), a reply that is not a list is logged and treated as empty, which here
  // ends in a successful empty map. A malformed row, by contrast, is an error.
  List list;
  if (const List* l = AsList(*topics)) {
    list = *l;
  } else {
    log.error("result is not []string", {{"type", topics->KindName()}});
  }
  if (log.enabled(logging::Severity::kTrace)) {
    log.trace("", {{"result", xmlrpc::DebugText(Value(list))}});
  }
  Result<std::vector<std::pair<std::string, std::string>>> pairs = Pairs(list, "topic");
  if (!pairs) {
    log.error("malformed listing", {{logging::kErrorFieldName, pairs.error()}});
    return Fail(pairs.error());
  }
  // If a topic is listed twice, the map keeps its first type.
  return std::map<std::string, std::string>(pairs->begin(), pairs->end());
}

namespace {
// Removes what wherever it occurs, not just at the end. The search resumes at the erased spot, so
// a match that starts before it, formed by the joined text, stays. An empty what would never
// finish.
std::string RemoveAll(std::string text, std::string_view what) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
  return text;
}
}  // namespace

// Derives actions from topic names: /arm/result of type pkg/MoveActionResult gives /arm with type
// pkg/Move, provided that /arm/status and /arm/feedback are also published with a type.
Result<std::map<std::string, std::string>> defaultNode::GetPublishedActions(std::string_view subgraph) {
  Result<std::map<std::string, std::string>> topics = GetPublishedTopics(subgraph);
  if (!topics) {
    return Fail(topics.error());
  }
  std::map<std::string, std::string> actions;
  const auto typed = [&](const std::string& topic) {
    const auto it = topics->find(topic);
    return it != topics->end() && !it->second.empty();
  };
  for (const auto& [topic, type] : *topics) {
    if (topic.find("/result") == std::string::npos) {
      continue;
    }
    const std::string action = RemoveAll(topic, "/result");
    if (typed(action + "/status") && typed(action + "/feedback")) {
      actions[action] = RemoveAll(type, "ActionResult");
    }
  }
  return actions;
}

// Returns no error: a failed call and a reply of the wrong type are logged and look to the caller
// like an empty listing. The rows are passed on unchecked.
List defaultNode::GetTopicTypes() {
  log.trace("call Master API getTopicTypes");
  Result<Value> types = callRosAPI(*xmlClient, masterURI, "getTopicTypes", {qualifiedName});
  if (!types) {
    log.error("failed to call getTopicTypes()", {{logging::kErrorFieldName, types.error()}});
    return {};
  }
  const List* list = AsList(*types);
  if (list == nullptr) {
    log.error("result is not []string", {{"type", types->KindName()}});
    return {};
  }
  if (log.enabled(logging::Severity::kTrace)) {
    log.trace("", {{"result", xmlrpc::DebugText(*types)}});
  }
  return *list;
}

// The key is resolved and remapped before it is sent, so a relative or ~ key reaches the master as
// a full name. The value's type is left to the caller.
Result<Value> defaultNode::GetParam(std::string_view key) {
  return callRosAPI(*xmlClient, masterURI, "getParam", {qualifiedName, nameResolver->remap(key)});
}

Status defaultNode::SetParam(std::string_view key, const Value& value) {
  Result<Value> r = callRosAPI(*xmlClient, masterURI, "setParam", {qualifiedName, nameResolver->remap(key), value});
  if (!r) {
    return Fail(r.error());
  }
  return Ok();
}

Result<bool> defaultNode::HasParam(std::string_view key) {
  Result<Value> r = callRosAPI(*xmlClient, masterURI, "hasParam", {qualifiedName, nameResolver->remap(key)});
  if (!r) {
    return Fail(r.error());
  }
  const bool* has = r->get_if<bool>();
  // A reply of another type is an error, so false always means that the master answered false.
  if (has == nullptr) {
    return Fail("result of 'hasParam' is not a boolean: {}", r->KindName());
  }
  return *has;
}

Result<std::string> defaultNode::SearchParam(std::string_view key) {
  // The key goes out as given, without remap(): the master searches upwards from the caller's
  // namespace, and a key made absolute would leave it nothing to search.
  Result<Value> r = callRosAPI(*xmlClient, masterURI, "searchParam", {qualifiedName, key});
  if (!r) {
    return Fail(r.error());
  }
  const std::string* found = r->get_if<std::string>();
  if (found == nullptr) {
    return Fail("result of 'searchParam' is not a string: {}", r->KindName());
  }
  return *found;
}

Status defaultNode::DeleteParam(std::string_view key) {
  Result<Value> r = callRosAPI(*xmlClient, masterURI, "deleteParam", {qualifiedName, nameResolver->remap(key)});
  if (!r) {
    return Fail(r.error());
  }
  return Ok();
}

}  // namespace tarvo::ros
