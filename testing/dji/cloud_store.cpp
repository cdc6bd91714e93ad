/*
 * Serves stored objects over HTTP from a thread of its own, with objects and the request log in
 * memory under one mutex. Start registers the handlers, binds a free port, starts the listening
 * thread and waits for it to serve. Each request is logged first, then routed to the attributes or
 * the bytes, both of which look the object up by bucket and name. Tests may put objects and read
 * the log while the server runs.
 */
#include "testing/dji/cloud_store.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/core/mutex.h"
#include "testing/support/http_serving.h"

namespace tarvo::dji::testing {

std::string Md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // Two digits per byte, zero-padded: 0x0a gives "0a", so the 16 bytes of an MD5 give 32
    // characters.
    out += fmt::format("{:02x}", digest[i]);
  }
  return out;
}

struct CloudStore::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  core::Mutex mu;
  std::map<std::pair<std::string, std::string>, StoredObject> objects TARVO_GUARDED_BY(mu);
  std::vector<StoreRequest> requests TARVO_GUARDED_BY(mu);

  // Returns a copy, so a handler can build its answer after the lock is released even while Put
  // replaces the object.
  std::optional<StoredObject> Find(const std::string& bucket, const std::string& name) {
    const core::MutexLock lock(mu);
    auto it = objects.find({bucket, name});
    if (it == objects.end()) {
      return std::nullopt;
    }
    return it->second;
  }
};

Result<std::unique_ptr<CloudStore>> CloudStore::Start() {
  std::unique_ptr<CloudStore> store(new CloudStore());
  store->impl_ = std::make_unique<Impl>();
  Impl* impl = store->impl_.get();
  // Address reuse only: the library's SO_REUSEPORT would let another
  // process share the port.
  impl->server.set_socket_options([](socket_t sock) {
    int yes = 1;
    (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Runs before routing, so requests that end in 404 are logged too; Unhandled lets the routing go
  // on.
  impl->server.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response&) {
    const core::MutexLock lock(impl->mu);
    impl->requests.push_back({req.method, req.target});
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // httplib hands the path decoded: the object name with its "/" again.
  impl->server.Get(R"(/storage/v1/b/([^/]+)/o/(.+))", [impl](const httplib::Request& req, httplib::Response& res) {
    const std::string bucket = req.matches[1];
    const std::string name = req.matches[2];
    auto object = impl->Find(bucket, name);
    if (!object) {
      res.status = 404;
      res.set_content(R"({"error":{"code":404,"message":"No such object"}})", "application/json");
      return;
    }
    // The size is sent as text, not as a number: 5 bytes give "5" unless SizeText says otherwise.
    nlohmann::json j = {{"kind", "storage#object"},
                        {"bucket", bucket},
                        {"name", name},
                        {"size", object->SizeText.value_or(std::to_string(object->Bytes.size()))},
                        {"contentType", "application/zip"}};
    if (object->Metadata) {
      j["metadata"] = *object->Metadata;
    }
    res.set_content(j.dump(), "application/json");
  });
  // Must come after the attributes route, because handlers are tried in order and this pattern
  // matches those paths too: "/storage/v1/b/fw/o/a.zip" would be read as bucket "storage" and name
  // "v1/b/fw/o/a.zip".
  impl->server.Get(R"(/([^/]+)/(.+))", [impl](const httplib::Request& req, httplib::Response& res) {
    auto object = impl->Find(req.matches[1], req.matches[2]);
    if (!object) {
      res.status = 404;
      return;
    }
    res.set_content(object->Bytes, "application/zip");
  });
  // Binding before the thread starts makes the port known, and a failure reportable, before Start
  // returns.
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) {
    return Fail("cloud store: cannot bind 127.0.0.1");
  }
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  // stop() only ends a server that is already running.
  (void)::tarvo::testing::WaitUntilServing(impl->server);
  return store;
}

CloudStore::~CloudStore() {
  if (impl_) {
    // Stopping makes listen_after_bind return, so the join can finish before Impl, which the
    // thread uses, is freed. After a failed bind there is no thread to join.
    impl_->server.stop();
    if (impl_->thread.joinable()) {
      impl_->thread.join();
    }
  }
}

std::string CloudStore::url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

void CloudStore::Put(const std::string& bucket, const std::string& name, StoredObject object) {
  const core::MutexLock lock(impl_->mu);
  impl_->objects[{bucket, name}] = std::move(object);
}

void CloudStore::PutPackage(const std::string& bucket, const std::string& name, const std::string& bytes) {
  Put(bucket, name, {.Bytes = bytes, .Metadata = std::map<std::string, std::string>{{"local-md5", Md5Hex(bytes)}}});
}

std::vector<StoreRequest> CloudStore::Requests() const {
  const core::MutexLock lock(impl_->mu);
  return impl_->requests;
}

}  // namespace tarvo::dji::testing
