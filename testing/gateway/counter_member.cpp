/*
 * Answers four RPC shapes (unary, server stream, client stream, bidirectional) from two
 * interchangeable services, one blocking and one built on reactors. Each handler hands its body to
 * the guard; the body first bumps its counter in the shared runs and then builds replies with one
 * common helper, so both services fill an answer alike. The blocking service loops inside the
 * guarded body, while the reactors keep their state on the heap and advance from callback to
 * callback until OnDone deletes them. The member picks one of the two when its pieces are built.
 */
#include "testing/gateway/counter_member.h"

#include <grpcpp/grpcpp.h>

#include <string>
#include <utility>
#include <vector>

#include "corelib-shared/ctxmeta/ctxmeta.h"
#include "testing/gateway/gatewaytest/v1/counter.grpc.pb.h"

namespace tarvo::testing::gateway {

namespace {

using gatewaytest::v1::Answer;
using gatewaytest::v1::Ask;

// A negative reply_bytes is clamped to 0, since the cast would otherwise turn -1 into an enormous
// length. With reply_bytes 3 the data is "aaa". The text stays empty when no echo_key is asked for
// or the incoming metadata lacks it.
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
  // The guard is held by reference and must outlive the service; the counters are shared, so they
  // last as long as either holder.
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
      // A count of zero or less writes nothing and ends with OK. The context is checked before
      // each answer is built, so a cancelled call stops early even with a large count.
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
        // Keeps the newest message apart from the read buffer, because the answer is built only
        // after a Read has failed. With no message at all, it is built from a default Ask and
        // received is 0.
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
        // The count goes up before the answer is built, so the first reply carries 1. A failed
        // write leaves the loop and the call still returns OK.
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

// The same service on gRPC's callback API: each call a reactor, no thread.
class CallbackCounterService final : public gatewaytest::v1::Counter::CallbackService {
 public:
  CallbackCounterService(const tarvo::gateway::Guard& guard, std::shared_ptr<CounterRuns> runs)
      : guard_(guard), runs_(std::move(runs)) {}

  grpc::ServerUnaryReactor* Unary(grpc::CallbackServerContext* call, const Ask* ask, Answer* answer) override {
    return guard_.CheckedReactor<grpc::ServerUnaryReactor>(call, [&](const Context& ctx) {
      ++runs_->unary;
      *answer = AnswerTo(ctx, *ask, 1);
      auto* reactor = call->DefaultReactor();
      reactor->Finish(grpc::Status::OK);
      return reactor;
    });
  }

  grpc::ServerWriteReactor<Answer>* ServerStream(grpc::CallbackServerContext* call, const Ask* ask) override {
    return guard_.CheckedReactor<grpc::ServerWriteReactor<Answer>>(call, [&](const Context& ctx) {
      ++runs_->server_stream;
      // All answers are built up front and moved into the reactor, which outlives this lambda and
      // so keeps no reference to ctx or ask.
      std::vector<Answer> answers;
      for (int i = 0; i < ask->count(); ++i) {
        answers.push_back(AnswerTo(ctx, *ask, i + 1));
      }
      return new Writer(std::move(answers));
    });
  }

  grpc::ServerReadReactor<Ask>* ClientStream(grpc::CallbackServerContext* call, Answer* answer) override {
    return guard_.CheckedReactor<grpc::ServerReadReactor<Ask>>(call, [&](const Context& ctx) {
      ++runs_->client_stream;
      return new Reader(ctx, answer);
    });
  }

  grpc::ServerBidiReactor<Ask, Answer>* Bidi(grpc::CallbackServerContext* call) override {
    return guard_.CheckedReactor<grpc::ServerBidiReactor<Ask, Answer>>(call, [&](const Context& ctx) {
      ++runs_->bidi;
      return new Echo(ctx);
    });
  }

 private:
  class Writer : public grpc::ServerWriteReactor<Answer> {
   public:
    explicit Writer(std::vector<Answer> answers) : answers_(std::move(answers)) { Next(); }
    void OnWriteDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::CANCELLED, "the stream ended"));
        return;
      }
      Next();
    }
    void OnDone() override { delete this; }

   private:
    void Next() {
      // With two answers, the constructor starts the first write, OnWriteDone starts the second,
      // and the next OnWriteDone finds next_ equal to the size 2 and finishes. An empty list
      // finishes at once.
      if (next_ == answers_.size()) {
        Finish(grpc::Status::OK);
        return;
      }
      // gRPC reads the message until OnWriteDone, so answers_ must not change while a write is
      // pending.
      StartWrite(&answers_[next_++]);
    }
    std::vector<Answer> answers_;
    std::size_t next_ = 0;
  };

  class Reader : public grpc::ServerReadReactor<Ask> {
   public:
    // The context is kept by value because the callbacks run after the handler has returned.
    Reader(Context ctx, Answer* answer) : ctx_(std::move(ctx)), answer_(answer) { StartRead(&ask_); }
    void OnReadDone(bool ok) override {
      if (ok) {
        ++received_;
        // Copied before the next StartRead, which reuses ask_ as its buffer.
        last_ = ask_;
        StartRead(&ask_);
        return;
      }
      *answer_ = AnswerTo(ctx_, last_, received_);
      // The answer must be filled before Finish, which sends it along with the status.
      Finish(grpc::Status::OK);
    }
    void OnDone() override { delete this; }

   private:
    const Context ctx_;
    Answer* const answer_;
    Ask ask_;
    Ask last_;
    int received_ = 0;
  };

  class Echo : public grpc::ServerBidiReactor<Ask, Answer> {
   public:
    explicit Echo(Context ctx) : ctx_(std::move(ctx)) { StartRead(&ask_); }
    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status::OK);
        return;
      }
      // The answer is a member, not a local, as it has to survive until OnWriteDone. The next read
      // starts only there, so ask_ and out_ serve one exchange at a time.
      out_ = AnswerTo(ctx_, ask_, ++received_);
      StartWrite(&out_);
    }
    void OnWriteDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::CANCELLED, "the stream ended"));
        return;
      }
      StartRead(&ask_);
    }
    void OnDone() override { delete this; }

   private:
    const Context ctx_;
    Ask ask_;
    Answer out_;
    int received_ = 0;
  };

  const tarvo::gateway::Guard& guard_;
  const std::shared_ptr<CounterRuns> runs_;
};

}  // namespace

CounterMember::CounterMember(tarvo::gateway::FrameOptions options, bool callback_api)
    : Frame({.kind = "counter-gateway", .words = "counter gateway"}, options), callback_api_(callback_api) {}

// Stops a running member here, while runs_ and the base are still intact; the resulting status is
// dropped.
CounterMember::~CounterMember() {
  if (State() == types::v1::ComponentStarting || State() == types::v1::ComponentStarted) {
    (void)Stop();
  }
}

// Either service is registered under the same name and given the same runs_, so runs() reads the
// same counters whichever API serves, and they carry on if the pieces are built again.
Status CounterMember::BuildPieces(const Context& /*ctx*/, tarvo::gateway::Services& services) {
  if (callback_api_) {
    services.Register(kCounterService, std::make_shared<CallbackCounterService>(guard(), runs_));
  } else {
    services.Register(kCounterService, std::make_shared<CounterService>(guard(), runs_));
  }
  return Ok();
}

}  // namespace tarvo::testing::gateway
