// The system manager on a real router over a socket without a broker: its
// settings, its services and their steps, the debug-mode rules of the
// action runner, lock mode, and the serial-number and lock-mode telemetry.
// A small scripted dock answers the router's service calls and follows them
// with the progress events a test gives it.
#include "internal/dji/functions/system/manager.h"

#include <gtest/gtest.h>

#include <thread>
#include <optional>
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/dji/functions/system/debug.h"
#include "internal/dji/shared/fake_component_test_util.h"
#include "internal/dji/shared/fake_socket_test_util.h"
#include "internal/shared/schema/json_type.h"
#include "testing/support/process_resources.h"

namespace tarvo::dji::system::manager_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::Eventually;
namespace tt = tarvo::types;

// The log lines of a level, as their messages.
std::vector<std::string> Messages(const testing::FakeComponent& cmpt, const std::string& level) {
  // Gives the messages in the order they were logged. Callers compare the whole list, so one extra
  // or repeated line of that level fails a case just as a missing one does.
  std::vector<std::string> out;
  for (const std::string& line : cmpt.Lines()) {
    // The false turns off parse exceptions: a line that is not JSON becomes a discarded value,
    // which is_object() rejects on the next line. The logical "no text" default then covers lines
    // without a level or message.
    const json j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("level", "") == level) {
      out.push_back(j.value("msg", ""));
    }
  }
  return out;
}

