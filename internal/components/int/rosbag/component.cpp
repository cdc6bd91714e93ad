/*
 * Replays a bag by reading it again and again through one file descriptor, on the thread that
 * calls Run. The first message of a topic builds its transcoder, creates its sink and advertises
 * it; from then on each message waits for its due time, is turned into JSON and goes to the sink.
 * Subscriptions come in from the other side: an activation puts its callback into the sink, whose
 * lock is where the two meet. Run clears the sinks and transcoders before the first pass, and
 * passes then share them.
 */
#include "internal/components/int/rosbag/component.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/clock.h"
#include "internal/components/int/rosbag/definition.h"
#include "internal/recording/bag.h"

namespace tarvo::kinds::rosbag {

// Callback and context are replaced under one lock, so Current cannot pair one activation's
// callback with another's context.
void TopicSink::SetEmit(const Context& ctx, types::TelemetryEmitCallback emit) {
  if (ctx.done()) {
    return;
  }
  const core::MutexLock lock(mu_);
  emit_ = std::move(emit);
  ctx_ = ctx;
}

// Returns a copy, or null once the latest activation has ended. An earlier one that is still live
// does not take over, because SetEmit has overwritten it.
types::TelemetryEmitCallback TopicSink::Current() {
  const core::MutexLock lock(mu_);
  if (!emit_ || ctx_.done()) {
    return nullptr;
  }
  return emit_;
}

bool TopicSink::Deliver(types::TelemetryMessagePtr message) {
  types::TelemetryEmitCallback emit = Current();
  if (!emit) {
    return false;
  }
  // The activation may end between Current and this call, so a callback can still get one message
  // after its context is done. The emission result is not looked at: true means handed over, not
  // accepted.
  emit(std::move(message));
  return true;
}

Status Rosbag::Run(const Context& ctx) {
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  suppression_ = types::NewSuppression();
  // Cleared together with the sinks: ReadOnePass builds a transcoder only for a topic without a
  // sink, so a sink kept from an earlier run would leave its topic without one.
  transcoders_.clear();
  {
    const core::MutexLock lock(sinks_mu_);
    sinks_.clear();
  }
  // Opened once for all passes, so a file renamed over the path is not seen until the next Run.
  // Failing here ends Run with an error, unlike a bag that opens but cannot be read.
  const int fd = ::open(settings_.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(Error("unable to open ROSBAG file", Error(std::strerror(errno))));
  }
  while (!ctx.done()) {
    Result<int> delivered = ReadOnePass(ctx, fd);
    if (!delivered) {
      break;  // logged by the pass; the replay stops for good
    }
    if (*delivered == 0) {
      ctx.wait_for(kEmptyPassPause);
    }
  }
  ctx.wait();
  ::close(fd);
  return Ok();
}

std::string Rosbag::Schema(const std::string& topic) {
  const std::string instance = Root();
  return recording::ReplaySchema(instance.empty() ? kKind : instance, topic);
}

std::shared_ptr<TopicSink> Rosbag::SinkOf(const std::string& topic) {
  const core::MutexLock lock(sinks_mu_);
  auto found = sinks_.find(topic);
  return found == sinks_.end() ? nullptr : found->second;
}

std::shared_ptr<TopicSink> Rosbag::EnsureAdvertised(const Context& ctx, const std::string& topic) {
  if (auto found = SinkOf(topic)) {
    return found;
  }
  auto sink = std::make_shared<TopicSink>();
  {
    const core::MutexLock lock(sinks_mu_);
    // Stored before Advertise, so SinkOf finds the sink as soon as a subscriber can see the topic.
    sinks_.emplace(topic, sink);
  }
  Advertise(
      ctx, topic,
      [sink](const Context& sub_ctx, const types::TarvoURI&, types::TelemetryEmitCallback emit) {
        sink->SetEmit(sub_ctx, std::move(emit));
        // Keeps the activation's callback from returning while the subscription lives; the
        // messages themselves come from the replay thread.
        sub_ctx.wait();
      },
      {[schema = Schema(topic)](types::TelemetryEndpointConfig& config) { config.ApplyJSONSchema(schema); }});
  return sink;
}

Result<int> Rosbag::ReadOnePass(const Context& ctx, int fd) {
  Result<recording::BagReader> reader = recording::BagReader::Open(fd);
  if (!reader) {
    log_.error("failed to create reader from ROSBAG file", {{"path", settings_.path}, {"error", reader.error()}});
    return Fail(std::move(reader.error()));
  }
  Result<recording::BagIterator> it = reader->Messages();
  if (!it) {
    log_.error("failed to create iterator from ROSBAG file", {{"path", settings_.path}, {"error", it.error()}});
    return Fail(std::move(it.error()));
  }
  // The pace of the pass: the steady moment its first message was handled
  // and that message's log time.
  std::optional<Context::Clock::time_point> wall_ref;
  std::uint64_t log_ref = 0;
  int delivered = 0;
  while (it->More() && !ctx.done()) {
    Result<recording::BagMessage> m = it->Next();
    if (!m) {
      // The normal end of a pass, which still returns its count. Any other error stops the replay,
      // even after deliveries.
      if (m.error().is(recording::ErrEndOfBag)) {
        break;
      }
      log_.error("failed to fetch message from ROSBAG file", {{"path", settings_.path}, {"error", m.error()}});
      return Fail(std::move(m.error()));
    }
    const recording::BagConnection& connection = *m->connection;
    if (log_.enabled(logging::Severity::kTrace)) {
      log_.trace("handling ROSBAG message",
                 {{"connection", fmt::format("{} {} {} {}", connection.id, connection.topic, connection.type,
                                             connection.md5sum)}});
    }
    const std::string topic = recording::ReplayTopic(connection.topic);
    std::shared_ptr<TopicSink> sink = SinkOf(topic);
    if (sink == nullptr) {
      // "std_msgs/String" gives "std_msgs"; a type without a "/" is taken whole.
      const std::string package = connection.type.substr(0, connection.type.find('/'));
      auto built = recording::Ros1Transcoder::Build(package, connection.message_definition);
      if (!built) {
        if (suppression_->Do(topic)) {
          log_.error("failed to build JSON transcoder for ROSBAG connection",
                     {{"topic", topic},
                      {"type", connection.type},
                      {"definition", connection.message_definition},
                      {"error", built.error()}});
        }
        // The topic stays unadvertised, and its next message tries the build again. Such a message
        // is neither waited for nor used as the start of the pace.
        continue;
      }
      transcoders_[connection.md5sum] = std::move(*built);
      log_.debug("advertise new ROSBAG topic", {{"topic", topic}});
      // Happens before the wait below, so a topic is advertised when its first message is read,
      // not when that message is due.
      sink = EnsureAdvertised(ctx, topic);
    }
    // The wait comes before the subscriber check: a pass takes the bag's
    // recorded time whether or not anybody listens. The difference is
    // signed, so a message logged before the pass's first is due at once.
    const auto now = Context::Clock::now();
    if (!wall_ref) {
      wall_ref = now;
      log_ref = m->log_time;
    }
    // Compared before subtracting, since both times are unsigned: 4 s against a reference of 5 s
    // would wrap to a huge wait, and gives -1 instead.
    const std::int64_t offset =
        m->log_time >= log_ref ? static_cast<std::int64_t>(std::min<std::uint64_t>(m->log_time - log_ref, INT64_MAX))
                               : -1;
    if (offset > 0) {
      // Measured from the pass's start, not from the previous message, so handling time does not
      // add up: a message due at 10 s and reached at 1.2 s waits 8.8 s.
      const auto target = *wall_ref + std::chrono::nanoseconds(offset);
      if (target > now && !ctx.wait_for(target - now)) {
        continue;
      }
    }
    // Spares the transcoding when nobody listens.
    if (ctx.done() || !sink->Current()) {
      continue;
    }
    auto transcoder = transcoders_.find(connection.md5sum);
    if (transcoder == transcoders_.end()) {
      if (suppression_->Do(topic)) {
        log_.error("no transcoder for ROSBAG message", {{"topic", topic}});
      }
      continue;
    }
    std::string json;
    if (Status s = transcoder->second->Transcode(m->data, json); !s) {
      if (suppression_->Do(topic)) {
        log_.error("failed to transcode ROSBAG message", {{"topic", topic}, {"error", s.error()}});
      }
      continue;
    }
    suppression_->Reset(topic);
    // Deliver looks for the callback again, as the activation may have ended during transcoding;
    // only messages handed over are counted.
    if (sink->Deliver(types::NewTelemetryMessage(types::NewEncodedPayload(std::move(json), types::JSONPayloadCodec)))) {
      ++delivered;
    }
  }
  return delivered;
}

}  // namespace tarvo::kinds::rosbag
