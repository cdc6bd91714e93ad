// The live data and live metadata streams.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/struct.pb.h>
#include <nlohmann/json.hpp>

#include "corelib/core/backoff.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/channel.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "corelib/duration/duration.h"
#include "corelib/randomid/randomid.h"
#include "internal/spot/client/data-acquisition/daq_core.h"
#include "internal/spot/common/spot_json.h"

namespace tarvo::spot::daq {

namespace {

namespace api = bosdyn::api;

using Poll = std::function<Status(const Context& ctx, const DataStream& stream, const std::string& topic,
                                  const logging::Logger& log)>;

// One stream's task: a poll at every tick of its interval while its topic
// has a subscriber; after a failure, the next back-off delay before the
// next tick is taken.
void RunStream(const Context& ctx, const DataStream& stream, const std::string& topic, SpotSourcer* sourcer,
               const logging::Logger& base, const char* failure, const Poll& poll) {
  const logging::Logger log = base.with({{"serviceName", stream.ServiceName}});
  // The cast truncates toward zero, so a positive interval finer than the clock's resolution also
  // ends up as zero and takes the fallback below.
  auto interval = std::chrono::duration_cast<core::Ticker::Clock::duration>(stream.PollInterval);
  if (interval <= core::Ticker::Clock::duration::zero()) {
    log.warn("stream poll interval is not positive; polling every second",
             {{"pollInterval", duration::Format(stream.PollInterval)}});
    interval = kFallbackStreamInterval;
  }
  // Kept outside the loop so that its state carries over from one failed poll to the next; only a
  // successful poll resets it.
  core::Backoff backoff(kMinStreamBackoff, kMaxStreamBackoff);
  // Room for one tick: ticks that fall while a poll or a back-off runs are
  // merged into the one waiting. Declared before the ticker, which posts
  // into it.
  core::Channel<bool> ticks(1);
  // try_send gives up when a tick is already waiting, so a slow poll never holds up the ticker.
  // With a 1 s interval and a poll running from 1.0 s to 4.5 s, the tick at 2 s waits, those at 3
  // s and 4 s are dropped, and the next poll starts at 4.5 s.
  core::Ticker ticker(interval, [&ticks] { (void)ticks.try_send(true); });
  while (ticks.receive(ctx)) {
    // Without a subscriber the tick is used up and the robot is not asked. The back-off keeps its
    // state, so a failing stream does not start afresh just because nobody listened for a while.
    if (sourcer == nullptr || !sourcer->IsSubscribed({topic})) {
      continue;
    }
    if (auto polled = poll(ctx, stream, topic, log); !polled) {
      log.error(failure, {{"err", polled.error()}});
      // The delay is spent here, before the next receive, so a tick that fell due meanwhile is
      // taken at once afterwards. A false result ends this stream's task.
      if (!core::WaitUntilBackoffComplete(ctx, backoff)) {
        break;
      }
      continue;
    }
    backoff.Reset();
  }
}

// Runs one task per stream and blocks the caller until all of them have ended.
void RunStreams(const Context& ctx, const std::vector<DataStream>& streams, std::string_view prefix,
                SpotSourcer* sourcer, const logging::Logger& log, const char* failure, const Poll& poll) {
  if (streams.empty()) {
    return;
  }
  TaskGroup tasks(ctx, "daq-stream");
  for (const DataStream& stream : streams) {
    // stream and topic are copied into the task because they belong to one loop turn. The rest is
    // captured by reference, which holds only because wait() below keeps this frame alive until
    // the tasks end.
    tasks.spawn([&, stream, topic = std::string(prefix) + stream.ServiceName](const Context& c) {
      RunStream(c, stream, topic, sourcer, log, failure, poll);
    });
  }
  tasks.wait();
}

// A failed call and an error code in the answer's header both become a failed Status, which makes
// RunStream back off. An answer without data counts as success.
Status PollLiveData(Core& core, const Context& ctx, const DataStream& stream, const std::string& topic) {
  api::LiveDataRequest request;
  request.add_data_captures()->set_name(stream.ServiceName);
  auto answer = core.GetLiveData(ctx, std::move(request));
  if (!answer) {
    return Fail(std::move(answer.error()));
  }
  if (answer->header().error().code() != api::CommonError::CODE_OK) {
    return Fail("error code returned from get live data request: {}", answer->header().error().message());
  }
  if (answer->live_data().empty()) {
    // Subscribers receive null here, not an empty array, so they can tell that the poll ran and
    // found nothing.
    core.Sourcer()->SendPlainValue(topic, nullptr);
    return Ok();
  }
  // Points into answer instead of copying the messages, so answer must stay untouched until they
  // are encoded.
  std::vector<const google::protobuf::Message*> items;
  items.reserve(answer->live_data_size());
  for (const auto& data : answer->live_data()) {
    items.push_back(&data);
  }
  auto encoded = MarshalJSONArray(items);
  if (!encoded) {
    return Fail(std::move(encoded.error()), "failed to marshal live data into JSON");
  }
  core.Sourcer()->SendPlainValue(topic, canonical_json::ParseOrDiscarded(*encoded));
  return Ok();
}

Result<std::string> LiveMetadataName() {
  auto uuid = randomid::NewUUID();
  if (!uuid) {
    return Fail(std::move(uuid.error()));
  }
  return std::string(kLiveMetadataActionPrefix) + *uuid;
}

// Live metadata comes from a real capture: acquire under a new action id, wait for it to finish,
// then query what was stored under that id and publish the merged fields.
Status PollLiveMetadata(Core& core, const Context& ctx, const DataStream& stream, const std::string& topic,
                        const logging::Logger& log) {
  // Both names carry a new UUID on every poll, which keeps the query below from picking up results
  // of an earlier poll.
  auto action = LiveMetadataName();
  auto group = LiveMetadataName();
  if (!action || !group) {
    return Fail(!action ? std::move(action.error()) : std::move(group.error()));
  }
  api::AcquireDataRequest request;
  request.mutable_action_id()->set_action_name(*action);
  request.mutable_action_id()->set_group_name(*group);
  request.mutable_acquisition_requests()->add_data_captures()->set_name(stream.ServiceName);
  // Copied now because the request is moved away in the next call, while the query still needs the
  // id.
  const api::CaptureActionId action_id = request.action_id();
  if (auto done = core.AcquireDataAndWait(ctx, std::move(request), log); !done) {
    return done;
  }
  auto results = core.QueryLiveMetadata(ctx, action_id);
  if (!results) {
    return Fail(std::move(results.error()));
  }
  if (results->empty()) {
    return Fail("no results received");
  }
  auto metadata = std::make_shared<api::Metadata>();
  auto& merged = *metadata->mutable_data()->mutable_fields();
  // All metadata results are flattened into one field map, and a later result wins on a shared
  // key: {a:1, b:2} followed by {b:3} gives {a:1, b:3}.
  for (const auto& result : *results) {
    if (result.result_case() != api::QueryStoredCaptureResult::kMetadata) {
      continue;
    }
    for (const auto& [key, value] : result.metadata().metadata().data().fields()) {
      merged[key] = value;
    }
  }
  // Reached when results did arrive but none was metadata with at least one field; unlike an empty
  // live data answer, this is a failure and leads to a back-off.
  if (merged.empty()) {
    log.error("no metadata found in results");
    return Fail("no metadata found in results");
  }
  core.Sourcer()->SendValueMessage(topic, std::move(metadata), {});
  return Ok();
}

}  // namespace

// Blocks until the stream tasks end, and returns at once when there are no streams.
void StreamData(Core& core, const Context& ctx, const std::vector<DataStream>& streams) {
  RunStreams(ctx, streams, kDataStreamTopicPrefix, core.Sourcer(), core.Log(), "error sending data telemetry",
             [&core](const Context& c, const DataStream& stream, const std::string& topic, const logging::Logger&) {
               return PollLiveData(core, c, stream, topic);
             });
}

// Differs from StreamData in handing the per-stream logger on, since the acquisition step logs
// under the stream's service name.
void StreamMetadata(Core& core, const Context& ctx, const std::vector<DataStream>& streams) {
  RunStreams(ctx, streams, kMetadataStreamTopicPrefix, core.Sourcer(), core.Log(), "error getting live metadata",
             [&core](const Context& c, const DataStream& stream, const std::string& topic,
                     const logging::Logger& log) { return PollLiveMetadata(core, c, stream, topic, log); });
}

}  // namespace tarvo::spot::daq
