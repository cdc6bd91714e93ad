// The slave API: the XML-RPC methods the master, the ROS tools and other
// nodes call on the node. Topic names that arrive here are looked up
// exactly as received.

#include <unistd.h>

#include "roswire/ros/node_internal.h"

namespace tarvo::ros {
namespace {

using xmlrpc::List;
using xmlrpc::Typed;
using xmlrpc::Value;

// Builds the three-part answer of the ROS slave API. The code is 1 for success, 0 when the request
// was understood but could not be met, such as an unknown topic, and -1 for a bad or unsupported
// call.
Value Reply(std::int32_t code, std::string_view message, Value value) {
  return List{code, message, std::move(value)};
}

Value NotImplemented() { return Reply(-1, "Not implemented", 0); }

}  // namespace

// Most handlers capture this, so the mapping must not be called once the node is gone. Typed
// states the parameters each method takes, the first being the caller's ID.
xmlrpc::Handler::Mapping defaultNode::slaveMethods() {
  xmlrpc::Handler::Mapping m;
  m["getBusStats"] = Typed<std::string>([](const std::string&) -> Result<Value> { return NotImplemented(); });
  m["getBusInfo"] = Typed<std::string>([](const std::string&) -> Result<Value> { return NotImplemented(); });
  m["getMasterUri"] = Typed<std::string>(
      [this](const std::string&) -> Result<Value> { return Reply(1, "Success", masterURI); });
  m["shutdown"] = Typed<std::string, std::string>([this](const std::string&, const std::string&) -> Result<Value> {
    run->Stop();
    return Reply(1, "Success", 0);
  });
  m["getPid"] = Typed<std::string>(
      [](const std::string&) -> Result<Value> { return Reply(1, "Success", static_cast<std::int32_t>(::getpid())); });
  m["getSubscriptions"] = Typed<std::string>([this](const std::string&) -> Result<Value> {
    List list;
    // A reader lock lets several queries run side by side while keeping the map unchanged during
    // the walk. Each item is a pair of topic and type name.
    core::ReaderLock lock(subscribersMutex);
    for (const auto& [topic, entry] : subscribers) {
      list.push_back(List{topic, entry.type_name});
    }
    return Reply(1, "Success", std::move(list));
  });
  m["getPublications"] = Typed<std::string>([this](const std::string&) -> Result<Value> {
    List list;
    core::ReaderLock lock(publishersMutex);
    for (const auto& [topic, entry] : publishers) {
      list.push_back(List{topic, entry.type_name});
    }
    return Reply(1, "Success", std::move(list));
  });
  m["paramUpdate"] = Typed<std::string, std::string, Value>(
      [](const std::string&, const std::string&, const Value&) -> Result<Value> { return NotImplemented(); });

  // The list names all current publishers, not a change: the subscriber works out itself which
  // ones are new or gone.
  m["publisherUpdate"] = Typed<std::string, std::string, List>(
      [this](const std::string&, const std::string& topic, const List& uris) -> Result<Value> {
        log.debug("slave API publisherUpdate() called");
        // The URIs are copied and checked before the subscriber is touched, so one item that is
        // not a text rejects the whole update and leaves the old list in force.
        std::vector<std::string> publishers_now;
        for (const Value& uri : uris) {
          const auto* text = uri.get_if<std::string>();
          if (text == nullptr) {
            return Reply(-1, "publisher URIs must be texts", 0);
          }
          publishers_now.push_back(*text);
        }
        core::ReaderLock lock(subscribersMutex);
        const auto it = subscribers.find(topic);
        if (it == subscribers.end()) {
          log.debug("publisherUpdate() called without subscribing topic");
          return Reply(0, "No such topic", 0);
        }
        // Never waits: the list goes to the subscriber's inbox.
        if (it->second.subscriber != nullptr) {
          it->second.subscriber->updatePublishers(std::move(publishers_now));
        }
        return Reply(1, "Success", 0);
      });

  m["requestTopic"] = Typed<std::string, std::string, List>(
      [this](const std::string& caller, const std::string& topic, const List& protocols) -> Result<Value> {
        log.debug("slave API requestTopic called", {{"callerID", caller}, {"topic", topic}});
        // Checks every entry first, because the selection loop further down dereferences the list
        // and its first element without testing them again.
        for (const Value& entry : protocols) {
          const List* protocol = entry.get_if<List>();
          if (protocol == nullptr || protocol->empty() || !(*protocol)[0].is<std::string>()) {
            return Reply(-1, "each protocol must be a list that begins with its name", 0);
          }
        }
        core::ReaderLock lock(publishersMutex);
        const auto it = publishers.find(topic);
        if (it == publishers.end()) {
          log.debug("requestTopic() called with not publishing topic");
          return Reply(0, "No such topic", Value());
        }
        // Stays empty if TCPROS is not among the protocols; the reply is then still a success,
        // with no parameters. For [["X"], ["TCPROS"]] the first entry is passed over and the
        // answer is ["TCPROS", hostname, port].
        List params;
        for (const Value& entry : protocols) {
          if (*(*entry.get_if<List>())[0].get_if<std::string>() == "TCPROS") {
            log.debug("TCPROS requested");
            // Without a listening port there is no address to give, so the call itself fails
            // rather than answering with a code.
            if (it->second.port <= 0) {
              return Fail("publisher of {} has no port", topic);
            }
            params = List{"TCPROS", hostname, it->second.port};
            break;
          }
        }
        log.debug("", {{"protocols", xmlrpc::DebugText(Value(params))}});
        return Reply(1, "Success", std::move(params));
      });
  return m;
}

}  // namespace tarvo::ros
