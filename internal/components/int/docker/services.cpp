// The docker component's services: the fixed "admin/..." and "create"
// services, and the start, stop and restart services of each known
// container.
#include <functional>
#include <utility>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/components/int/docker/ops.h"
#include "internal/shared/servicehelpers/servicehelpers.h"

namespace tarvo::kinds::docker {

namespace {

using ojson = nlohmann::ordered_json;

// Closes the call's response queue when the handler returns, on every path.
struct CloseOnReturn {
  // A reference, not a copy: the guard must not outlive the queue it names. In the handlers that
  // queue is a parameter, which is destroyed after the handler's local variables.
  const types::CallableResponseQueue& responses;
  // Runs after the statements of the handler, so an answer sent just before a return is already in
  // the queue when it is closed.
  ~CloseOnReturn() { responses->close(); }
};

// The inner braces are one key and value pair, so this is the object {"type":"string"} and not an
// array.
ojson StringType() { return {{"type", "string"}}; }
ojson StringArrayType() { return {{"type", "array"}, {"items", StringType()}}; }

std::string NameRequestSchema(const std::string& root, const std::string& service) {
  // ObjectSchema writes no "required" list, so a request without "name" still fits the schema;
  // StringMember then reads the name as empty. The identifier for root "docker" would be
  // "/docker/admin/startContainer".
  return ObjectSchema(root, service, {{"name", StringType()}});
}

std::string CreateRequestSchema(const std::string& root, const std::string& service) {
  // Starts as an explicit empty object. The ordered type keeps the members in the order they are
  // added, so the text of the schema is the same on each run.
  ojson properties = ojson::object();
  properties["name"] = StringType();
  properties["image"] = StringType();
  properties["env"] = StringArrayType();
  properties["ports"] = StringArrayType();
  return ObjectSchema(root, service, properties);
}

std::string ClientInfoResponseSchema(const std::string& root, const std::string& service) {
  // These two members have to match the ones the "admin/getClientInfo" handler fills in.
  ojson properties = ojson::object();
  properties["dockerHost"] = StringType();
  properties["clientVersion"] = StringType();
  return ObjectSchema(root, service, properties);
}

// A member of a request object: absent or null reads as empty, another type
// is a decoding error.
Result<std::string> StringMember(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return std::string();
  }
  if (!it->is_string()) {
    // A payload of {"name": 5} fails with a message that names the key and the type found, here
    // "number".
    return Fail("cannot decode {:?}: {} is not a string", key, it->type_name());
  }
  return it->get<std::string>();
}

// Null is accepted for the list as a whole but not inside it: "env": null gives an empty list,
// while "env": ["A=1", null] is an error. The first bad element fails the whole member, so a
// caller never gets a shortened list.
Result<std::vector<std::string>> StringsMember(const nlohmann::json& object, const char* key) {
  std::vector<std::string> out;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return out;
  }
  if (!it->is_array()) {
    return Fail("cannot decode {:?}: {} is not an array", key, it->type_name());
  }
  for (const auto& element : *it) {
    if (!element.is_string()) {
      return Fail("cannot decode {:?}: {} is not a string", key, element.type_name());
    }
    out.push_back(element.get<std::string>());
  }
  return out;
}

// The request's payload as a JSON object (nesting bounded before parsing);
// JSON null reads as an empty one.
Result<nlohmann::json> DecodeObject(const std::string& payload) {
  auto read = canonical_json::Parse(payload);
  if (!read) {
    // Text that is not JSON ends here with the parser's own error, which unmarshalRequest later
    // sends to the caller.
    return Fail(std::move(read.error()));
  }
  nlohmann::json parsed = std::move(*read);
  // The payload "null" becomes {}, so it behaves like a request with every member left out.
  if (parsed.is_null()) {
    return nlohmann::json::object();
  }
  // The member readers look keys up in an object, so arrays, numbers and strings are refused here.
  // The payload [] fails with the type "array" in its message.
  if (!parsed.is_object()) {
    return Fail("cannot decode a {} into a request object", parsed.type_name());
  }
  return parsed;
}

// An absent or null name is not a decoding error: it comes back as "" and reaches the lookup,
// whose result then decides the answer.
Result<std::string> DecodeName(const std::string& payload) {
  auto object = DecodeObject(payload);
  if (!object) {
    return Fail(std::move(object).error());
  }
  return StringMember(*object, "name");
}

