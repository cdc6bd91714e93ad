// A stand-in for the dock on a real broker, connected with libmosquitto
// (no code shared with the agent's client). It publishes OSD, state,
// events, requests, topology and remote-control messages with the dock's
// headers, and raw bytes on any topic; records what it receives, with
// bounded waits; answers services and property sets as each method's script
// says (result, output, delay, no answer, two answers, then progress
// events); and keeps a small model of the dock that its default answers
// change and PublishOsd sends. Delays run on the process's clock, so a
// test's manual clock drives them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/error.h"

namespace tarvo::dji::testing {

struct DockDoubleOptions {
  int Port = 0;
  std::string User = {};
  std::string Password = {};
  std::string DockSn = "DOCK1";
  std::string AircraftSn = "AIR1";
  std::string ClientId = "dock-double";
};

// How the double answers one service method.
struct ServiceScript {
  int Result = 0;
  nlohmann::json Output = nullptr;  // the reply's "output" (absent when null)
  std::chrono::milliseconds Delay{0};
  bool NoReply = false;
  bool Twice = false;
  // Event data published, in order, after the reply, as events of the
  // service's own method (need_reply 1).
  std::vector<nlohmann::json> ProgressEvents = {};
  // The method of those events, when not the service's own.
  std::string EventMethod = {};
  // Run with the request's data after the reply, before the events.
  std::function<void(const nlohmann::json& data)> AfterReply = {};
  // Called with the request's data before a successful reply, on the
  // double's message thread; it must return promptly.
  std::function<void(const nlohmann::json& data)> OnCall = nullptr;
};

// A dock's whole OSD data and an aircraft's, as the dock state reads them:
// every key path of the dock state, with plausible readings.
nlohmann::json FullDockOsd();
nlohmann::json FullAircraftOsd();

// The part of the dock's state the double keeps.
struct DockModel {
  int ModeCode = 0;
  int CoverState = 0;
  int SilentMode = 0;
  int BatteryStoreMode = 1;
  int DroneInDock = 1;
  int SubDeviceOnline = 0;
  // The rest of what PublishOsd and PublishAircraftOsd send; the fields
  // above take the place of their keys in the dock's.
  nlohmann::json DockOsd = FullDockOsd();
  nlohmann::json AircraftOsd = FullAircraftOsd();
};

struct Received {
  std::string Topic;
  std::string Payload;
  // The message's place among everything the double received and published
  // since its start (from 1), so that a test can order the two.
  std::uint64_t Seq = 0;
  // The payload as JSON; null when it is none.
  nlohmann::json Json() const;
};

// The data of a progress event: {"result", "output": {"status", "progress":
// {"percent"}}}.
nlohmann::json ProgressData(const std::string& status, int percent, int result = 0);

class DockDouble {
 public:
  static Result<std::unique_ptr<DockDouble>> Start(DockDoubleOptions options);
  ~DockDouble();
  DockDouble(const DockDouble&) = delete;
  DockDouble& operator=(const DockDouble&) = delete;

  const DockDoubleOptions& options() const;

  // Replaces the answer of a service method.
  void Script(const std::string& method, ServiceScript script);
  // The property sets' results by first path element (default 0).
  void ScriptPropertyResult(const std::string& name, int result);
  // How the double answers property sets of a first path element: with the
  // reply naming another element (empty: the same), or not at all.
  void ScriptPropertyReply(const std::string& name, std::string reply_name, bool no_reply = false);

  Status PublishOsd();                            // the model
  Status PublishOsd(const nlohmann::json& data);  // on the dock's topic
  Status PublishAircraftOsd();                    // the model's
  Status PublishAircraftOsd(const nlohmann::json& data);
  Status PublishState(const nlohmann::json& data);
  // Returns the event's tid.
  Result<std::string> PublishEvent(const std::string& method, const nlohmann::json& data, int need_reply = 1,
                                   bool aircraft = false);
  Result<std::string> PublishRequest(const std::string& method, const nlohmann::json& data);
  Result<std::string> PublishStatus(const nlohmann::json& data);
  Status PublishDrcUp(const std::string& method, int seq, const nlohmann::json& data);
  Status PublishRaw(const std::string& topic, const std::string& bytes);

  // The first received message (since the start) on a topic ending in the
  // suffix that the predicate accepts, waiting up to the time.
  std::optional<Received> WaitFor(const std::string& suffix,
                                  const std::function<bool(const Received&)>& accept = nullptr,
                                  std::chrono::milliseconds within = std::chrono::seconds(10));
  std::vector<Received> AllReceived() const;
  // Every message the double published since the start, in order.
  std::vector<Received> AllPublished() const;
  std::size_t CountReceived(const std::string& suffix) const;
  DockModel Model() const;
  // True once the double's own subscriptions are in place.
  bool Ready() const;

  struct Impl;

 private:
  DockDouble() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::dji::testing