// Runs Configure on one settings object per case and checks four things together: the mode, the
// model key, the warnings and the infos. A missing chargerMode adds no line of its own, as the "a
// hint" case with both lists empty shows, while a missing hint is logged as info.
TEST(SystemConfigure, EveryValueIsReadOrLoggedAndLeftAtItsDefault) {
  struct Case {
    const char* name;
    json settings;
    std::optional<ChargerMode> mode;
    std::string hint;
    std::vector<std::string> warns;
    std::vector<std::string> infos;
  };
  const std::string noHint =
      "invalid/missing 'aircraftModelHint' specified in agent settings; will detect model when aircraft is on";
  const std::string badValue = "invalid 'chargerMode' value specified in agent settings; ignoring";
  const std::string badType = "invalid 'chargerMode' type specified in agent settings; ignoring";
  const std::string noSection = "no 'system' settings specified in agent settings; using defaults";
  // Numbers are cut toward zero before the range check, so 1.9 becomes 1 and is accepted, while
  // -0.5 becomes 0 and is refused like 0, 3 and -1. Text is refused by type even when it holds a
  // digit. A hint of the wrong type counts as missing and gives an info, but text naming no model
  // gives a warning.
  const std::vector<Case> cases = {
      {"no section", json::object(), std::nullopt, "", {}, {noSection}},
      {"not a map", {{"system", 3}}, std::nullopt, "", {}, {noSection}},
      {"1.9 truncates to 1", {{"system", {{"chargerMode", 1.9}}}}, ChargerMode::kScheduled, "", {}, {noHint}},
      {"2", {{"system", {{"chargerMode", 2}}}}, ChargerMode::kStandby, "", {}, {noHint}},
      {"0", {{"system", {{"chargerMode", 0}}}}, std::nullopt, "", {badValue}, {noHint}},
      {"3", {{"system", {{"chargerMode", 3}}}}, std::nullopt, "", {badValue}, {noHint}},
      {"-1", {{"system", {{"chargerMode", -1}}}}, std::nullopt, "", {badValue}, {noHint}},
      {"-0.5 truncates to 0", {{"system", {{"chargerMode", -0.5}}}}, std::nullopt, "", {badValue}, {noHint}},
      {"a digit as text", {{"system", {{"chargerMode", "1"}}}}, std::nullopt, "", {badType}, {noHint}},
      {"a hint", {{"system", {{"aircraftModelHint", "M30T"}}}}, std::nullopt, "0-67-1", {}, {}},
      {"a hint as a number", {{"system", {{"aircraftModelHint", 67}}}}, std::nullopt, "", {}, {noHint}},
      {"an unknown hint",
       {{"system", {{"aircraftModelHint", "M99"}}}},
       std::nullopt,
       "",
       {"failed to parse 'aircraftModelHint' value specified in agent settings; will detect when aircraft is on"},
       {}},
  };
  for (const Case& c : cases) {
    // A new component per case keeps the log lines of earlier cases out of the exact list
    // comparisons below.
    testing::FakeComponent cmpt;
    const Config got = Configure(cmpt, c.settings);
    EXPECT_EQ(got.ChargerMode, c.mode) << c.name;
    EXPECT_EQ(got.AircraftModelHint.Key(), c.hint) << c.name;
    EXPECT_EQ(Messages(cmpt, "warn"), c.warns) << c.name;
    EXPECT_EQ(Messages(cmpt, "info"), c.infos) << c.name;
  }
  // The failed hint's line carries the text as given, and the parse error.
  testing::FakeComponent cmpt;
  (void)Configure(cmpt, {{"system", {{"aircraftModelHint", " m30t"}}}});
  // Without this flag the loop would pass when no warning was logged at all, since its
  // expectations run just for lines of that level.
  bool found = false;
  for (const std::string& line : cmpt.Lines()) {
    const json j = json::parse(line, nullptr, false);
    // Unlike Messages, this reads the level without testing for an object first, so it relies on
    // the logged lines being JSON objects: value() throws on other types.
    if (j.value("level", "") == "warn") {
      EXPECT_EQ(j.value("aircraftModelHint", ""), " m30t") << line;
      EXPECT_NE(line.find("unknown model"), std::string::npos) << line;
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

// Feeds raw event data to parseProgress and checks what an action's wait depends on: whether the
// event ends the job (IsLast), whether that end is a failure (Error), and the text shown to the
// caller (Print). Data that does not parse must give an error instead of a progress object.
TEST(SystemDebugProgress, EventDataIsReadAsProgress) {
  struct Case {
    const char* name;
    std::string data;
    std::string error;  // of parseProgress; empty when it parses
    // Decides whether waiting stops. in_progress, paused and an unrecognised status keep the job
    // open; ok, failed, rejected, canceled, timeout and partially_done end it, and of these ok
    // alone is a success.
    bool last = false;
    std::string failure;  // of Error(); empty for Ok
    // The percent is padded to three places, so 7 prints as "  7%" and 100 as "100%". An absent
    // percent prints as 0, and an unrecognised status as "unknown".
    std::string print;
  };
  // A non-zero result takes precedence over the status text: "failed" with 316001 reads as a DJI
  // error, while "failed" with 0 falls back to the job status. A missing result counts as 0.
  // Numbers too large for their field, such as 1e10 as a result or 2^64 - 1 as a percent, are
  // errors and are not wrapped.
  const std::vector<Case> cases = {
      {"in progress", R"({"output": {"status": "in_progress", "progress": {"percent": 50}}, "result": 0})", "", false,
       "", "status: in_progress; progress:  50%"},
      {"ok", R"({"output": {"status": "ok", "progress": {"percent": 100}}, "result": 0})", "", true, "",
       "status: ok; progress: 100%"},
      {"a dock error", R"({"output": {"status": "failed", "progress": {"percent": 100}}, "result": 316001})", "", true,
       "DJI returned an error: ", "status: failed; progress: 100%"},
      {"failed with result 0", R"({"output": {"status": "failed", "progress": {"percent": 7}}, "result": 0})", "",
       true, "DJI reported job status: failed", "status: failed; progress:   7%"},
      {"rejected without a result", R"({"output": {"status": "rejected"}})", "", true,
       "DJI reported job status: rejected", "status: rejected; progress:   0%"},
      {"canceled", R"({"output": {"status": "canceled"}, "result": 0})", "", true,
       "DJI reported job status: canceled", "status: canceled; progress:   0%"},
      {"timeout", R"({"output": {"status": "timeout"}, "result": 0})", "", true, "DJI reported job status: timeout",
       "status: timeout; progress:   0%"},
      {"partially done", R"({"output": {"status": "partially_done"}, "result": 0})", "", true,
       "DJI reported job status: partially_done", "status: partially_done; progress:   0%"},
      {"paused", R"({"output": {"status": "paused", "progress": {"percent": 3}}})", "", false, "",
       "status: paused; progress:   3%"},
      {"an unknown status", R"({"output": {"status": "warming"}})", "", false, "", "status: unknown; progress:   0%"},
      {"no output", R"({"result": 0})", "no progress in event msg", false, "", ""},
      {"a null output", R"({"output": null, "result": 0})", "no progress in event msg", false, "", ""},
      {"a status that is no text", R"({"output": {"status": 4}})", "JSON string", false, "", ""},
      {"not json", "{", "json", false, "", ""},
      {"a result beyond its range", R"({"output": {"status": "ok"}, "result": 1e10})", "range", false, "", ""},
      {"a percent beyond its range", R"({"output": {"progress": {"percent": 18446744073709551615}}})", "range",
       false, "", ""},
  };
  for (const Case& c : cases) {
    auto p = parseProgress(c.data);
    if (!c.error.empty()) {
      ASSERT_FALSE(p.has_value()) << c.name;
      EXPECT_NE(p.error().what().find(c.error), std::string::npos) << c.name << ": " << p.error().what();
      // A failed parse holds no progress object, so the dereferences below must be skipped.
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().what();
    EXPECT_EQ((*p)->IsLast(), c.last) << c.name;
    EXPECT_EQ((*p)->Print(), c.print) << c.name;
    const Status err = (*p)->Error();
    if (c.failure.empty()) {
      // The message after << is evaluated just when the expectation fails, so err.error() is not
      // touched while err holds a value.
      EXPECT_TRUE(err.has_value()) << c.name << ": " << err.error().what();
    } else {
      ASSERT_FALSE(err.has_value()) << c.name;
      // rfind with position 0 can match nowhere but at the start, which makes this a prefix test.
      // The rest of the text, such as the description of a dock error, is left unchecked.
      EXPECT_EQ(err.error().what().rfind(c.failure, 0), 0u) << c.name << ": " << err.error().what();
    }
  }
}

// What the component saw of one service definition.
struct Defined {
  std::string name;
  bool hidden = false;
  std::string request;  // the request schema, as generated
};

// A component that also keeps the service definitions and lets a test call
// a service as the platform does.
class ServiceComponent final : public testing::FakeComponent {
 public:
  // Records the definition and then passes it on to the base. The schema text has to be generated
  // and the callback copied before the moves at the end, which leave req and cb emptied. The inner
  // block releases mu_ before the base is called, so the lock is not held across FakeComponent's
  // own work.
  void DefineService(const std::string& name, bool hidden, std::shared_ptr<const schema::JsonType> req,
                     std::shared_ptr<const schema::JsonType> resp, shared::ServiceCallback cb) override {
    {
      const core::MutexLock lock(mu_);
      // A service without a request type is recorded with an empty schema text, which the service
      // test uses to tell that it takes no parameter.
      defined_.push_back({name, hidden, req ? req->GenerateSchema("/dji/" + name, hidden) : std::string()});
      callbacks_[name] = cb;
    }
    FakeComponent::DefineService(name, hidden, std::move(req), std::move(resp), std::move(cb));
  }
  // Keeps the removal order in removed_ and drops the callback, so Has turns false for the name. A
  // Call made after this would throw from at().
  void RemoveService(const std::string& name) override {
    {
      const core::MutexLock lock(mu_);
      removed_.push_back(name);
      callbacks_.erase(name);
    }
    FakeComponent::RemoveService(name);
  }
  std::vector<Defined> DefinedServices() {
    const core::MutexLock lock(mu_);
    return defined_;
  }
  std::vector<std::string> Removed() {
    const core::MutexLock lock(mu_);
    return removed_;
  }
  // Tests poll this to learn that the manager, which defines its services on another task, has got
  // as far as a given service.
  bool Has(const std::string& name) {
    const core::MutexLock lock(mu_);
    return callbacks_.contains(name);
  }
  // Calls the service and returns every response it sent.
  std::vector<tt::CallableResponse> Call(const std::string& name, std::string payload = "",
                                         const Context& ctx = Context::Background()) {
    // The callback is copied under the lock and run without it. Holding mu_ during the call would
    // block a second Call, and with it the tests that run two services at the same time, as well
    // as definitions and removals.
    shared::ServiceCallback cb;
    {
      const core::MutexLock lock(mu_);
      // at() throws for a service that is not defined, so wait for Fixture::Start, or for Has,
      // before calling.
      cb = callbacks_.at(name);
    }
    auto request = std::make_shared<tt::DefaultCallableRequest>(nullptr, std::move(payload), "tx",
                                                               std::map<std::string, std::string>{},
                                                               std::chrono::system_clock::time_point{});
    auto responses = std::make_shared<Channel<tt::CallableResponse>>();
    // The service runs on a thread of its own so that this one can drain the channel as responses
    // arrive. The lambda refers to cb, request, responses and ctx; the thread is declared after
    // the locals among them and is therefore joined before they are destroyed.
    std::jthread call([&] { cb(ctx, request, responses); });
    std::vector<tt::CallableResponse> out;
    // Ends when receive() gives no value. Progress messages come first and the outcome last, which
    // is what Final relies on.
    while (auto r = responses->receive()) {
      out.push_back(*r);
    }
    return out;
  }

 private:
  // Services are defined and removed on the manager's tasks while the test thread reads the
  // records, so the three containers below share this lock. The readers return copies for the same
  // reason.
  core::Mutex mu_;
  std::vector<Defined> defined_ TARVO_GUARDED_BY(mu_);
  std::vector<std::string> removed_ TARVO_GUARDED_BY(mu_);
  std::map<std::string, shared::ServiceCallback> callbacks_ TARVO_GUARDED_BY(mu_);
};

// How the scripted dock answers one method.
struct Answer {
  // The DJI result code put in the reply: 0 is success, and tests use 1 or 316001 to make a step
  // fail.
  int result = 0;
  // With false the dock records the call but sends neither the reply nor the events; the test then
  // answers through Reply when it chooses, which lets it hold a request open.
  bool reply = true;
  std::vector<json> events;  // published after the reply as events of the method
};

// The dock's side of the fake socket: answers every service the router
// publishes as its script says, and records the methods and data in order.
class ScriptedDock {
 public:
  // The worker starts in the body, when the members Run uses have been constructed. The socket is
  // held by reference and must outlive this object.
  explicit ScriptedDock(testing::FakeSocket& socket) : socket_(socket) {
    worker_.spawn([this](const Context& ctx) { Run(ctx); });
  }
  // Stops the worker explicitly, before the maps and the mutex it uses are destroyed.
  ~ScriptedDock() { worker_.stop(); }

  // Takes effect for later calls of the method and replaces an earlier script. A method without a
  // script gets the default Answer: a reply with result 0 and no events. Scripting {} therefore
  // restores that default.
  void Script(const std::string& method, Answer a) {
    const core::MutexLock lock(mu_);
    scripts_[method] = std::move(a);
  }
  std::vector<std::string> Methods() {
    const core::MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const auto& [m, d] : calls_) {
      out.push_back(m);
    }
    return out;
  }
  std::vector<std::pair<std::string, json>> Calls() {
    const core::MutexLock lock(mu_);
    return calls_;
  }
  // Answers the last call of the method, for a method scripted to get no
  // answer of its own.
  void Reply(const std::string& method, int result = 0) {
    json msg;
    {
      const core::MutexLock lock(mu_);
      // The request is copied so that the lock can be released before Deliver; the worker may be
      // recording another call meanwhile.
      msg = last_[method];
    }
    // The reply repeats the tid and bid of the request it answers, just as the automatic reply in
    // Run does. Invented ids would not tie it to the waiting call.
    socket_.Deliver("thing/product/D/services_reply",
                    {{"tid", msg["tid"]}, {"bid", msg["bid"]}, {"timestamp", 1}, {"gateway", "D"},
                     {"method", method}, {"data", {{"result", result}}}});
  }
  // Publishes an event of the method, as the dock does for progress.
  void Event(const std::string& method, const json& data) {
    // The tid and bid here are fixed, so an event identifies its job by method name alone. Two
    // actions waiting on one method could not be told apart by it, which is the reason for the
    // one-after-another rule tested below.
    socket_.Deliver("thing/product/D/events", {{"tid", "e"}, {"bid", "b"}, {"timestamp", 1}, {"gateway", "D"},
                                               {"need_reply", 0}, {"method", method}, {"data", data}});
  }

 private:
  void Run(const Context& ctx) {
    while (!ctx.done()) {
      // The wait is limited to 50 ms so that the loop keeps coming back to ctx.done(); an
      // unlimited wait on a silent socket would hold up the destructor.
      auto msg = socket_.NextPublished(50ms);
      // Messages on other topics are taken from the socket and dropped, so a test with this dock
      // cannot also read them through NextPublished.
      if (!msg || msg->first != "thing/product/D/services") {
        continue;
      }
      const std::string method = msg->second.value("method", "");
      Answer a;
      {
        // Recording happens before the reply goes out. Once a service call has returned with its
        // reply, its entry is therefore already in Calls(), and tests can compare the list without
        // waiting.
        const core::MutexLock lock(mu_);
        // A request without data is recorded as null, so expectations use null for steps that
        // carry no parameter.
        calls_.emplace_back(method, msg->second.value("data", json()));
        last_[method] = msg->second;
        if (auto it = scripts_.find(method); it != scripts_.end()) {
          a = it->second;
        }
      }
      if (!a.reply) {
        continue;
      }
      socket_.Deliver("thing/product/D/services_reply",
                      {{"tid", msg->second["tid"]}, {"bid", msg->second["bid"]}, {"timestamp", 1}, {"gateway", "D"},
                       {"method", method}, {"data", {{"result", a.result}}}});
      // Events follow the reply, in script order and from this one thread, so a scripted 50%
      // cannot overtake the ok that ends the job.
      for (const json& e : a.events) {
        Event(method, e);
      }
    }
  }

  testing::FakeSocket& socket_;
  core::Mutex mu_;
  std::map<std::string, Answer> scripts_ TARVO_GUARDED_BY(mu_);
  std::vector<std::pair<std::string, json>> calls_ TARVO_GUARDED_BY(mu_);
  std::map<std::string, json> last_ TARVO_GUARDED_BY(mu_);
  TaskGroup worker_;
};

// Builds event data in the shape parseProgress reads. The default result 0 means no dock error, so
// Progress("failed", 100) is a failure told by its status alone, while Progress("failed", 100,
// 316001) carries an error code.
json Progress(const std::string& status, int percent, int result = 0) {
  return {{"result", result}, {"output", {{"status", status}, {"progress", {{"percent", percent}}}}}};
}
// The usual successful job: one open event at 50%, then the ok that ends the wait. An action that
// awaits progress would not finish on the reply alone.
const std::vector<json> kDone = {Progress("in_progress", 50), Progress("ok", 100)};

struct Fixture {
  explicit Fixture(Config cfg = {}) : socket("D", "A") {
    auto made = router::New(cmpt, socket, nullptr);
    // ASSERT_TRUE returns from the function on failure and cannot be used in a constructor, so
    // this check reports and carries on.
    EXPECT_TRUE(made.has_value());
    router = *made;
    manager = New(cfg, cmpt, router);
    // The dock is created before Start can be called, so there is something to answer the
    // manager's first request.
    dock = std::make_unique<ScriptedDock>(socket);
  }
  ~Fixture() {
    // The manager's tasks stop first, while the dock can still answer requests they have under
    // way. The dock goes next, before the socket it refers to.
    tasks.stop();
    dock.reset();
  }
  // Returns once the last of the 25 services is defined, which means the others are too. It says
  // nothing about the manager's other parts: the telemetry tickers and the charger setting come up
  // on tasks of their own, and tests that need them wait separately.
  void Start() {
    tasks.spawn([m = manager](const Context& c) { (void)m->Start(c); });
    ASSERT_TRUE(Eventually([&] { return cmpt->Has("system/lock/off"); }));
  }

  std::shared_ptr<ServiceComponent> cmpt = std::make_shared<ServiceComponent>();
  testing::FakeSocket socket;
  std::shared_ptr<router::Router> router;
  std::shared_ptr<Manager> manager;
  std::unique_ptr<ScriptedDock> dock;
  TaskGroup tasks;
};

// The last response of a call.
const tt::CallableResponse& Final(const std::vector<tt::CallableResponse>& r) {
  static const tt::CallableResponse none{};
  return r.empty() ? none : r.back();
}

// Checks names, order, the hidden flag and the request schemas against one list, then stops the
// manager and expects the same list backwards among the removals. A new service has to be added at
// its right place in names.
TEST(SystemServices, TheTwentyFiveAreDefinedInOrderAndRemovedLastFirst) {
  const std::vector<std::string> names = {
      "system/reboot", "system/aircraft/on", "system/aircraft/off", "system/cover/open", "system/cover/open/force",
      "system/cover/close", "system/cover/close/force", "system/putter/open", "system/putter/close",
      "system/charger/on", "system/charger/off", "system/spotlight/on", "system/spotlight/off", "system/alarm/on",
      "system/alarm/off", "system/aircon/switchMode", "system/charger/mode/set", "system/storage/aircraft/format",
      "system/storage/dock/format", "/maintenance/battery/state/on", "/maintenance/battery/state/off",
      "system/debug/on", "system/debug/off", "system/lock/on", "system/lock/off"};
  std::vector<std::string> reversed(names.rbegin(), names.rend());
  Fixture f;
  f.Start();
  // The quiet-mode services are the property set's.
  auto ours = [](const std::string& name) { return name.find("quietMode") == std::string::npos; };
  std::vector<Defined> defined;
  for (const Defined& d : f.cmpt->DefinedServices()) {
    if (ours(d.name)) {
      defined.push_back(d);
    }
  }
  ASSERT_EQ(defined.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(defined[i].name, names[i]);
    EXPECT_EQ(defined[i].hidden, names[i] == "system/cover/close/force") << names[i];
    if (names[i] == "system/aircon/switchMode" || names[i] == "system/charger/mode/set") {
      const json schema = json::parse(defined[i].request);
      EXPECT_EQ(schema.value("type", ""), "number") << names[i];
      // The fallback -1 differs from the expected 0, so a schema without a default fails here. The
      // same holds for the empty type text above.
      EXPECT_EQ(schema.value("default", -1.0), 0.0) << names[i];
    } else {
      EXPECT_EQ(defined[i].request, "") << names[i] << " has no request schema";
    }
  }
  // Removal happens as Start winds down, so the tasks must have stopped before Removed() and the
  // remove events are read.
  f.tasks.stop();
  std::vector<std::string> removed;
  for (const std::string& name : f.cmpt->Removed()) {
    if (ours(name)) {
      removed.push_back(name);
    }
  }
  EXPECT_EQ(removed, reversed);
  const std::vector<std::string> events = f.cmpt->Events();
  for (const char* topic :
       {"system/info/dock/sn", "system/info/aircraft/sn", "system/lock/isOn", "system/aircraft/isOn"}) {
    // Counts exactly one removal per topic: a topic left defined gives 0 and one removed twice
    // gives 2.
    EXPECT_EQ(std::count(events.begin(), events.end(), std::string("remove ") + topic), 1) << topic;
  }
}

// Each case calls a service and compares what reached the dock, in full and in order:
// debug_mode_open, the case's steps, debug_mode_close. It then checks that the success line uses
// the service's own description.
TEST(SystemServices, EachServiceSendsItsStepsAndReportsInItsOwnWords) {
  struct Case {
    const char* service;
    std::string payload;
    std::vector<std::pair<std::string, json>> steps;  // between debug_mode_open and debug_mode_close
    const char* desc;
  };
  const json none = nullptr;
  // Service numbers are not always the dock's action numbers. For the air conditioner they are one
  // higher, so 3 sends action 2 and 1.0 sends action 0; the charger's 2 stays 2. A whole number
  // outside the known modes, such as 7 or 5, is still sent, as action -1. Opening the cover takes
  // two steps, the forced opening one.
  const std::vector<Case> cases = {
      {"system/reboot", "", {{"device_reboot", none}}, "reboot dock"},
      {"system/aircraft/on", "", {{"drone_open", none}}, "power aircraft on"},
      {"system/aircraft/off", "", {{"drone_close", none}}, "power aircraft off"},
      {"system/cover/open", "", {{"drone_open", none}, {"cover_open", none}}, "open cover"},
      {"system/cover/open/force", "", {{"cover_open", none}}, "force open cover"},
      {"system/cover/close", "", {{"cover_close", none}}, "close cover"},
      {"system/cover/close/force", "", {{"cover_force_close", none}}, "force close cover"},
      {"system/putter/open", "", {{"putter_open", none}}, "open putter"},
      {"system/putter/close", "", {{"putter_close", none}}, "close putter"},
      {"system/charger/on", "", {{"charge_open", none}}, "start charging"},
      {"system/charger/off", "", {{"charge_close", none}}, "stop charging"},
      {"system/spotlight/on", "", {{"supplement_light_open", none}}, "turn spotlight on"},
      {"system/spotlight/off", "", {{"supplement_light_close", none}}, "turn spotlight off"},
      {"system/alarm/on", "", {{"alarm_state_switch", {{"action", 1}}}}, "start alarm"},
      {"system/alarm/off", "", {{"alarm_state_switch", {{"action", 0}}}}, "stop alarm"},
      {"system/aircon/switchMode", "3", {{"air_conditioner_mode_switch", {{"action", 2}}}}, "set aircon mode"},
      {"system/aircon/switchMode", "7", {{"air_conditioner_mode_switch", {{"action", -1}}}}, "set aircon mode"},
      {"system/aircon/switchMode", "1.0", {{"air_conditioner_mode_switch", {{"action", 0}}}}, "set aircon mode"},
      {"system/charger/mode/set", "2", {{"battery_store_mode_switch", {{"action", 2}}}}, "set battery storage mode"},
      {"system/charger/mode/set", "5", {{"battery_store_mode_switch", {{"action", -1}}}}, "set battery storage mode"},
      {"system/storage/aircraft/format", "", {{"drone_format", none}}, "format aircraft storage"},
      {"system/storage/dock/format", "", {{"device_format", none}}, "format dock storage"},
      {"/maintenance/battery/state/on", "", {{"battery_maintenance_switch", {{"action", 1}}}},
       "enter battery maintenance mode"},
      {"/maintenance/battery/state/off", "", {{"battery_maintenance_switch", {{"action", 0}}}},
       "exit battery maintenance mode"},
  };
  Fixture f;
  // These methods run as jobs that finish through progress events, so they need kDone to end. The
  // light, alarm, air conditioner, charger-mode and maintenance switches are complete with the
  // reply and stay unscripted.
  for (const char* m : {"device_reboot", "drone_open", "drone_close", "cover_open", "cover_close",
                        "cover_force_close", "putter_open", "putter_close", "charge_open", "charge_close",
                        "device_format", "drone_format"}) {
    f.dock->Script(m, {.events = kDone});
  }
  f.Start();
  // One fixture serves the whole table and the dock's record keeps growing, so seen marks where
  // the current case's calls begin.
  std::size_t seen = 0;
  std::map<std::string, std::size_t> successes;
  for (const Case& c : cases) {
    const auto responses = f.cmpt->Call(c.service, c.payload);
    EXPECT_EQ(Final(responses).Status, tt::CallableStatusSuccess) << c.service << ": " << Final(responses).Msg;
    const auto calls = f.dock->Calls();
    std::vector<std::pair<std::string, json>> want = {{"debug_mode_open", none}};
    want.insert(want.end(), c.steps.begin(), c.steps.end());
    want.emplace_back("debug_mode_close", none);
    // Must hold before the range is built, as an offset past the end would be undefined. Taking
    // the range up to the end means that an extra call also fails the comparison.
    ASSERT_GE(calls.size(), seen + want.size()) << c.service;
    const std::vector<std::pair<std::string, json>> got(calls.begin() + static_cast<std::ptrdiff_t>(seen),
                                                        calls.end());
    EXPECT_EQ(got, want)
        << c.service << " " << c.payload;
    seen = calls.size();
    // Descriptions repeat in the table and the log is not cleared, so the expected count goes up
    // per description: the three air conditioner cases expect 1, 2 and then 3.
    EXPECT_EQ(f.cmpt->Logged(std::string(c.desc) + " successfully"), ++successes[c.desc]) << c.service;
  }
  // A dock error reads "failed to <description>; err: ...".
  f.dock->Script("supplement_light_close", {.result = 316001});
  const auto failed = f.cmpt->Call("system/spotlight/off");
  EXPECT_EQ(Final(failed).Status, tt::CallableStatusFailed);
  EXPECT_EQ(Final(failed).Msg.rfind("failed to turn spotlight off; err: service call failed: DJI returned an error: ", 0),
            0u)
      << Final(failed).Msg;
  // A parameter that is no number never reaches the dock.
  const std::size_t before = f.dock->Calls().size();
  // 2^64 - 1 is no -1.
  for (const char* payload : {"\"2\"", "2.5", "{}", "18446744073709551615"}) {
    // Each payload is JSON but not a whole number the parameter can hold: a text, a fraction, an
    // object and 2^64 - 1. The failure comes from parsing the request, before the runner is
    // reached.
    const auto bad = f.cmpt->Call("system/charger/mode/set", payload);
    EXPECT_EQ(Final(bad).Status, tt::CallableStatusFailed) << payload;
    EXPECT_EQ(Final(bad).Msg.rfind("failed to parse request; err: failed to unmarshal request", 0), 0u)
        << Final(bad).Msg;
  }
  // Not even debug_mode_open may have been sent, so the total is compared and not just the mode
  // switches.
  EXPECT_EQ(f.dock->Calls().size(), before);
}

// Opens the cover, the action with two steps, and looks at what it leaves behind: progress
// responses on the caller's channel and two log lines that name the action by its methods joined
// with "+".
TEST(SystemDebugMode, TheRunnerLogsItsMethodsAndProgressGoesToTheCaller) {
  Fixture f;
  f.dock->Script("drone_open", {.events = kDone});
  f.dock->Script("cover_open", {.events = kDone});
  f.Start();
  const auto responses = f.cmpt->Call("system/cover/open");
  ASSERT_FALSE(responses.empty());
  EXPECT_EQ(Final(responses).Status, tt::CallableStatusSuccess) << Final(responses).Msg;
  std::size_t halfway = 0;
  for (const auto& r : responses) {
    // Progress text follows other text in the message, so the search starts at the line break. The
    // two spaces before 50% come from the three-place padding of Print.
    halfway += r.Status == tt::CallableStatusProgress &&
                       r.Msg.find("\nstatus: in_progress; progress:  50%") != std::string::npos
                   ? 1
                   : 0;
  }
  EXPECT_GE(halfway, 2u) << "one for each of the two steps";
  bool running = false;
  bool ran = false;
  for (const std::string& line : f.cmpt->Lines()) {
    const json j = json::parse(line, nullptr, false);
    if (j.value("method", "") == "drone_open+cover_open") {
      running = running || j.value("msg", "") == "running debug method...";
      ran = ran || j.value("msg", "") == "debug method ran";
    }
  }
  EXPECT_TRUE(running);
  EXPECT_TRUE(ran);
}

// Makes drone_open fail in four ways, by its reply or by its final event. In each the caller gets
// the reason, cover_open is not sent although it is scripted to succeed, and debug mode is still
// left.
TEST(SystemDebugMode, AFailedStepEndsTheActionAndStillLeavesDebugMode) {
  struct Case {
    const char* name;
    Answer droneOpen;
    std::string error;  // the start of the failure's error text
  };
  const std::vector<Case> cases = {
      {"the reply carries a dock error", {.result = 316001}, "service call failed: DJI returned an error: "},
      {"the final event carries a dock error",
       {.events = {Progress("in_progress", 10), Progress("failed", 100, 316001)}},
       "DJI returned an error: "},
      {"the final event fails with result 0",
       {.events = {Progress("failed", 100)}},
       "DJI reported job status: failed"},
      {"a final event without a result is read as result 0",
       {.events = {json{{"output", {{"status", "canceled"}}}}}},
       "DJI reported job status: canceled"},
  };
  for (const Case& c : cases) {
    // A new fixture per case, so that Methods() starts empty and can be compared as a whole.
    Fixture f;
    f.dock->Script("drone_open", c.droneOpen);
    f.dock->Script("cover_open", {.events = kDone});
    f.Start();
    const auto r = f.cmpt->Call("system/cover/open");
    EXPECT_EQ(Final(r).Status, tt::CallableStatusFailed) << c.name;
    EXPECT_EQ(Final(r).Msg.rfind("failed to open cover; err: " + c.error, 0), 0u) << c.name << ": " << Final(r).Msg;
    EXPECT_EQ(f.dock->Methods(), (std::vector<std::string>{"debug_mode_open", "drone_open", "debug_mode_close"}))
        << c.name;
  }
  // Debug mode that cannot be entered sends nothing more.
  Fixture f;
  f.dock->Script("debug_mode_open", {.result = 1});
  f.Start();
  const auto r = f.cmpt->Call("system/cover/close");
  EXPECT_EQ(Final(r).Msg.rfind("failed to close cover; err: failed to enter debug mode: service call failed: ", 0),
            0u)
      << Final(r).Msg;
  // No debug_mode_close here: an entry the dock refused is not counted, so there is nothing to
  // leave.
  EXPECT_EQ(f.dock->Methods(), std::vector<std::string>{"debug_mode_open"});
}

// Cancels an action while it waits for progress. The caller gets the context's error, yet
// debug_mode_close must still be sent and its reply awaited, which could not work on the context
// that has just ended.
TEST(SystemDebugMode, ACancelledActionLeavesDebugModeOnAContextOfItsOwn) {
  Fixture f;
  f.dock->Script("cover_close", {});  // replied to, but no progress follows
  f.Start();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<tt::CallableResponse> r;
  std::jthread call([&, ctx = ctx] { r = f.cmpt->Call("system/cover/close", "", ctx); });
  // Two calls, debug_mode_open and cover_close, mean that the action itself has been sent.
  // Cancelling sooner could end it while it is still entering debug mode, which is another path.
  ASSERT_TRUE(Eventually([&] { return f.dock->Methods().size() == 2; }));
  cancel();
  // r is written by the thread, so it may be read only after the join.
  call.join();
  EXPECT_EQ(Final(r).Msg, "failed to close cover; err: context canceled");
  ASSERT_TRUE(Eventually([&] { return f.dock->Methods().size() == 3; }));
  EXPECT_EQ(f.dock->Methods().back(), "debug_mode_close");
  // The dock's reply to the exit is still awaited.
  EXPECT_TRUE(Eventually([&] { return f.cmpt->Logged("debug mode exited") == 1; }));
}

// Uses DebugModes without a manager so that the counter and the override can be read directly.
// Entries by actions raise the counter; an exit sends debug_mode_close just when the counter
// reaches 0 and no manual hold is set. The blocks build on each other's state, so their order
// matters.
TEST(SystemDebugMode, TheCounterAndTheManualOverrideHoldDebugMode) {
  const auto log = logging::Nop();
  testing::FakeSocket socket("D", "A");
  auto cmpt = std::make_shared<testing::FakeComponent>();
  auto made = router::New(cmpt, socket, nullptr);
  ASSERT_TRUE(made.has_value());
  ScriptedDock dock(socket);
  DebugModes modes(cmpt->GetLogger("system"), *made);
  const Context bg = Context::Background();

  // Two actions in debug mode: only the exit of the last one leaves it.
  ASSERT_TRUE(modes.enterDebugModeAuto(bg).has_value());
  ASSERT_TRUE(modes.enterDebugModeAuto(bg).has_value());
  EXPECT_EQ(modes.Counter(), 2);
  // Takes the counter from 2 to 1 and sends nothing. The second exit takes it to 0 and sends the
  // single close in the list below, against two opens, since an entry sends its open even when
  // debug mode is already on.
  ASSERT_TRUE(modes.exitDebugModeAuto(bg).has_value());
  EXPECT_EQ(cmpt->Logged("not exiting debug mode now because a debug task is still running"), 1u);
  ASSERT_TRUE(modes.exitDebugModeAuto(bg).has_value());
  EXPECT_EQ(dock.Methods(),
            (std::vector<std::string>{"debug_mode_open", "debug_mode_open", "debug_mode_close"}));

  // The manual hold: an action's exit sends nothing; the manual exit does.
  ASSERT_TRUE(modes.EnterDebugMode(bg).has_value());
  ASSERT_TRUE(modes.enterDebugModeAuto(bg).has_value());
  ASSERT_TRUE(modes.exitDebugModeAuto(bg).has_value());
  EXPECT_EQ(cmpt->Logged("not exiting debug mode now because of manual override"), 1u);
  // Three calls from the block above, plus the manual open and the action's open, make 5. A close
  // from the action's exit would have made it 6.
  EXPECT_EQ(dock.Methods().size(), 5u);
  ASSERT_TRUE(modes.ExitDebugMode(bg).has_value());
  EXPECT_EQ(dock.Methods().back(), "debug_mode_close");
  EXPECT_FALSE(modes.ManualOverride());

  // A failed manual exit still clears the override.
  ASSERT_TRUE(modes.EnterDebugMode(bg).has_value());
  // The dock now refuses the exit. The override must be cleared all the same, or later actions
  // would go on keeping debug mode on for a hold that nobody has any more.
  dock.Script("debug_mode_close", {.result = 1});
  const Status s = modes.ExitDebugMode(bg);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().what().rfind("failed to exit debug mode: ", 0), 0u) << s.error().what();
  EXPECT_FALSE(modes.ManualOverride());
  dock.Script("debug_mode_close", {});

  // The counter is 8 bits wide: the 256th action is refused, unsent.
  for (int i = 0; i < 255; ++i) {
    ASSERT_TRUE(modes.enterDebugModeAuto(bg).has_value()) << i;
  }
  const std::size_t sent = dock.Methods().size();
  const Status refused = modes.enterDebugModeAuto(bg);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "too many debug actions running");
  EXPECT_EQ(dock.Methods().size(), sent);
  EXPECT_EQ(modes.Counter(), 255);
  // A failed entry does not count.
  ASSERT_TRUE(modes.exitDebugModeAuto(bg).has_value());
  dock.Script("debug_mode_open", {.result = 1});
  EXPECT_FALSE(modes.enterDebugModeAuto(bg).has_value());
  EXPECT_EQ(modes.Counter(), 254);
}

// Two forced openings wait for the same cover_open event. If they ran together, the first failure
// event would end both; the test shows that it ends the first alone and that the second then runs
// from the start.
TEST(SystemDebugMode, ActionsThatAwaitTheSameEventRunOneAfterAnother) {
  Fixture f;
  f.dock->Script("cover_open", {});  // the test sends the progress itself
  f.Start();
  std::vector<tt::CallableResponse> first;
  std::vector<tt::CallableResponse> second;
  std::jthread a([&] { first = f.cmpt->Call("system/cover/open/force"); });
  // The second call, cover_open, is the sign that the first action is under way. The event below
  // is sent once, so the action has to be listening by the time its request is seen.
  ASSERT_TRUE(Eventually([&] { return f.dock->Methods().size() == 2; }));
  std::jthread b([&] { second = f.cmpt->Call("system/cover/open/force"); });
  // The second is under way; it waits for the first to end before it
  // enters debug mode.
  ASSERT_TRUE(Eventually([&] { return f.cmpt->Logged("running debug method...") == 2; }));
  f.dock->Event("cover_open", Progress("failed", 100, 316001));
  a.join();
  // Five calls mean the first action's three and the second's open and cover_open. The close in
  // third place shows that the first left debug mode completely before the second entered it.
  ASSERT_TRUE(Eventually([&] { return f.dock->Methods().size() == 5; }));
  EXPECT_EQ(f.dock->Methods(), (std::vector<std::string>{"debug_mode_open", "cover_open", "debug_mode_close",
                                                         "debug_mode_open", "cover_open"}));
  f.dock->Event("cover_open", Progress("ok", 100));
  b.join();
  EXPECT_EQ(Final(first).Status, tt::CallableStatusFailed);
  EXPECT_EQ(Final(second).Status, tt::CallableStatusSuccess) << Final(second).Msg;
}

// Turns lock mode on through its service, tries the five refused actions and checks the whole
// error text, which joins the action's description with the kLocked text from the header.
TEST(SystemLockMode, TheOpeningActionsAreRefusedBeforeAnythingIsSent) {
  Fixture f;
  f.Start();
  ASSERT_FALSE(f.manager->IsLockModeOn());
  ASSERT_EQ(Final(f.cmpt->Call("system/lock/on")).Status, tt::CallableStatusSuccess);
  EXPECT_TRUE(f.manager->IsLockModeOn());
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"system/cover/open", "failed to open cover; err: cannot open cover and turn on aircraft while lock mode is on"},
      {"system/cover/open/force", "failed to force open cover; err: cannot open cover while lock mode is on"},
      {"system/putter/open", "failed to open putter; err: cannot open putter while lock mode is on"},
      {"system/spotlight/on", "failed to turn spotlight on; err: cannot turn spotlight on while lock mode is on"},
      {"system/alarm/on", "failed to start alarm; err: cannot start alarm while lock mode is on"},
  };
  for (const auto& [service, msg] : refused) {
    const auto r = f.cmpt->Call(service);
    EXPECT_EQ(Final(r).Status, tt::CallableStatusFailed) << service;
    EXPECT_EQ(Final(r).Msg, msg);
  }
  // Empty also of debug_mode_open: the refusal comes before the runner enters debug mode, and lock
  // mode itself was switched without a request to the dock.
  EXPECT_TRUE(f.dock->Methods().empty());
  // Everything else passes.
  EXPECT_EQ(Final(f.cmpt->Call("system/spotlight/off")).Status, tt::CallableStatusSuccess);
  EXPECT_EQ(f.dock->Methods(),
            (std::vector<std::string>{"debug_mode_open", "supplement_light_close", "debug_mode_close"}));
  // Lock mode itself is never sent; leaving it twice is harmless.
  ASSERT_EQ(Final(f.cmpt->Call("system/lock/off")).Status, tt::CallableStatusSuccess);
  ASSERT_EQ(Final(f.cmpt->Call("system/lock/off")).Status, tt::CallableStatusSuccess);
  EXPECT_FALSE(f.manager->IsLockModeOn());
  EXPECT_EQ(f.dock->Methods().size(), 3u);
}