Result<containerSpec> DecodeSpec(const std::string& payload) {
  auto object = DecodeObject(payload);
  if (!object) {
    return Fail(std::move(object).error());
  }
  containerSpec spec;
  // All four members are read before any is checked, but only the first failure in the order name,
  // image, env, ports is reported. For {"name": 1, "env": 2} the caller hears about "name".
  auto name = StringMember(*object, "name");
  auto image = StringMember(*object, "image");
  auto env = StringsMember(*object, "env");
  auto ports = StringsMember(*object, "ports");
  if (!name) return Fail(std::move(name).error());
  if (!image) return Fail(std::move(image).error());
  if (!env) return Fail(std::move(env).error());
  if (!ports) return Fail(std::move(ports).error());
  // The spec is filled only once all four members are known to be good, so there is no half-filled
  // result. The members are moved out, which is fine since the results are not used again.
  spec.Name = std::move(*name);
  spec.Image = std::move(*image);
  spec.Env = std::move(*env);
  spec.Ports = std::move(*ports);
  return spec;
}

// Sends the decoder's failure as the call's answer, then logs it.
template <class T>
bool unmarshalRequest(C& c, const Context& ctx, const types::CallableRequest& request,
                      const types::CallableResponseQueue& responses, const Result<T>& decoded) {
  // Only success or failure is looked at, never the value, so one template serves both a name and
  // a container spec. On false the caller must return without sending anything, because the
  // failure has been answered already.
  if (decoded) {
    return true;
  }
  servicehelpers::SendServiceResponseFailed(ctx, request.TxID(), "failed to unmarshal request: " + decoded.error().what(),
                                            responses);
  c.Log.error("failed to unmarshal request", {{"error", decoded.error().what()}});
  return false;
}

// The JSON text of the value, or the failure sent and logged.
template <class J>
std::optional<std::string> marshalResponse(C& c, const Context& ctx, const std::string& txID,
                                           const types::CallableResponseQueue& responses, const J& value) {
  try {
    // dump() throws when a string is not valid UTF-8. Caught here, the caller still gets an answer
    // and the exception does not leave the handler.
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    servicehelpers::SendServiceResponseFailed(ctx, txID, std::string("failed to marshal response: ") + e.what(),
                                              responses);
    c.Log.error("failed to marshal response", {{"error", std::string(e.what())}});
    // Empty means that the failure has been answered, so callers need no else branch.
    return std::nullopt;
  }
}

// A failed response with what + ": " + the error, then the log line (with
// the field "name" when one is given).
void failed(C& c, const Context& ctx, const std::string& txID, const types::CallableResponseQueue& responses,
            const std::string& what, const Error& error, const std::optional<std::string>& name = std::nullopt) {
  servicehelpers::SendServiceResponseFailed(ctx, txID, what + ": " + error.what(), responses);
  // An empty name is still logged, as it shows what was asked for; only an absent one leaves the
  // field out.
  if (name) {
    c.Log.error(what, {{"error", error.what()}, {"name", *name}});
  } else {
    c.Log.error(what, {{"error", error.what()}});
  }
}

types::CallableImp NewImp(std::string request, std::string response, types::CallableHandler handler) {
  auto definition = std::make_shared<types::CallableDefinition>();
  // The order matters: the request's schema first, the response's second. Both are plain strings,
  // so swapping them would compile.
  definition->Schema = {std::move(request), std::move(response)};
  return {std::move(definition), std::move(handler)};
}

}  // namespace

