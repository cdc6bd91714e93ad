// Doubles of a receiver client's call: what the gateway wrote, a client
// that stops taking writes until the call ends, and what a bidirectional
// client sends.
#pragma once

#include <atomic>
#include <functional>
#include <utility>
#include <vector>

#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "marmalade/receiver/channel.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"

namespace tarvo::marmalade::receiver {

namespace pb = ::marmalade::v1;

// The client's end of a call: what the gateway wrote, a client that stops
// taking writes (until the call ends), and, for a bidirectional call, what
// the client sends.
template <class Out>
class FakeCall {
 public:
  Status send(const Out& msg) {
    if (fail) {
      return Fail("stream broken");
    }
    {
      const core::MutexLock lock(mu_);
      written_.push_back(msg);
    }
    if (onWrite) {
      onWrite(msg);
    }
    if (block) {
      writing = true;
      release_.receive(call_.first);
      return Fail("call cancelled");
    }
    return Ok();
  }
  Result<pb::ReceiverStreamMessage> recv() {
    auto msg = fromClient.receive(call_.first);
    if (!msg) {
      return Fail("call ended");
    }
    return *msg;
  }
  void cancel() { call_.second(); }

  std::vector<Out> written() {
    const core::MutexLock lock(mu_);
    return written_;
  }

  std::atomic<bool> fail{false};
  std::atomic<bool> block{false};
  std::atomic<bool> writing{false};
  std::function<void(const Out&)> onWrite;
  core::Channel<pb::ReceiverStreamMessage> fromClient{core::Channel<pb::ReceiverStreamMessage>::kUnbounded};

 private:
  core::Mutex mu_;
  std::vector<Out> written_ TARVO_GUARDED_BY(mu_);
  core::Channel<bool> release_;
  std::pair<Context, CancelFunc> call_ = WithCancel(Context::Background());
};

class ServerStream final : public TelemetryChannel {
 public:
  Status Send(const pb::TelemetryMessage& msg) override { return call.send(msg); }
  void Cancel() override { call.cancel(); }
  FakeCall<pb::TelemetryMessage> call;
};

class BidiStream final : public TelemetryStreamChannel {
 public:
  Result<pb::ReceiverStreamMessage> Recv() override { return call.recv(); }
  Status Send(const pb::TelemetryStreamMessage& msg) override { return call.send(msg); }
  void Cancel() override { call.cancel(); }
  FakeCall<pb::TelemetryStreamMessage> call;
};

}  // namespace tarvo::marmalade::receiver
