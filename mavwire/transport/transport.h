// MAVLink links: the endpoints a node reaches autopilots, ground stations and
// other MAVLink peers through.
//
// An endpoint configuration says where to connect or to listen; its init()
// gives either a single byte stream (serial port, TCP or UDP client, UDP
// broadcast, a stream of the caller's) or an accepter, which hands out one
// byte stream per accepted TCP connection or per remote UDP peer. Every
// network endpoint works over IPv4 only.
//
// Every stream of a client or a server is a timed connection: each read may
// wait at most the read time-out (60 s) and each write the write time-out
// (10 s), so a silent or stuck peer ends its own stream and nothing else.
//
// Threads: a client runs one task for its life (dial, read, hand-off,
// redial); a UDP server one reader task (udp_listener.h); a server's Accept
// runs on its caller's task; serial, custom, null and broadcast endpoints
// have none of their own.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib/core/channel.h"
#include "corelib/core/error.h"
#include "corelib/devio/devio.h"
#include "corelib/devio/net.h"
#include "corelib/devio/stream.h"

namespace tarvo::mavwire::transport {

// Every read or accept that ends because its endpoint (or connection) was
// closed answers this kind.
extern const ErrorKind errorTerminated;  // "terminated"

// A serial endpoint's address: a device, a colon and a decimal baud rate. The
// device is everything before the last colon.
inline constexpr std::string_view kSerialAddressPattern = "^(.+?):([0-9]+)$";

// A byte stream: read, write, close.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Fills buffer with what there is; 0 bytes without an error is an empty read.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
  virtual Result<std::size_t> Write(std::span<const std::uint8_t> data) = 0;
  virtual Status Close() = 0;
  // Told by the stream's reader once a valid frame came over it. A TCP or
  // UDP server that is full keeps the peers that sent one over those that
  // sent none; every other stream ignores it.
  virtual void NoteValidFrame() {}
};

// A network connection: a byte stream with deadlines (on real time) and the
// peer's "ip:port".
class Conn : public ByteStream {
 public:
  virtual Status SetReadDeadline(devio::Deadline deadline) = 0;
  virtual Status SetWriteDeadline(devio::Deadline deadline) = 0;
  virtual std::string RemoteAddr() const = 0;
};

// A devio stream (TCP connection or connected UDP socket) as a Conn.
std::unique_ptr<Conn> StreamConn(std::unique_ptr<devio::Stream> stream);

// The bounds of a timed connection.
struct TimedConnOptions {
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(10);
};

// One network connection whose every read and write is bounded in time: the
// read deadline is set to now plus the read time-out before each read, the
// write deadline to now plus the write time-out before each write; a failure
// to set one is returned with nothing read or written.
class netTimedConn final : public Conn {
 public:
  netTimedConn(std::unique_ptr<Conn> conn, TimedConnOptions options = {});

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override;
  Status Close() override;
  void NoteValidFrame() override { conn_->NoteValidFrame(); }
  Status SetReadDeadline(devio::Deadline deadline) override { return conn_->SetReadDeadline(deadline); }
  Status SetWriteDeadline(devio::Deadline deadline) override { return conn_->SetWriteDeadline(deadline); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  std::unique_ptr<Conn> conn_;
  TimedConnOptions options_;
};

class Endpoint;

// What init gives: an endpoint, or why none could be made (nothing is left
// open then).
class EndpointConf {
 public:
  virtual ~EndpointConf() = default;
  virtual Result<std::unique_ptr<Endpoint>> init() const = 0;
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // The configuration it was made from.
  virtual const EndpointConf& Conf() const = 0;
};

// An endpoint that is one byte stream, named by its label. Close of any
// endpoint may be called again; the second call does nothing.
class endpointChannelSingle : public Endpoint, public ByteStream {
 public:
  virtual std::string Label() const = 0;
};

// One stream that an accepter handed out, with its label.
struct AcceptedStream {
  std::string label;
  std::unique_ptr<ByteStream> stream;
};

// An endpoint that hands out one byte stream per accepted connection or UDP
// peer. Accept waits for the next; once the accepter fails or is closed it
// answers errorTerminated, the failure only after Close.
class endpointChannelAccepter : public Endpoint {
 public:
  virtual Result<AcceptedStream> Accept() = 0;
  virtual Status Close() = 0;
  // Tells the accepter what makes a peer worth a stream: bytes that pass
  // holds_frame (a valid frame). A UDP server then hands out a new sender
  // only once what it sent does (udp_listener.h), so a sender of junk costs
  // no stream; a TCP server hands out every connection, whose bytes come
  // only over its stream, and ignores it.
  virtual void AdmitOnly(std::function<bool(std::span<const std::uint8_t>)> /*holds_frame*/) {}
};

// A stream that carries nothing: Read gives 0 bytes at once, Write takes
// nothing, Close closes its queue.
class NullEndpoint final : public ByteStream {
 public:
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override;
  Status Close() override;