// Registers the services that do not depend on a particular container. Two factories, listing and
// byName, build the handlers that differ only in the Engine method they call and in the text of
// their error. The handlers run later, so what they need is captured by value.
void C::Ops::bootstrapServiceDefinitions(C& c) {
  const std::string root = c.Root();
  const servicehelpers::RootFunc rootFn = [root] { return root; };
  const auto empty = [&](const std::string& service) { return servicehelpers::EmptySchema(service, rootFn); };
  // The handlers keep this bare pointer, so the object has to outlive the definitions registered
  // on it.
  C* self = &c;

  // The three listings: the Engine's records as it gives them.
  using Lister = Result<nlohmann::json> (Engine::*)(const Context&);
  const auto listing = [self](const char* what, Lister list) -> types::CallableHandler {
    return [self, what, list](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                              types::CallableResponseQueue responses) {
      // Declared before anything that can return, so each path out of the handler closes the
      // queue.
      const CloseOnReturn closing{responses};
      // Fetched on each call rather than when the service is registered, so the handler works with
      // the client that is current at the time of the call.
      auto engine = self->client();
      auto listed = ((*engine).*list)(ctx);
      if (!listed) {
        failed(*self, ctx, request->TxID(), responses, what, listed.error());
        return;
      }
      // No else branch: marshalResponse has already sent the failure when it returns nothing.
      if (auto text = marshalResponse(*self, ctx, request->TxID(), responses, *listed)) {
        servicehelpers::SendServiceResponseSuccess(ctx, request->TxID(), std::move(*text), responses);
      }
    };
  };
  // Start, stop and restart by name.
  using Action = Status (Engine::*)(const Context&, const std::string&);
  const auto byName = [self](const char* what, Action action) -> types::CallableHandler {
    return [self, what, action](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                                types::CallableResponseQueue responses) {
      const CloseOnReturn closing{responses};
      // The name is decoded before the Engine is asked for anything, so a malformed request causes
      // no traffic to it.
      auto name = DecodeName(request->Payload());
      if (!unmarshalRequest(*self, ctx, *request, responses, name)) {
        return;
      }
      Status done = Ok();
      // For start, the pointer only selects this branch; the work is done by startContainerByName,
      // which takes the name. Stop and restart first turn the name into an identifier: for "web"
      // the container is looked up, then its "Id" is passed to the action.
      if (action == &Engine::ContainerStart) {
        done = startContainerByName(*self, ctx, *name);
      } else if (auto container = lookupContainerByName(*self, ctx, *name); !container) {
        // A failed lookup goes the same way as a failed action, so both are answered and logged
        // under the same text, such as "failed to stop container".
        done = Fail(std::move(container).error());
      } else {
        done = ((*self->client()).*action)(ctx, container->value("Id", std::string()));
      }
      if (!done) {
        failed(*self, ctx, request->TxID(), responses, what, done.error(), *name);
        return;
      }
      // Success carries no data; the empty payload is the whole answer.
      servicehelpers::SendServiceResponseSuccess(ctx, request->TxID(), "", responses);
    };
  };

  c.AddCallableDefinition("admin/listContainers",
                          NewImp(empty("admin/listContainers"), empty("admin/listContainers"),
                                 listing("failed to fetch list of containers", &Engine::ContainerList)));
  c.AddCallableDefinition("admin/listConfigs",
                          NewImp(empty("admin/listConfigs"), empty("admin/listConfigs"),
                                 listing("failed to fetch list of configs", &Engine::ConfigList)));
  c.AddCallableDefinition("admin/listImages",
                          NewImp(empty("admin/listImages"), empty("admin/listImages"),
                                 listing("failed to fetch list of images", &Engine::ImageList)));
  // The text given to byName is both the start of the error sent to the caller and the message of
  // the log line.
  c.AddCallableDefinition("admin/startContainer",
                          NewImp(NameRequestSchema(root, "admin/startContainer"), empty("admin/startContainer"),
                                 byName("failed to start container", &Engine::ContainerStart)));
  c.AddCallableDefinition("admin/stopContainer",
                          NewImp(NameRequestSchema(root, "admin/stopContainer"), empty("admin/stopContainer"),
                                 byName("failed to stop container", &Engine::ContainerStop)));
  c.AddCallableDefinition("admin/restartContainer",
                          NewImp(NameRequestSchema(root, "admin/restartContainer"), empty("admin/restartContainer"),
                                 byName("failed to restart container", &Engine::ContainerRestart)));
  c.AddCallableDefinition(
      "admin/getClientInfo",
      NewImp(empty("admin/getClientInfo"), ClientInfoResponseSchema(root, "admin/getClientInfo"),
             [self](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                    types::CallableResponseQueue responses) {
               const CloseOnReturn closing{responses};
               ojson info = ojson::object();
               // The address comes from the component and not from the client, so it can be
               // reported even when there is no client.
               info["dockerHost"] = self->DockerHost();
               auto engine = self->client();
               // Without a client the version is reported as empty text and the call still
               // succeeds, so this service also answers when no connection has been set up.
               info["clientVersion"] = engine != nullptr ? engine->ClientVersion() : std::string();
               if (auto text = marshalResponse(*self, ctx, request->TxID(), responses, info)) {
                 servicehelpers::SendServiceResponseSuccess(ctx, request->TxID(), std::move(*text), responses);
               }
             }));
  c.AddCallableDefinition(
      "create", NewImp(CreateRequestSchema(root, "create"), empty("create"),
                       [self](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                              types::CallableResponseQueue responses) {
                         const CloseOnReturn closing{responses};
                         // The whole spec is decoded first, so a wrong type in "ports" is reported
                         // before any image is looked up or pulled.
                         auto spec = DecodeSpec(request->Payload());
                         if (!unmarshalRequest(*self, ctx, *request, responses, spec)) {
                           return;
                         }
                         if (auto created = createContainer(*self, ctx, *spec); !created) {
                           // The requested name goes into the log line as a field; the answer to
                           // the caller has only the text and the error.
                           failed(*self, ctx, request->TxID(), responses, "failed to create container",
                                  created.error(), spec->Name);
                           return;
                         }
                         servicehelpers::SendServiceResponseSuccess(ctx, request->TxID(), "", responses);
                       }));
}

