#include "internal/webrtc/signaling/channel.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <utility>

#include "clientkit/common/dialer.h"
#include "corelib/core/backoff.h"
#include "corelib/utility/utility.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/service-stream/redial.h"
#include "internal/webrtc/signaling/codec.h"
#include "protoshelf/kestrel/v1/kestrel.grpc.pb.h"

namespace tarvo::signaling {

namespace {
constexpr std::chrono::milliseconds kBackoffMin{100};
constexpr std::chrono::milliseconds kBackoffMax{10000};
}  // namespace

struct Channel::Impl {
  std::shared_ptr<grpc::Channel> connection;
  std::unique_ptr<::kestrel::v1::camera::Stub> client;
};

Channel::Channel(logging::Logger log, std::string video_id) : video_id_(std::move(video_id)), log_(std::move(log)) {}

Channel::~Channel() { Close(); }

std::shared_ptr<Channel> NewChannel(const Context& ctx, logging::Logger log, std::optional<url::URL> address,
                                    std::string video_id) {
  std::shared_ptr<Channel> channel(new Channel(log.with({}), std::move(video_id)));
  embedded_types::InitEmbeddedTypes(*channel, ctx);
  if (address) {
    channel->SetAddress(std::move(*address));
  }
  return channel;
}

std::shared_ptr<Queue> Channel::Subscribe(const std::string& kind, Handler handler) {
  auto queue = std::make_shared<Queue>();
  listeners_[kind].push_back(queue);
  deliveries_.spawn([queue, handler = std::move(handler)](const Context& ctx) {
    while (auto message = queue->receive(ctx)) {
      if (handler) {
        handler(*message);
      }
    }
  });
  return queue;
}

Status Channel::Connect() {
  const std::string target = Address().Host;
  if (utility::IsPrivateIP(target)) {
    log_.trace("using gRPC insecure as address is local", {{"address", target}});
  }
  auto connection = clientkit::common::NewSecureDialer(target)->Dial();
  if (!connection) {
    return Fail(connection.error());
  }
  const core::MutexLock lock(mu_);
  if (closed_ || loop_ != nullptr) {
    return Ok();
  }
  impl_ = std::make_unique<Impl>();
  impl_->connection = *connection;
  impl_->client = ::kestrel::v1::camera::NewStub(impl_->connection);
  // The loop lives until Close, not until the caller's context ends.
  loop_ = std::make_unique<core::TaskGroup>(Context::Background());
  loop_->spawn([this, impl = impl_.get()](const Context& loop) { ReceiveLoop(loop, *impl); });
  return Ok();
}

void Channel::ReceiveLoop(const Context& loop, Impl& impl) {
  ::kestrel::v1::CameraConnectRequest request;
  request.set_videoid(video_id_);
  request.set_clientid(client_id_);
  // The first stream opens at once; a Close during a wait ends it at once
  // and no attempt follows.
  service_stream::RunRedial(loop, service_stream::IdentityWait{}, log_,
                            {.backoffMin = kBackoffMin,
                             .backoffMax = kBackoffMax,
                             .backoffFirst = false,
                             .attempt = [&](core::Backoff& backoff) { Receive(loop, impl, request, backoff); }});
}

void Channel::Receive(const Context& loop, Impl& impl,
                      const ::kestrel::v1::CameraConnectRequest& request, core::Backoff& backoff) {
  grpc::ClientContext call;
  for (const auto& creds : GetAuthCallOpts()) {
    call.set_credentials(creds);
  }
  auto stop = loop.on_cancel([&call] { call.TryCancel(); });
  auto reader = impl.client->connect(&call, request);
  Message message;
  while (!loop.done() && reader->Read(&message)) {
    backoff.Reset();
    const bool heartbeat = message.messagetype() == "heartbeat";
    const logging::Fields fields = {
        {"type", message.messagetype()}, {"id", message.videoid()}, {"payload", message.payload()}};
    if (heartbeat) {
      log_.trace("signaling channel received message", fields);
    } else {
      log_.debug("signaling channel received message", fields);
    }
    Dispatch(message);
  }
  call.TryCancel();
  reader->Finish().ok();
}

void Channel::Dispatch(const Message& message) {
  const auto it = listeners_.find(message.messagetype());
  if (it == listeners_.end()) {
    return;
  }
  for (const auto& queue : it->second) {
    queue->send(message);
  }
}

Status Channel::SendAnswer(const webrtc::SessionDescription& answer) {
  auto encoded = Encode(answer);
  if (!encoded) {
    return Fail(encoded.error());
  }
  ::kestrel::v1::AnswerRequest request;
  request.set_videoid(video_id_);
  request.set_sdp(*encoded);
  ::kestrel::v1::camera::Stub* client = nullptr;
  {
    const core::MutexLock lock(mu_);
    if (impl_ == nullptr) {
      return Fail("the signalling channel is not connected");
    }
    client = impl_->client.get();
  }
  grpc::ClientContext call;
  for (const auto& creds : GetAuthCallOpts()) {
    call.set_credentials(creds);
  }
  ::kestrel::v1::Outcome outcome;
  const grpc::Status status = client->answer(&call, request, &outcome);
  if (!status.ok()) {
    return Fail("failed to send the answer: rpc error: code = {} desc = {}", static_cast<int>(status.error_code()),
                status.error_message());
  }
  return Ok();
}

void Channel::Close() {
  std::unique_ptr<core::TaskGroup> loop;
  {
    const core::MutexLock lock(mu_);
    closed_ = true;
    loop = std::move(loop_);
  }
  if (loop != nullptr) {
    loop->stop();
  }
  for (auto& [kind, queues] : listeners_) {
    for (auto& queue : queues) {
      queue->close_discarding();
    }
  }
  deliveries_.stop();
}

}  // namespace tarvo::signaling
