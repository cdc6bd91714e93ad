// MessageAdapter: the frame the message-driven ROS adapters share. Each
// turns the newest message of one telemetry topic (a ROS message in its JSON
// form) into content of one dynamic map.
//
// Settings. "source" (a string) names the topic: canonical text, or the
// local form "/component/topic" completed with the agent's project, callsign
// and subsystem. A missing or non-string source is refused with the warning
// "adapter requires source topic" (unless the member keeps silent), one that
// does not parse with the member's own warning; the constructor then fails
// with "error setting adapter configuration".
//
// Timing. A message is decoded on the delivering task and replaces the
// newest-message slot (a message that does not decode leaves the slot as it
// was). The adapter's one worker, a core::Serial, writes the newest message
// in one write transaction, waits 20 ms (a Timer on the scheduler that posts
// the next step back into the worker, so a manual clock drives it) and
// writes again only if a newer message arrived meanwhile. So ten messages
// arriving during one write lead to exactly one further write, of the tenth.
// When the run context ends the wait ends at once, what waits in the slot is
// not written, and the worker is finished before the clean-up returns. An
// adapter that receives nothing holds no thread.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/context.h"
#include "corelib/core/done_watchers.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/serial.h"
#include "corelib/core/timer.h"
#include "corelib/graph/map.h"
#include "internal/maps/common/contracts.h"
#include "internal/shared/ros-types/ros_types.h"

namespace tarvo::maps::ros {

// What a member adapter says in the frame's log lines.
struct FrameTexts {
  std::string_view type;            // the adapter kind, "ros.odometry"
  std::string_view sourceParse;     // warning: "source" does not parse
  std::string_view decodeFailure;   // error: the payload does not decode
  std::string_view processFailure;  // error: the write failed
  bool warnMissingSource = true;    // "adapter requires source topic"
  // The level of the sourceParse line.
  logging::Severity sourceParseLevel = logging::Severity::kWarn;
  // Wrapped around a decoding error when not empty.
  std::string_view decodeWrap = {};
};

class MessageAdapter : public Adapter, public std::enable_shared_from_this<MessageAdapter> {
 public:
  // The pause after each write before the next one.
  static constexpr std::chrono::milliseconds kWriteGap{20};
  // How long the worker's task waits for its next step before it ends.
  static constexpr std::chrono::seconds kWorkerLinger{2};

  ~MessageAdapter() override;
  MessageAdapter(const MessageAdapter&) = delete;
  MessageAdapter& operator=(const MessageAdapter&) = delete;

  void Attach(std::weak_ptr<DynamicMap> map) override;
  std::string ID() const override { return name_; }
  // Subscribes to the source and returns; the subscription and the worker
  // end with ctx.
  void Run(const Context& ctx) override;
  std::string Type() const override { return std::string(texts_.type); }

  // One telemetry message, as the subscription delivers it (possibly from
  // several tasks at once).
  void OnSourceUpdate(const types::TelemetryMessagePtr& message);

  const types::TarvoURI& Source() const { return source_; }

 protected:
  MessageAdapter(std::string name, std::shared_ptr<const ComponentDependencies> deps, logging::Logger log,
                 FrameTexts texts);

  // Reads "source"; false (after the warning) when it is refused.
  bool SetSource(const nlohmann::json& settings);

  // The member's decoding of one payload's JSON text into its record.
  virtual Result<std::shared_ptr<const void>> Decode(std::string_view json) const = 0;
  // The member's write of one decoded record, under the worker's context.
  virtual Status Process(const Context& ctx, const void* message) = 0;
  // How a decoded record joins what waits in the slot (null when nothing
  // does); by default the newest replaces it. Called under the slot's lock.
  virtual std::shared_ptr<const void> Merge(std::shared_ptr<const void> waiting,
                                            std::shared_ptr<const void> decoded) const {
    (void)waiting;
    return decoded;
  }
  // Whether a write takes the slot's content out (then the next write has
  // only what arrives after it) instead of leaving it there.
  virtual bool DrainsSlot() const { return false; }

  // The attached map's graph: "no dynamic map attached" once it is gone.
  Result<std::shared_ptr<graph::Map>> Graph() const;

  const std::string& name() const { return name_; }
  const logging::Logger& log() const { return log_; }

 private:
  void Work();
  void AfterGap();
  void Stop();

  const std::string name_;
  const std::shared_ptr<const ComponentDependencies> deps_;
  const FrameTexts texts_;
  const logging::Logger log_;
  types::TarvoURI source_;
  std::weak_ptr<DynamicMap> map_;

  core::Mutex mu_;
  std::shared_ptr<const void> slot_ TARVO_GUARDED_BY(mu_);
  std::uint64_t arrived_ TARVO_GUARDED_BY(mu_) = 0;  // messages stored in the slot
  std::uint64_t written_ TARVO_GUARDED_BY(mu_) = 0;  // arrived_ when the last write took the slot
  bool working_ TARVO_GUARDED_BY(mu_) = false;       // a write or its gap is under way
  bool stopped_ TARVO_GUARDED_BY(mu_) = false;
  std::optional<Context> workerCtx_ TARVO_GUARDED_BY(mu_);

  core::Serial worker_;
  core::Timer gap_;  // after worker_: stopped first, as it posts into it
  core::DoneWatchers watchers_;
};

// A member adapter of one message record, decoded with the record's JSON
// reader.
template <class Message>
class TypedMessageAdapter : public MessageAdapter {
 protected:
  using MessageAdapter::MessageAdapter;

  virtual Status ProcessMessage(const Context& ctx, const Message& message) = 0;
  Result<std::shared_ptr<const void>> Decode(std::string_view json) const override;

 private:
  Status Process(const Context& ctx, const void* message) override {
    return ProcessMessage(ctx, *static_cast<const Message*>(message));
  }
};

template <class Message>
Result<std::shared_ptr<const void>> TypedMessageAdapter<Message>::Decode(std::string_view json) const {
  auto decoded = ros_types::UnmarshalJSON<Message>(json);
  if (!decoded) {
    return std::unexpected(decoded.error());
  }
  return std::shared_ptr<const void>(std::make_shared<const Message>(std::move(*decoded)));
}

// The constructor's frame: the hook record checked, then the member's
// settings; a refusal fails with "error setting adapter configuration".
template <class A>
Result<std::shared_ptr<Adapter>> Configure(std::shared_ptr<const ComponentDependencies> deps,
                                           const nlohmann::json& settings,
                                           const std::function<std::shared_ptr<A>()>& make) {
  if (auto valid = Validate(deps.get()); !valid) {
    return std::unexpected(valid.error());
  }
  std::shared_ptr<A> adapter = make();
  if (!adapter->SetConfig(settings)) {
    return Fail("error setting adapter configuration");
  }
  return adapter;
}

// The settings entry under key when it is a string.
std::optional<std::string> StringSetting(const nlohmann::json& settings, std::string_view key);

}  // namespace tarvo::maps::ros