// Registers start, stop and restart for one container, bound to the identifier the Engine gives
// now. The lookup comes before the first registration, so a failure leaves none of these services
// behind. The worker calls this with knownContainersLock held, so nothing in here may take that
// lock.
Status C::Ops::addContainerServiceDefinitions(C& c, const Context& ctx, const std::string& name) {
  auto container = lookupContainerByName(c, ctx, name);
  if (!container) {
    return Fail(std::move(container).error());
  }
  // The container found now; the services never look the name up again.
  const std::string id = container->value("Id", std::string());
  const std::string root = c.Root();
  const servicehelpers::RootFunc rootFn = [root] { return root; };
  const auto empty = [&](const std::string& service) { return servicehelpers::EmptySchema(service, rootFn); };
  C* self = &c;
  using Action = Status (Engine::*)(const Context&, const std::string&);
  // The identifier is copied into each handler, since the local variable is gone by the time the
  // handler runs. The caller's payload is not read. A failure is answered but not logged, unlike
  // in the services that take a name.
  const auto bound = [self, id](const char* what, Action action) -> types::CallableHandler {
    return [self, id, what, action](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                                    types::CallableResponseQueue responses) {
      const CloseOnReturn closing{responses};
      if (auto done = ((*self->client()).*action)(ctx, id); !done) {
        servicehelpers::SendServiceResponseFailed(ctx, request->TxID(), std::string(what) + ": " + done.error().what(),
                                                  responses);
        return;
      }
      servicehelpers::SendServiceResponseSuccess(ctx, request->TxID(), "", responses);
    };
  };
  // For the name "web" the paths are "containers/web/start", "containers/web/stop" and
  // "containers/web/restart". A name with a slash would change their shape; the worker checks
  // names with ValidContainerName before it gets here.
  const std::string prefix = "containers/" + name + "/";
  c.AddCallableDefinition(prefix + "start", NewImp(empty(prefix + "start"), empty(prefix + "start"),
                                                   bound("failed to start container", &Engine::ContainerStart)));
  c.AddCallableDefinition(prefix + "stop", NewImp(empty(prefix + "stop"), empty(prefix + "stop"),
                                                  bound("failed to stop container", &Engine::ContainerStop)));
  c.AddCallableDefinition(prefix + "restart", NewImp(empty(prefix + "restart"), empty(prefix + "restart"),
                                                     bound("failed to restart container", &Engine::ContainerRestart)));
  // Captures by reference, which is fine because it is only called within this function and is not
  // kept by a handler.
  const auto copyRequest = [&](const std::string& service) {
    ojson properties = ojson::object();
    properties["container"] = StringType();
    properties["source"] = StringType();
    properties["destinationFolder"] = StringType();
    return ObjectSchema(root, service, properties);
  };
  // The two copy services are not bound to the container found above: their paths hold no name,
  // and the request says which container is meant in its "container" member. The same two paths
  // are registered on each call.
  c.AddCallableDefinition(
      "containers/copyFrom",
      NewImp(copyRequest("containers/copyFrom"), empty("containers/copyFrom"),
             [self](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                    types::CallableResponseQueue responses) { cbCopyFrom(*self, ctx, request, responses); }));
  c.AddCallableDefinition(
      "containers/copyTo",
      NewImp(copyRequest("containers/copyTo"), empty("containers/copyTo"),
             [self](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                    types::CallableResponseQueue responses) { cbCopyTo(*self, ctx, request, responses); }));
  return Ok();
}

// The prefix and the three endings must stay the same as in addContainerServiceDefinitions, or a
// vanished container would keep services that point to it. The copy paths belong to no single
// container and are left in place.
void C::Ops::removeContainerServiceDefinitions(C& c, const std::string& name) {
  const std::string prefix = "containers/" + name + "/";
  c.RemoveCallableDefinition(prefix + "start");
  c.RemoveCallableDefinition(prefix + "stop");
  c.RemoveCallableDefinition(prefix + "restart");
}

}  // namespace tarvo::kinds::docker
