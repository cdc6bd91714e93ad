// The least an agent can cost at idle: a bare gRPC client that holds the
// same long-lived streams open to the same server and reads what the server
// sends down them (heartbeats, keep-alives), doing nothing else. The idle
// benchmark (idle_bench.py) runs it beside the agent and compares the two.
//
//   tarvo_idle_client ADDRESS METHOD...
//
// Each METHOD is a full method path ("/edmund.v2.ConfigReceiver/RegisterReceiver")
// opened as one bidirectional stream on one channel, without sending a
// message: the server's handler keeps it open until the client goes. A
// stream the server ends is opened again after 1 s, as a client with a
// back-off would. Runs until a signal ends it: it holds nothing that needs
// closing.
#include <grpcpp/alarm.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

namespace {

struct Stream {
  enum class Step { kStart, kRead, kFinish, kRetry };

  std::string method;
  std::unique_ptr<grpc::ClientContext> context;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call;
  grpc::ByteBuffer message;
  grpc::Status status;
  Step step = Step::kStart;
  std::unique_ptr<grpc::Alarm> alarm;
};

void Open(grpc::GenericStub& stub, grpc::CompletionQueue& cq, Stream& s) {
  s.context = std::make_unique<grpc::ClientContext>();
  s.call = stub.PrepareCall(s.context.get(), s.method, &cq);
  s.step = Stream::Step::kStart;
  s.call->StartCall(&s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(stderr, "usage: {} ADDRESS METHOD...\n", argv[0]);
    return 2;
  }
  auto channel = grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue cq;
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 2; i < argc; ++i) {
    auto s = std::make_unique<Stream>();
    s->method = argv[i];
    Open(stub, cq, *s);
    streams.push_back(std::move(s));
  }

  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
    auto& s = *static_cast<Stream*>(tag);
    switch (s.step) {
      case Stream::Step::kStart:
      case Stream::Step::kRead:
        if (ok) {
          s.step = Stream::Step::kRead;
          s.call->Read(&s.message, &s);
        } else {
          s.step = Stream::Step::kFinish;
          s.call->Finish(&s.status, &s);
        }
        break;
      case Stream::Step::kFinish:
        fmt::print(stderr, "idle client: {} ended ({}: {}); opening it again in 1 s\n", s.method,
                   static_cast<int>(s.status.error_code()), s.status.error_message());
        s.step = Stream::Step::kRetry;
        s.alarm = std::make_unique<grpc::Alarm>();
        s.alarm->Set(&cq, std::chrono::system_clock::now() + std::chrono::seconds(1), &s);
        break;
      case Stream::Step::kRetry:
        if (ok) {
          Open(stub, cq, s);
        }
        break;
    }
  }
  return 0;
}
