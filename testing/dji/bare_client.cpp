#include "testing/dji/bare_client.h"

#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"

namespace tarvo::dji::testing {

struct BareClient::Impl {
  mosquitto* mosq = nullptr;
  OnMessage on_message;
  core::Mutex mu;
  std::condition_variable cv;
  std::set<int> granted TARVO_GUARDED_BY(mu);
};

namespace {

std::once_flag g_bare_lib_init;

void BareOnMessage(mosquitto*, void* obj, const mosquitto_message* m) {
  auto* impl = static_cast<BareClient::Impl*>(obj);
  // Both views point into the library's message, which is freed after the callback returns: a
  // receiver that keeps the text must copy it.
  impl->on_message(m->topic, std::string_view(static_cast<const char*>(m->payload), m->payloadlen));
}

void BareOnSubscribe(mosquitto*, void* obj, int mid, int, const int*) {
  auto* impl = static_cast<BareClient::Impl*>(obj);
  const core::MutexLock lock(impl->mu);
  impl->granted.insert(mid);
  impl->cv.notify_all();
}

}  // namespace

Result<std::unique_ptr<BareClient>> BareClient::Connect(int port, const std::string& client_id,
                                                        OnMessage on_message) {
  std::call_once(g_bare_lib_init, [] { mosquitto_lib_init(); });
  std::unique_ptr<BareClient> c(new BareClient());
  c->impl_ = std::make_unique<Impl>();
  c->impl_->on_message = std::move(on_message);
  // The Impl address is what the library passes to each callback as obj, so Impl sits on the heap
  // and stays put when the BareClient pointer moves.
  c->impl_->mosq = mosquitto_new(client_id.c_str(), true, c->impl_.get());
  if (c->impl_->mosq == nullptr) {
    return Fail("mosquitto_new failed");
  }
  mosquitto_message_callback_set(c->impl_->mosq, &BareOnMessage);
  mosquitto_int_option(c->impl_->mosq, MOSQ_OPT_TCP_NODELAY, 1);  // no wait for the peer's delayed ack
  mosquitto_subscribe_callback_set(c->impl_->mosq, &BareOnSubscribe);
  int rc = mosquitto_connect(c->impl_->mosq, "127.0.0.1", port, 30);
  if (rc != MOSQ_ERR_SUCCESS) {
    return Fail("bare client connect: {}", mosquitto_strerror(rc));
  }
  rc = mosquitto_loop_start(c->impl_->mosq);
  if (rc != MOSQ_ERR_SUCCESS) {
    return Fail("bare client loop: {}", mosquitto_strerror(rc));
  }
  return c;
}

BareClient::~BareClient() {
  if (!impl_ || impl_->mosq == nullptr) {
    return;
  }
  // The disconnect lets the network loop end, the stop joins its thread, and the client is freed
  // last, since callbacks use it and Impl until then.
  mosquitto_disconnect(impl_->mosq);
  mosquitto_loop_stop(impl_->mosq, true);
  mosquitto_destroy(impl_->mosq);
}

Status BareClient::Subscribe(const std::string& topic) {
  int mid = 0;
  // The grant may come before the id is known here: the lock orders them.
  core::UniqueLock lock(impl_->mu);
  const int rc = mosquitto_subscribe(impl_->mosq, &mid, topic.c_str(), 1);
  if (rc != MOSQ_ERR_SUCCESS) {
    return Fail("bare client subscribe {}: {}", topic, mosquitto_strerror(rc));
  }
  // Granted ids stay in the set, so a grant that came before the wait is found at once, and
  // concurrent calls each wait for their own id.
  if (!lock.WaitFor(impl_->cv, std::chrono::seconds(10), [&]() TARVO_REQUIRES(impl_->mu) { return impl_->granted.contains(mid); })) {
    return Fail("bare client: no grant for {} within 10 s", topic);
  }
  return Ok();
}

Status BareClient::Publish(const std::string& topic, std::string_view payload) {
  const int rc = mosquitto_publish(impl_->mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), 1, false);
  if (rc != MOSQ_ERR_SUCCESS) {
    return Fail("bare client publish on {}: {}", topic, mosquitto_strerror(rc));
  }
  return Ok();
}

}  // namespace tarvo::dji::testing