// Wraps data as a state report from the dock, gateway D. Tests may deliver the same report
// repeatedly until the part they wait for has subscribed.
json DockOsd(json data) {
  return {{"tid", "t"}, {"bid", "b"}, {"timestamp", 1}, {"gateway", "D"}, {"data", std::move(data)}};
}

// How many charger-mode switches the dock received.
std::size_t Switches(ScriptedDock& dock) {
  // Methods() returns a new copy at each call, so begin and end have to come from this one stored
  // copy.
  const auto m = dock.Methods();
  return static_cast<std::size_t>(std::count(m.begin(), m.end(), "battery_store_mode_switch"));
}

// Without a configured mode a report from the dock changes what the manager knows and sends
// nothing. SetChargerMode then sets the target and pushes it inside debug mode, and a push that
// fails is returned to the caller.
TEST(SystemChargerMode, NothingIsPushedUntilAModeIsChosen) {
  Fixture f;
  f.Start();
  // Reported until the setting, which subscribes on its own task, hears it.
  ASSERT_TRUE(Eventually([&] {
    f.socket.Deliver("thing/product/D/osd", DockOsd({{"battery_store_mode", 2}}));
    return f.cmpt->Logged("no target value defined; skipping callback") >= 1;
  }));
  EXPECT_EQ(f.manager->ChargerMode(), ChargerMode::kStandby);
  EXPECT_TRUE(f.dock->Methods().empty());
  // kScheduled goes out as action 1. The comparison below needs no wait, because SetChargerMode
  // returns after the push has ended.
  ASSERT_TRUE(f.manager->SetChargerMode(Context::Background(), ChargerMode::kScheduled).has_value());
  EXPECT_EQ(f.dock->Calls(), (std::vector<std::pair<std::string, json>>{{"debug_mode_open", nullptr},
                                                                        {"battery_store_mode_switch", {{"action", 1}}},
                                                                        {"debug_mode_close", nullptr}}));
  // A failed push keeps the mode and says it will retry.
  f.dock->Script("battery_store_mode_switch", {.result = 1});
  const Status failed = f.manager->SetChargerMode(Context::Background(), ChargerMode::kStandby);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().what().rfind("failed to push setting now; will retry on next callback: ", 0), 0u)
      << failed.error().what();
}