 private:
  core::Channel<std::vector<std::uint8_t>> readChan;
};

// A serial port: "DEVICE:BAUD", opened at 8 data bits, no parity, 1 stop bit
// and no flow control. Label "serial".
struct EndpointSerial final : EndpointConf {
  std::string Address;
  Result<std::unique_ptr<Endpoint>> init() const override;
};

// How a client dials: the dial's time-out, the pause after a failed dial,
// and the bounds of each connection.
struct ClientOptions {
  std::chrono::milliseconds dial_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration redial_wait = std::chrono::seconds(2);
  TimedConnOptions timed;
};

// A TCP client to "host:port" that redials whenever its connection is lost
// (at once) or a dial fails (after the pause). Label "tcp:" + Address.
struct EndpointTcpClient final : EndpointConf {
  std::string Address;
  ClientOptions Options;
  Result<std::unique_ptr<Endpoint>> init() const override;
};

// The same over a connected UDP socket. Label "udp:" + Address.
struct EndpointUdpClient final : EndpointConf {
  std::string Address;
  ClientOptions Options;
  Result<std::unique_ptr<Endpoint>> init() const override;
};

// How a server bounds its streams: each one's time-outs, and how many may be
// open at once. A new TCP connection or UDP peer beyond that takes the place
// of a peer that never sent a valid frame, or else of the one idle longest
// (places.h); a connection that finds no room is closed at once.
struct ServerOptions {
  TimedConnOptions timed;
  std::size_t max_streams = 64;
};

// A TCP server on "host:port": one stream per accepted connection, labelled
// "tcp:" + the peer's "ip:port".
struct EndpointTcpServer final : EndpointConf {
  std::string Address;
  ServerOptions Options;
  Result<std::unique_ptr<Endpoint>> init() const override;
};

// A UDP server on "host:port": one stream per remote peer, labelled "udp:" +
// the peer's "ip:port".
struct EndpointUdpServer final : EndpointConf {
  std::string Address;
  ServerOptions Options;
  Result<std::unique_ptr<Endpoint>> init() const override;
};

// A UDP socket that sends every write to BroadcastAddress ("ip:port", IPv4)
// and reads from any sender. Without a LocalAddress it binds the address of
// the first local IPv4 network whose broadcast address that is, at the same
// port. Label "udp:" + BroadcastAddress.
struct EndpointUdpBroadcast final : EndpointConf {
  std::string BroadcastAddress;
  std::string LocalAddress;
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(10);
  Result<std::unique_ptr<Endpoint>> init() const override;
};

// A stream of the caller's. Label "custom".
struct EndpointCustom final : EndpointConf {
  std::shared_ptr<ByteStream> ReadWriteCloser;
  Result<std::unique_ptr<Endpoint>> init() const override;
};

// "host:port" split as a dial or listener takes it (an IPv6 host in
// brackets); nothing when it does not split.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// The local IPv4 address (dotted) whose network has broadcast (4 bytes) as
// its broadcast address, address OR NOT mask, walking the interfaces and
// their addresses in the order given; the first match wins. Addresses that
// are not IPv4 or have no 4-byte mask are skipped.
std::optional<std::string> ipByBroadcastIp(const std::vector<devio::Interface>& interfaces,
                                           const std::array<std::uint8_t, 4>& broadcast);

}  // namespace tarvo::mavwire::transport
