#include "clientkit/common/dialer.h"

#include <cstring>
#include <exception>
#include <utility>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_interceptor.h>

#include "clientkit/common/client.h"
#include "corelib/utility/utility.h"

namespace tarvo::clientkit::common {

namespace {

// The callable of a WithInterceptors option, recognised by its type when a
// channel is made.
struct InterceptorOption {
  std::function<InterceptorFactories()> make;
  void operator()(grpc::ChannelArguments& /*args*/) const {}
};

}  // namespace

DialOption WithInterceptors(std::function<InterceptorFactories()> make) { return InterceptorOption{std::move(make)}; }

GrpcDialer::GrpcDialer(std::string address, Transport transport, std::vector<DialOption> options)
    : address_(std::move(address)), transport_(transport), options_(std::move(options)) {}

namespace {

// Sets key unless the arguments hold it already. ChannelArguments appends
// every setting, and gRPC does not read a repeated key the same way
// everywhere, so a key is given once.
void SetIntUnlessSet(grpc::ChannelArguments& args, const char* key, int value) {
  const grpc_channel_args c = args.c_channel_args();
  for (std::size_t i = 0; i < c.num_args; ++i) {
    if (std::strcmp(c.args[i].key, key) == 0) {
      return;
    }
  }
  args.SetInt(key, value);
}

}  // namespace

void SetReconnectBackoff(grpc::ChannelArguments& args) {
  SetIntUnlessSet(args, GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, static_cast<int>(kInitialReconnectBackoff.count()));
  SetIntUnlessSet(args, GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, static_cast<int>(kMaxReconnectBackoff.count()));
  SetIntUnlessSet(args, GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(kMinConnectTimeout.count()));
}

void GrpcDialer::ApplyOptions(grpc::ChannelArguments& args) const {
  // The options first, then the defaults for what they left unset: gRPC reads
  // the first of a repeated key, so a default set before an option would win
  // over it.
  for (const auto& option : options_) {
    if (option) {
      option(args);
    }
  }
  SetIntUnlessSet(args, GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(kKeepaliveTime.count()));
  SetIntUnlessSet(args, GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(kKeepaliveTimeout.count()));
  SetIntUnlessSet(args, GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Keep pinging an idle link: by default gRPC stops after two pings without
  // data, and a dead connection under a quiet stream would go unnoticed.
  SetIntUnlessSet(args, GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  SetReconnectBackoff(args);
}

Result<std::shared_ptr<grpc::Channel>> GrpcDialer::Dial() {
  grpc::ChannelArguments args;
  try {
    ApplyOptions(args);
  } catch (const std::exception& e) {
    return Fail("failed to dial {}: invalid dial option: {}", address_, e.what());
  }
  std::shared_ptr<grpc::ChannelCredentials> creds = transport_ == Transport::kTLS
                                                        ? grpc::SslCredentials(grpc::SslCredentialsOptions{})
                                                        : grpc::InsecureChannelCredentials();
  if (!creds) {
    return Fail("failed to dial {}: no transport credentials", address_);
  }
  InterceptorFactories interceptors;
  for (const auto& option : options_) {
    if (const auto* with = option.target<InterceptorOption>(); with != nullptr && with->make) {
      for (auto& factory : with->make()) {
        interceptors.push_back(std::move(factory));
      }
    }
  }
  auto channel = interceptors.empty() ? grpc::CreateCustomChannel(address_, creds, args)
                                      : grpc::experimental::CreateCustomChannelWithInterceptors(
                                            address_, creds, args, std::move(interceptors));
  // gRPC gives a channel that fails every call for a target it cannot use;
  // a fresh channel is otherwise idle until its first call.
  if (!channel || channel->GetState(/*try_to_connect=*/false) == GRPC_CHANNEL_TRANSIENT_FAILURE) {
    return Fail("failed to dial {}: the address is not usable", address_);
  }
  return channel;
}

namespace {
std::string OrDefault(std::string address) { return address.empty() ? DefaultEndpoint() : address; }
}  // namespace

std::shared_ptr<GrpcDialer> NewSecureDialer(std::string address, std::vector<DialOption> options) {
  address = OrDefault(std::move(address));
  const Transport transport = utility::IsPrivateIP(address) ? Transport::kPlainText : Transport::kTLS;
  return std::make_shared<GrpcDialer>(std::move(address), transport, std::move(options));
}

std::shared_ptr<GrpcDialer> NewInsecureDialer(std::string address, std::vector<DialOption> options) {
  return std::make_shared<GrpcDialer>(OrDefault(std::move(address)), Transport::kPlainText, std::move(options));
}

}  // namespace tarvo::clientkit::common
