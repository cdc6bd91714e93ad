#include "testing/gateway/counter_member.h"

#include <grpcpp/grpcpp.h>

#include <string>
#include <utility>

#include "corelib-shared/ctxmeta/ctxmeta.h"
#include "testing/gateway/gatewaytest/v1/counter.grpc.pb.h"

namespace tarvo::testing::gateway {

namespace {

using gatewaytest::v1::Answer;
using gatewaytest::v1::Ask;

Answer AnswerTo(const Context& ctx, const Ask& ask, int received) {
  Answer answer;
  answer.set_data(std::string(static_cast<std::size_t>(std::max(ask.reply_bytes(), 0)), 'a'));
  answer.set_received(received);
  if (!ask.echo_key().empty()) {
    if (const auto md = ctxmeta::FromIncomingContext(ctx)) {
      answer.set_text(md->First(ask.echo_key()).value_or(""));
    }
  }
  return answer;
}

class CounterService final : public gatewaytest::v1::Counter::Service {
 public:
  CounterService(const tarvo::gateway::Guard& guard, std::shared_ptr<CounterRuns> runs)
      : guard_(guard), runs_(std::move(runs)) {}

  grpc::Status Unary(grpc::ServerContext* call, const Ask* ask, Answer* answer) override {
    return guard_.Checked(call, [&](const Context& ctx) {
      ++runs_->unary;
      *answer = AnswerTo(ctx, *ask, 1);
      return grpc::Status::OK;
    });
  }

  grpc::Status ServerStream(grpc::ServerContext* call, const Ask* ask, grpc::ServerWriter<Answer>* writer) override {
    return guard_.Checked(call, [&](const Context& ctx) {
      ++runs_->server_stream;
      for (int i = 0; i < ask->count(); ++i) {
        if (ctx.done() || !writer->Write(AnswerTo(ctx, *ask, i + 1))) {
          return grpc::Status(grpc::StatusCode::CANCELLED, "the stream ended");
        }
      }
      return grpc::Status::OK;
    });
  }

  grpc::Status ClientStream(grpc::ServerContext* call, grpc::ServerReader<Ask>* reader, Answer* answer) override {
    return guard_.Checked(call, [&](const Context& ctx) {
      ++runs_->client_stream;
      Ask ask;
      Ask last;
      int received = 0;
      while (reader->Read(&ask)) {
        ++received;
        last = ask;
      }
      *answer = AnswerTo(ctx, last, received);
      return grpc::Status::OK;
    });
  }

  grpc::Status Bidi(grpc::ServerContext* call, grpc::ServerReaderWriter<Answer, Ask>* stream) override {
    return guard_.Checked(call, [&](const Context& ctx) {
      ++runs_->bidi;
      Ask ask;
      int received = 0;
      while (stream->Read(&ask)) {
        if (!stream->Write(AnswerTo(ctx, ask, ++received))) {
          break;
        }
      }
      return grpc::Status::OK;
    });
  }

 private:
  const tarvo::gateway::Guard& guard_;
  const std::shared_ptr<CounterRuns> runs_;
};

}  // namespace

CounterMember::CounterMember(tarvo::gateway::FrameOptions options)
    : Frame({.kind = "counter-gateway", .words = "counter gateway"}, options) {}

CounterMember::~CounterMember() {
  if (State() == types::v1::ComponentStarting || State() == types::v1::ComponentStarted) {
    (void)Stop();
  }
}

Status CounterMember::BuildPieces(const Context& /*ctx*/, tarvo::gateway::Services& services) {
  services.Register(kCounterService, std::make_shared<CounterService>(guard(), runs_));
  return Ok();
}

}  // namespace tarvo::testing::gateway