// The configured mode is kScheduled and the dock reports 2, so a push starts from the report's
// callback. The test stretches its requests with a manual clock to show that the time limit
// applies to a single request and not to the push as a whole.
TEST(SystemChargerMode, APushFromAReportMayTakeItsThreeRequestsFullTime) {
  // Declared before the fixture so that the manager starts on the manual clock and is stopped
  // before real time returns.
  ScopedManualClock clock;
  Fixture f({.ChargerMode = ChargerMode::kScheduled});
  f.dock->Script("debug_mode_open", {.reply = false});
  f.dock->Script("battery_store_mode_switch", {.reply = false});
  f.Start();
  // Reported until the setting, which subscribes on its own task, hears it;
  // the reports after the first wait for its push, then back off.
  ASSERT_TRUE(Eventually([&] {
    f.socket.Deliver("thing/product/D/osd", DockOsd({{"battery_store_mode", 2}}));
    return f.dock->Methods().size() == 1;
  }));
  // Each request takes most of its own 30 s; together they pass 30 s.
  clock.Advance(25s);
  f.dock->Reply("debug_mode_open");
  // Wait for the switch to be sent before moving the clock again. Otherwise the next 25 s could
  // fall on the first request, taking it to 50 s and past its 30 s limit.
  ASSERT_TRUE(Eventually([&] { return Switches(*f.dock) == 1; }));
  clock.Advance(25s);
  f.dock->Reply("battery_store_mode_switch");
  // The third request is debug_mode_close, which is unscripted and so answered at once. By then 50
  // s have passed since the push began.
  ASSERT_TRUE(Eventually([&] { return f.dock->Methods().size() == 3; }));
  EXPECT_TRUE(Eventually([&] { return f.cmpt->Logged("setting pushed") == 1; }));
  EXPECT_EQ(f.cmpt->Logged("failed to push setting"), 0u);
}

