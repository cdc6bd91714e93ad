/*
 * Replays the file by running ReadOnePass again and again over one descriptor that Run opens and
 * closes. A pass registers sources as topics appear, then converts and sends only what has
 * subscribers. Subscribe accepts only topics that a pass has registered, and its post into
 * subscribed_ ends the wait between passes.
 */
#include "internal/components/int/mcap/component.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/strings/strings.h"
#include "internal/components/int/mcap/definition.h"

namespace tarvo::kinds::mcap {

Status Mcap::Run(const Context& ctx) {
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  // A new suppression for each run lets failures be logged again after a restart, while the schema
  // caches carry over.
  suppression_ = types::NewSuppression();
  const int fd = ::open(settings_.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(Error("unable to open MCAP file", Error(std::strerror(errno))));
  }
  while (!ctx.done()) {
    if (!ReadOnePass(ctx, fd)) {
      break;  // logged by the pass; the replay stops for good
    }
    WaitForSubscriber(ctx);
  }
  ctx.wait();
  ::close(fd);
  // Also reached after a failed pass, so a damaged file doesn't make Run fail; only a file that
  // can't be opened does.
  return Ok();
}

void Mcap::WaitForSubscriber(const Context& ctx) {
  // A post made between the check and the wait stays in the inbox, so no
  // subscription is missed; an older post is dropped first.
  subscribed_.clear();
  // The topics are checked again after each wake, since the subscriber that posted may have left
  // by then.
  while (!ctx.done() && GetSubscribedTopics().empty()) {
    subscribed_.receive(ctx);
  }
}

std::string Mcap::Schema(const std::string& topic) {
  const std::string instance = Root();
  return recording::ReplaySchema(instance.empty() ? kKind : instance, topic);
}

Status Mcap::ReadOnePass(const Context& ctx, int fd) {
  Result<recording::McapReader> reader = recording::McapReader::Open(fd);
  if (!reader) {
    log_.error("failed to create reader from MCAP file", {{"path", settings_.path}, {"error", reader.error()}});
    return Fail(std::move(reader.error()));
  }
  recording::McapMessage m;
  Status result = Ok();
  while (!ctx.done()) {
    // Three outcomes: an error stops the replay, false is the end of the file, and true means m
    // holds the next message.
    Result<bool> more = reader->Next(m);
    if (!more) {
      log_.error("failed to fetch message from MCAP file", {{"path", settings_.path}, {"error", more.error()}});
      result = Fail(std::move(more.error()));
      break;
    }
    if (!*more) {
      break;
    }
    const recording::McapChannel& channel = *m.channel;
    // Checked first so that the channel text isn't formatted for each message when tracing is off.
    if (log_.enabled(logging::Severity::kTrace)) {
      log_.trace("handling MCAP message",
                 {{"channel", fmt::format("{} {} {} {}", channel.id, channel.topic, channel.message_encoding,
                                          channel.schema_id)}});
    }
    const std::string topic = recording::ReplayTopic(channel.topic);
    // Must come before the subscriber check: Subscribe refuses unknown topics, so a source made
    // only for subscribed topics would never appear.
    if (GetSourceDefinition(topic) == nullptr) {
      log_.debug("advertise new MCAP topic", {{"topic", topic}});
      AddSourceDefinition(topic, Schema(topic));
    }
    if (!CheckForTopicSubscribers(topic)) {
      continue;
    }
    // Encodings are compared in lower case, so "JSON" and "Protobuf" match, while log lines keep
    // the recorded spelling.
    const std::string encoding = strings::ToLower(channel.message_encoding);
    // Starts as a failure so that an encoding without a branch ends at the skip below.
    Result<std::shared_ptr<const RecordedMsg>> value = Fail("unknown encoding type");
    if (encoding == "json") {
      log_.trace("message was JSON encoded", {{"topic", topic}});
      value = NewJSONMsg(m);
    } else if (encoding == "ros1") {
      log_.trace("message was ROS1 encoded", {{"topic", topic}});
      value = NewROS1Msg(caches_, m);
      if (!value && suppression_->Do(topic)) {
        log_.error("failed to create ROS1 encoded message",
                   {{"topic", topic}, {"encoding", channel.message_encoding}, {"error", value.error()}});
      }
    } else if (encoding == "protobuf") {
      log_.trace("message was protobuf encoded", {{"topic", topic}});
      value = NewProtobufMsg(caches_, m);
      if (!value && suppression_->Do(topic)) {
        log_.error("failed to create protobuf encoded message",
                   {{"topic", topic}, {"encoding", channel.message_encoding}, {"error", value.error()}});
      }
    } else if (suppression_->Do(topic)) {
      log_.error("unknown encoding type", {{"topic", topic}, {"encoding", channel.message_encoding}});
    }
    if (!value) {
      continue;
    }
    // A message that converts re-arms the log line, so a later failure on this topic is reported
    // again.
    suppression_->Reset(topic);
    SendTelemetryMessage(topic, types::NewTelemetryMessage(types::NewValuePayload(
                                    std::shared_ptr<const types::PayloadObject>(std::move(*value)))));
  }
  reader->Close();
  return result;
}

Status Mcap::Subscribe(const std::string& source) {
  log_.debug("subscribe requested", {{"source", source}});
  // Cuts off the query: "ros?a=b" gives "ros". Without a question mark find returns npos and the
  // whole name is kept.
  const std::string topic = source.substr(0, source.find('?'));
  if (GetSourceDefinition(topic) == nullptr) {
    log_.error("can't subscribe; no such source", {{"topicName", topic}});
    return Fail("cant subscribe, no such source {}", topic);
  }
  // The subscriber is stored under the full source, query included, so Unsubscribe needs the same
  // string. It is added before the post so that the woken replay finds it. A full inbox may refuse
  // the post, because the one already waiting wakes the replay just as well.
  AddSubscriber(source);
  subscribed_.try_send(true);
  return Ok();
}

void Mcap::Unsubscribe(const std::string& source) {
  log_.debug("unsubscribe requested", {{"source", source}});
  if (!CheckSubscriber(source)) {
    log_.warn("can't unsubscribe; not subscribed", {{"source", source}});
    return;
  }
  RemoveSubscriber(source);
}

}  // namespace tarvo::kinds::mcap
