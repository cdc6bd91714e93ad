// Connection makers for the agent's cloud gRPC links.
//
// A link dials in plain text only when its address is a literal private IP
// address with a port (utility::IsPrivateIP); every other address is reached
// over TLS with the system's trust store, the server name taken from the
// address. Links dialled here send keepalive pings after 5 s without
// activity, give a ping 5 s to be answered, and ping also while no call is
// active; after a lost connection they try again at least every
// kReconnectCeiling (SetReconnectBackoff).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corelib/core/error.h"

namespace grpc {
class Channel;
class ChannelArguments;
namespace experimental {
class ClientInterceptorFactoryInterface;
}  // namespace experimental
}  // namespace grpc

namespace tarvo::clientkit::common {

// One dial option: a change to the channel's arguments. Options are applied
// in order, after the dialer's own, so a later one can replace an earlier
// value.
using DialOption = std::function<void(grpc::ChannelArguments&)>;

// Interceptors for the calls of a channel (a statistics handler's, for one).
using InterceptorFactories = std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>;

// The dial option that puts interceptors on the dialled channel: make is
// called at every dial for a fresh set, appended after those of earlier
// options of this kind. It changes no channel argument.
DialOption WithInterceptors(std::function<InterceptorFactories()> make);

inline constexpr std::chrono::milliseconds kKeepaliveTime{5000};
inline constexpr std::chrono::milliseconds kKeepaliveTimeout{5000};

// The agent's own retry ceiling: no platform link waits longer than this
// between two connection attempts, however long the outage was. gRPC's own
// reconnect back-off otherwise grows to two minutes beneath the agent's
// retries, so a link came back long after the platform did.
inline constexpr std::chrono::milliseconds kReconnectCeiling{10000};
// gRPC spreads each reconnect wait by up to 20 % either way: the largest
// wait it is given is the ceiling less that share.
inline constexpr std::chrono::milliseconds kMaxReconnectBackoff{kReconnectCeiling * 5 / 6};
inline constexpr std::chrono::milliseconds kInitialReconnectBackoff{1000};
// The time one connection attempt (TCP, TLS, HTTP/2 handshake) may take
// before it counts as failed; the ceiling too, so that an attempt into a
// link that swallows packets also ends within it.
inline constexpr std::chrono::milliseconds kMinConnectTimeout{kReconnectCeiling};

// Sets the reconnect back-off of a platform link (initial 1 s, growing to
// kMaxReconnectBackoff, each attempt given kMinConnectTimeout), each value
// only when the arguments do not hold it yet: call it after the options that
// may choose their own. Every channel towards the platform gets it, through
// GrpcDialer or directly where a channel is made by hand.
void SetReconnectBackoff(grpc::ChannelArguments& args);

// Makes a gRPC connection.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // A channel towards the dialer's address. It does not wait for the
  // connection: only an unusable address or option is an error here, and a
  // failure to connect shows later in the calls.
  virtual Result<std::shared_ptr<grpc::Channel>> Dial() = 0;
};

enum class Transport { kPlainText, kTLS };

class GrpcDialer final : public Dialer {
 public:
  GrpcDialer(std::string address, Transport transport, std::vector<DialOption> options);

  Result<std::shared_ptr<grpc::Channel>> Dial() override;

  const std::string& address() const { return address_; }
  Transport transport() const { return transport_; }
  // The channel arguments of a dial: keepalive, the options in order, then
  // the reconnect back-off where the options chose none.
  void ApplyOptions(grpc::ChannelArguments& args) const;

 private:
  std::string address_;
  Transport transport_;
  std::vector<DialOption> options_;
};

// The dialer of links that carry a token: plain text towards a private IP
// address, TLS otherwise. An empty address is the default endpoint.
std::shared_ptr<GrpcDialer> NewSecureDialer(std::string address, std::vector<DialOption> options = {});
// The dialer of links without a token: always plain text. An empty address is
// the default endpoint.
std::shared_ptr<GrpcDialer> NewInsecureDialer(std::string address, std::vector<DialOption> options = {});

}  // namespace tarvo::clientkit::common
