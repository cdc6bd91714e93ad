// The MAVLink node: channels over every endpoint, their frame readers and
// writers, the loop that keeps the set of open channels, the periodic
// heartbeat and the data-stream requests to ArduPilot autopilots.
//
//   node::NodeConf conf;
//   conf.Endpoints.push_back(std::make_shared<transport::EndpointUdpServer>(...));
//   conf.D = dialect;
//   conf.OutVersion = Version::V2;
//   conf.OutSystemId = 255;
//   auto n = node::NewNode(std::move(conf));
//   while (auto ev = (*n)->Events().receive()) { ... }   // until Close
//   (*n)->Close();
//
// Every hand-over is a rendezvous: an event returns to its channel's reader
// only once the user took it, and a write returns once the node's loop took
// it; the loop in turn waits for the target channel's writer. So a slow user
// or a slow link holds back what waits for it, and nothing queues without
// bound. The user must keep reading Events until Close.
//
// Threads: the loop (one task); per open channel a reader task blocked on its
// stream and a writer task waiting on its queue; one task per accepter. A
// UDP server's sender becomes a channel only once what it sent holds a
// frame the channel would read, so junk from any number of ports starts no
// thread. The heartbeat and the clean-up of the stream requests are timers
// on the process's scheduler, not tasks; the stream requests themselves are
// written from the reader task of the channel that received the autopilot's
// heartbeat.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corelib/core/channel.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "mavwire/dialect.h"
#include "mavwire/frame.h"
#include "mavwire/message.h"
#include "mavwire/parser.h"
#include "mavwire/transport/transport.h"

namespace tarvo::mavwire {

namespace node {
class Node;
struct NodeConf;
Result<std::unique_ptr<Node>> NewNode(NodeConf conf);
struct Unit {};
// A message to frame with the node's header, or a received frame to write
// again as it stands.
using What = std::variant<std::shared_ptr<Message>, std::shared_ptr<const Frame>>;
}  // namespace node

// One byte stream of an endpoint with its frame reader and writer. Every
// event that names a channel keeps it alive for as long as the event (or,
// for EventFrame, its frame) is held, so the user may use the pointer while
// it handles the event. Its endpoint lives until the node goes.
class Channel {
 public:
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The endpoint it belongs to.
  const transport::Endpoint& Endpoint() const { return endpoint_; }
  // "serial", "custom", or "tcp"/"udp", a colon and an address.
  const std::string& String() const { return label_; }

 private:
  friend class node::Node;
  friend Result<std::unique_ptr<node::Node>> node::NewNode(node::NodeConf conf);
  Channel(const transport::Endpoint& endpoint, std::string label, transport::ByteStream* rwc,
          std::unique_ptr<transport::ByteStream> owned);

  // The frame reader's source: the stream, with 100 empty reads in a row
  // counted as a failure of the stream.
  class StreamReader final : public Reader {
   public:
    explicit StreamReader(transport::ByteStream* s) : s_(s) {}
    Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;

   private:
    transport::ByteStream* s_;
  };
  class StreamWriter final : public Writer {
   public:
    explicit StreamWriter(transport::ByteStream* s) : s_(s) {}
    Status Write(std::span<const std::uint8_t> bytes) override;

   private:
    transport::ByteStream* s_;
  };

  const transport::Endpoint& endpoint_;
  const std::string label_;
  std::unique_ptr<transport::ByteStream> owned_;  // an accepted stream; null over a single-stream endpoint
  transport::ByteStream* const rwc_;
  StreamReader reader_;
  StreamWriter writer_;
  std::unique_ptr<Parser> parser_;
  core::Channel<node::What> writeChan_{0};
  core::Channel<node::Unit> allWritten_{0};
  std::atomic<bool> streamClosed_{false};

