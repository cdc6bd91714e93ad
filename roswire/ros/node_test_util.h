// A scripted ROS master and a clean ROS environment for the node tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "roswire/ros/node.h"
#include "roswire/ros/node_internal.h"
#include "roswire/xmlrpc/handler.h"
#include "roswire/xmlrpc/value.h"
#include "testing/support/temp_dir.h"

namespace tarvo::ros::nodetest {

using testing::ScopedEnv;
using xmlrpc::List;
using xmlrpc::Value;

// Every ROS variable unset for the test's scope; each case sets its own.
struct CleanEnv {
  ScopedEnv vars[8] = {{"ROS_MASTER_URI", std::nullopt}, {"ROS_NAMESPACE", std::nullopt},
                       {"ROS_IP", std::nullopt},         {"ROS_HOSTNAME", std::nullopt},
                       {"ROS_HOME", std::nullopt},       {"ROS_LOG_DIR", std::nullopt},
                       {"HOME", "/home/op"},             {"ROS_PACKAGE_PATH", std::nullopt}};
};

inline defaultNode& Inner(const std::unique_ptr<Node>& node) { return static_cast<defaultNode&>(*node); }

// A master that answers each method with the reply set for it (or a
// fault), and keeps the arguments of every call.
class ScriptedMaster {
 public:
  ScriptedMaster() {
    const char* methods[] = {"getUri",        "getSystemState", "getPublishedTopics", "getTopicTypes",
                             "getParam",      "setParam",       "hasParam",           "searchParam",
                             "deleteParam",   "lookupService",  "registerPublisher",  "unregisterPublisher",
                             "registerSubscriber", "unregisterSubscriber", "requestTopic",
                             "registerService", "unregisterService"};
    xmlrpc::Handler::Mapping mapping;
    for (const char* name : methods) {
      mapping[name] = xmlrpc::Method{[](const List&) { return true; },
                                     [this, name = std::string(name)](const List& args) -> Result<Value> {
                                       std::unique_lock lock(mu_);
                                       if (held_.contains(name)) {
                                         // Kept from the call list until let go.
                                         ++holding_;
                                         released_.wait_for(lock, std::chrono::seconds(20),
                                                            [&] { return !held_.contains(name); });
                                       }
                                       calls_.emplace_back(name, args);
                                       if (auto it = replies_.find(name); it != replies_.end()) {
                                         return it->second;
                                       }
                                       return Fail("no reply for {}", name);
                                     }};
    }
    handler_ = std::make_shared<xmlrpc::Handler>(std::move(mapping));
    server_ = std::make_unique<xmlrpc::Server>(logging::Nop(), handler_, xmlrpc::ServerLimits{});
    port_ = server_->Listen("127.0.0.1").value();
    server_->Start();
  }
  std::string uri() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  void Reply(const std::string& method, Value reply) {
    std::lock_guard lock(mu_);
    replies_[method] = std::move(reply);
  }
  std::vector<std::pair<std::string, List>> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Calls of the method wait unanswered (20 s at most) until Release; they
  // join the call list once let go.
  void Hold(const std::string& method) {
    std::lock_guard lock(mu_);
    held_.insert(method);
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_.clear();
    released_.notify_all();
  }
  // How many calls were held.
  int holding() {
    std::lock_guard lock(mu_);
    return holding_;
  }
  ~ScriptedMaster() {
    Release();
    server_->Stop();
  }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  std::set<std::string> held_;
  int holding_ = 0;
  std::map<std::string, Value> replies_;
  std::vector<std::pair<std::string, List>> calls_;
  std::shared_ptr<xmlrpc::Handler> handler_;
  std::unique_ptr<xmlrpc::Server> server_;
  int port_ = 0;
};

inline Value Ok(Value v) { return List{1, "", std::move(v)}; }

}  // namespace tarvo::ros::nodetest