// The values sent on a topic, as JSON texts.
std::vector<std::string> SentOn(testing::FakeComponent& cmpt, const std::string& topic) {
  std::vector<std::string> out;
  for (const auto& [t, v] : cmpt.Sent()) {
    if (t == topic) {
      out.push_back(v);
    }
  }
  return out;
}

// Whether the every-second sends have ended their passes: a tick while one
// still runs would be skipped.
bool SendsEnded() {
  // Looks for running threads with the two names of the send passes. Call it between two clock
  // steps; its false result means that a pass was still running when the wait ran out.
  return Eventually([] {
    return tarvo::testing::ThreadsNamed(
               [](std::string_view n) { return n == "system-sn" || n == "system-lock"; }) == 0;
  });
}

// Steps the clock one second at a time and expects one sample per topic and step. It also covers
// the order of sources for the aircraft's number: the router's "A" first, then the dock's report
// once there is one.
TEST(SystemTelemetry, SerialNumbersAndLockModeGoOutEverySecond) {
  ScopedManualClock clock;
  Fixture f;
  f.Start();
  // The topic definitions show that both tickers are in place. Moving the clock before that could
  // leave a ticker without its first second.
  ASSERT_TRUE(Eventually([&] {
    const auto e = f.cmpt->Events();
    return std::count(e.begin(), e.end(), "define system/info/aircraft/sn") == 1 &&
           std::count(e.begin(), e.end(), "define system/lock/isOn") == 1;
  }));
  EXPECT_TRUE(SentOn(*f.cmpt, "system/info/dock/sn").empty()) << "the first sample comes after one second";
  EXPECT_EQ(tarvo::testing::ThreadsNamed([](std::string_view n) {
              return n == "system-sn" || n == "system-lock" || n == "system-status";
            }),
            0u)
      << "no thread waits for the next second";
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return SentOn(*f.cmpt, "system/lock/isOn").size() == 1; }));
  // Serial numbers and lock mode are sent by separate passes, so each gets its own wait. The
  // dock's number is then checked without one, which relies on the same pass sending it before the
  // aircraft's.
  ASSERT_TRUE(Eventually([&] { return SentOn(*f.cmpt, "system/info/aircraft/sn").size() == 1; }));
  EXPECT_EQ(SentOn(*f.cmpt, "system/info/dock/sn"), std::vector<std::string>{"\"D\""});
  EXPECT_EQ(SentOn(*f.cmpt, "system/info/aircraft/sn"), std::vector<std::string>{"\"A\""}) << "the router's";
  EXPECT_EQ(SentOn(*f.cmpt, "system/lock/isOn"), std::vector<std::string>{"false"});
  // The dock's report of its aircraft comes first. Reported until heard: the
  // part that reads it subscribes on a task of its own.
  ASSERT_TRUE(Eventually([&] {
    f.socket.Deliver("thing/product/D/osd", {{"tid", "t"}, {"bid", "b"}, {"timestamp", 1}, {"gateway", "D"},
                                             {"data", {{"sub_device", {{"device_sn", "AIR9"}}}}}});
    return f.manager->AircraftSn().value_or("") == "AIR9";
  }));
  ASSERT_TRUE(f.manager->EnterLockMode(Context::Background()).has_value());
  // Without this wait the next second could arrive during the first pass and be skipped, and the
  // waits for a second sample would run out.
  ASSERT_TRUE(SendsEnded());
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return SentOn(*f.cmpt, "system/lock/isOn").size() == 2; }));
  ASSERT_TRUE(Eventually([&] { return SentOn(*f.cmpt, "system/info/aircraft/sn").size() == 2; }));
  EXPECT_EQ(SentOn(*f.cmpt, "system/info/aircraft/sn").back(), "\"AIR9\"");
  EXPECT_EQ(SentOn(*f.cmpt, "system/lock/isOn").back(), "true");
  f.tasks.stop();
}