  void closeStream();
};

namespace node {

// The configuration; NewNode applies the defaults and checks.
struct NodeConf {
  std::vector<std::shared_ptr<const transport::EndpointConf>> Endpoints;
  // Decodes and encodes messages; the heartbeat and the stream requests need
  // it. May be null.
  std::shared_ptr<const Dialect> D;
  std::optional<Key> InKey;
  Version OutVersion = Version::kNotGiven;
  std::uint8_t OutSystemId = 0;
  std::uint8_t OutComponentId = 0;  // 0 becomes 1
  std::optional<Key> OutKey;        // only with OutVersion V2
  bool HeartbeatDisable = false;
  std::chrono::nanoseconds HeartbeatPeriod{0};  // 0 becomes 5 s
  std::int64_t HeartbeatSystemType = 0;         // 0 becomes 6 (a ground station)
  std::int64_t HeartbeatAutopilotType = 0;      // 0: generic
  bool StreamRequestEnable = false;
  std::uint32_t StreamRequestFrequency = 0;  // Hz; 0 becomes 4
};

inline constexpr std::chrono::seconds kDefaultHeartbeatPeriod{5};
inline constexpr std::int64_t kDefaultHeartbeatSystemType = 6;
inline constexpr std::uint32_t kDefaultStreamRequestFrequency = 4;
// Requests go to one autopilot on one channel at most this often.
inline constexpr std::chrono::seconds kStreamRequestPeriod{30};
// This many empty reads of a stream in a row end its channel.
inline constexpr int kMaxEmptyReads = 100;

// The user's events. hold keeps the channel alive with the event (an
// EventFrame's frame does the same).
struct EventChannelOpen {
  mavwire::Channel* Channel = nullptr;
  std::shared_ptr<const void> hold;
};
struct EventChannelClose {
  mavwire::Channel* Channel = nullptr;
  std::shared_ptr<const void> hold;
};
struct EventParseError {
  core::Error Error{""};
  mavwire::Channel* Channel = nullptr;
  std::shared_ptr<const void> hold;
};
struct EventStreamRequested {
  mavwire::Channel* Channel = nullptr;
  std::uint8_t SystemId = 0;
  std::uint8_t ComponentId = 0;
  std::shared_ptr<const void> hold;
};
using Event = std::variant<EventChannelOpen, EventChannelClose, mavwire::EventFrame, EventParseError,
                           EventStreamRequested>;

class nodeStreamRequest;

class Node {
  struct Token {};

 public:
  Node(Token, NodeConf conf);
  // Closes the node unless Close was called.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The events; the user must keep taking them. Ends (closed) after Close.
  core::Channel<Event>& Events() { return eventsOut_; }

  // Each returns once the node's loop took the request. A write to a channel
  // that is not open, and every failed write, is dropped. After Close they
  // do nothing.
  void WriteMessageTo(mavwire::Channel* ch, std::shared_ptr<Message> message);
  // Returns, once the loop has handed the message on, how many channels'
  // writers took it: 0 when no channel is open (or after Close). A writer
  // that took it may still fail to write it (a client link that is down).
  std::size_t WriteMessageAll(std::shared_ptr<Message> message);
  void WriteMessageExcept(mavwire::Channel* except, std::shared_ptr<Message> message);
  void WriteFrameTo(mavwire::Channel* ch, std::shared_ptr<const Frame> frame);
  void WriteFrameAll(std::shared_ptr<const Frame> frame);
  void WriteFrameExcept(mavwire::Channel* except, std::shared_ptr<const Frame> frame);

  // Drops the events nobody takes any more, stops the loop, the heartbeat
  // and the stream requests, closes the accepters and every channel, waits
  // for every task and closes the queues. A second call does nothing.
  void Close();

  // The configuration with its defaults applied.
  const NodeConf& Conf() const { return conf_; }

 private:
  friend Result<std::unique_ptr<Node>> NewNode(NodeConf conf);
  friend class mavwire::Channel;
  friend class nodeStreamRequest;

  struct inChannelNew {
    std::shared_ptr<mavwire::Channel> ch;
  };
  struct inChannelClosed {
    mavwire::Channel* ch = nullptr;
  };
  struct inClose {};
  struct inWriteTo {
    mavwire::Channel* ch = nullptr;
    What what;
  };
  struct inWriteAll {
    What what;
    // When set, told how many channels took the write (capacity 1, so the
    // loop never waits on it).
    std::shared_ptr<core::Channel<std::size_t>> taken;
  };
  struct inWriteExcept {
    mavwire::Channel* except = nullptr;
    What what;
  };
  // A heartbeat fell due (see heartbeatDue_).
  struct inHeartbeat {};
  using inEvent = std::variant<inChannelNew, inChannelClosed, inClose, inWriteTo, inWriteAll, inWriteExcept,
                               inHeartbeat>;

