// A receiver of the routing tests: its identity, a stop switch, the
// messages handed to it and, for validation, the sources it refuses.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "marmalade/message/message.h"
#include "marmalade/receiver/routable.h"

namespace tarvo::marmalade::router {

class FakeReceiver final : public receiver::RoutableReceiver {
 public:
  FakeReceiver(std::string projectID, std::string subscriberID)
      : projectID_(std::move(projectID)), subscriberID_(std::move(subscriberID)) {}

  std::string ProjectID() const override { return projectID_; }
  std::string SubscriberID() const override { return subscriberID_; }
  bool Stopped() const override { return stopped; }
  void Stop(const Context&) override { stopped = true; }
  void Send(const Context&, const message::Telemetry& msg) override {
    const core::MutexLock lock(mu_);
    got_.push_back(msg.Source() + "#" + msg.Uid);
  }
  std::pair<std::vector<std::string>, std::vector<std::string>> ValidateSources(
      const Context&, const std::vector<std::string>& sources) override {
    std::pair<std::vector<std::string>, std::vector<std::string>> out;
    for (const auto& source : sources) {
      (refused.contains(source) ? out.second : out.first).push_back(source);
    }
    return out;
  }

  // What was handed over, as "source#uid", in order.
  std::vector<std::string> got() {
    const core::MutexLock lock(mu_);
    return got_;
  }
  std::size_t count() {
    const core::MutexLock lock(mu_);
    return got_.size();
  }

  std::atomic<bool> stopped{false};
  std::set<std::string> refused;

 private:
  const std::string projectID_;
  const std::string subscriberID_;
  core::Mutex mu_;
  std::vector<std::string> got_ TARVO_GUARDED_BY(mu_);
};

// A message of the project and callsign under the local source.
inline message::Telemetry MessageOf(const std::string& project, const std::string& callsign,
                                    const std::string& source, const std::string& uid = "u1") {
  static const types::v1::tarvoURIBuilder builder;
  message::Telemetry msg;
  msg.Uri = builder.FromLocal(source).value();
  msg.Uri->Path.Project = project;
  msg.Uri->Path.Callsign = callsign;
  msg.Uid = uid;
  return msg;
}

}  // namespace tarvo::marmalade::router