// With neither number known, both getters return an error and the ticker must stay silent on the
// serial-number topics, sending no empty text.
TEST(SystemTelemetry, AnUnknownSerialNumberIsNotSent) {
  ScopedManualClock clock;
  auto cmpt = std::make_shared<ServiceComponent>();
  testing::FakeSocket socket;  // knows neither number
  auto made = router::New(cmpt, socket, nullptr);
  ASSERT_TRUE(made.has_value());
  auto manager = New({}, cmpt, *made);
  EXPECT_FALSE(manager->DockSn().has_value());
  EXPECT_FALSE(manager->AircraftSn().has_value());
  TaskGroup tasks;
  tasks.spawn([manager](const Context& c) { (void)manager->Start(c); });
  ASSERT_TRUE(Eventually([&] { return cmpt->Has("system/lock/off"); }));
  // Each of the two tickers defines its own topics once it runs.
  ASSERT_TRUE(Eventually([&] {
    const auto e = cmpt->Events();
    return std::count(e.begin(), e.end(), "define system/info/aircraft/sn") == 1 &&
           std::count(e.begin(), e.end(), "define system/lock/isOn") == 1;
  }));
  clock.Advance(1s);
  // The lock-mode sample proves that the second has passed, which the silent serial-number topics
  // cannot show by themselves.
  ASSERT_TRUE(Eventually([&] { return SentOn(*cmpt, "system/lock/isOn").size() == 1; }));
  // Lets the first serial-number pass finish, so that the empty lists at the end cover at least
  // one complete pass and are not just read too early.
  ASSERT_TRUE(SendsEnded());
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return SentOn(*cmpt, "system/lock/isOn").size() == 2; }));
  EXPECT_TRUE(SentOn(*cmpt, "system/info/dock/sn").empty());
  EXPECT_TRUE(SentOn(*cmpt, "system/info/aircraft/sn").empty());
  tasks.stop();
}

}  // namespace
}  // namespace tarvo::dji::system::manager_test