  Result<std::shared_ptr<mavwire::Channel>> newChannel(const transport::Endpoint& endpoint, std::string label,
                                                       transport::ByteStream* rwc,
                                                       std::unique_ptr<transport::ByteStream> owned);
  void startChannel(const std::shared_ptr<mavwire::Channel>& ch);
  void readChannel(const std::shared_ptr<mavwire::Channel>& ch);
  void writeChannel(const std::shared_ptr<mavwire::Channel>& ch);
  void accept(transport::endpointChannelAccepter& accepter);
  void loop();
  void closeChannel(mavwire::Channel& ch);
  void emit(Event event) { (void)eventsOut_.send(std::move(event)); }
  void put(inEvent event) { (void)eventsIn_.send(std::move(event)); }
  void writeHeartbeat();
  // The heartbeat timer's callback: marks a heartbeat due and hands the loop
  // a wake-up when it waits; when it is busy, the loop finds the mark after
  // its current event, and a retry shortly after covers the moment between
  // its look at the mark and its next wait.
  void heartbeatTick();

  NodeConf conf_;
  core::Channel<Event> eventsOut_{0};
  core::Channel<inEvent> eventsIn_{0};
  // Every endpoint made, in order: single streams (which their channel
  // reads) and accepters.
  std::vector<std::unique_ptr<transport::Endpoint>> endpoints_;
  std::vector<transport::endpointChannelAccepter*> channelAccepters_;
  // The channels of single streams until the loop starts them.
  std::vector<std::shared_ptr<mavwire::Channel>> initial_;
  // Owned by the loop.
  std::map<mavwire::Channel*, std::shared_ptr<mavwire::Channel>> channels_;
  // Set by the heartbeat's timer, taken by the loop: a heartbeat waiting for
  // the loop is not doubled by the next tick, and the timer never waits.
  std::atomic<bool> heartbeatDue_{false};
  std::unique_ptr<Ticker> nodeHeartbeat_;
  Timer heartbeatRetry_;
  std::unique_ptr<nodeStreamRequest> nodeStreamRequest_;
  std::atomic<bool> closed_{false};
  bool running_ = false;  // set once NewNode has started the tasks
  // The tasks that drop what nobody takes once the node closes; outside the
  // pool, which Close waits for before it ends them.
  core::TaskGroup drains_;
  // Last: every task ends before the members above go.
  core::TaskGroup pool_;
};

// Checks and defaults the configuration, makes every endpoint (closing those
// made before one that fails, whose error is returned unchanged) and starts
// the node's tasks.
Result<std::unique_ptr<Node>> NewNode(NodeConf conf);

// The HEARTBEAT the node sends with the configuration; null when the node has
// no standard HEARTBEAT (message 0 with CRC_EXTRA 50).
std::shared_ptr<Message> newHeartbeat(const NodeConf& conf);

// Asks ArduPilot autopilots for their data streams when their HEARTBEAT
// arrives, at most once every 30 s per channel, system and component.
class nodeStreamRequest {
 public:
  // Null unless the configuration enables it and the dialect holds the
  // standard HEARTBEAT (0, CRC_EXTRA 50) and REQUEST_DATA_STREAM (66,
  // CRC_EXTRA 148).
  static std::unique_ptr<nodeStreamRequest> New(Node& n);
  explicit nodeStreamRequest(Node& n);

  // Called by a channel's reader with every frame, before the user sees it:
  // writes the requests to that channel and emits EventStreamRequested when
  // they are due.
  void onEventFrame(const EventFrame& ev, const std::shared_ptr<mavwire::Channel>& ch);
  // Forgets a channel that closed.
  void forget(mavwire::Channel* ch);

  // Starts the clean-up timer; stop ends it.
  void run();
  void stop();

 private:
  struct streamNode {
    mavwire::Channel* Channel = nullptr;
    std::uint8_t SystemId = 0;
    std::uint8_t ComponentId = 0;
    auto operator<=>(const streamNode&) const = default;
  };

  Node& n_;
  core::Mutex lastRequestsMutex_;
  std::map<streamNode, SteadyClock::time_point> lastRequests_ TARVO_GUARDED_BY(lastRequestsMutex_);
  std::unique_ptr<Ticker> cleanup_;
};

}  // namespace node
}  // namespace tarvo::mavwire
