// The "system" component built outside the factory with a recording
// advertiser and fixture trees for the host: its settings, what it
// advertises and registers, the 1 s tick of "cpu" and "processes" on the
// manual clock, the pause of a paced topic whose first sample failed, and
// the inventory services' answers.
#include "internal/components/int/system/component.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "internal/shared/procfs/procfs.h"
#include "testing/support/process_resources.h"
#include "testing/support/recording_advertiser_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::system {
namespace {

using namespace std::chrono_literals;
using embedded_types::testutil::ComponentContext;
using nlohmann::json;
using tarvo::testing::Eventually;
using tarvo::testing::RecordingAdvertiser;

// One active subscription as the subscription manager runs it: the topic's
// callback on a task of its own, each message's text recorded, the next one
// asked for `next` later.
class Subscription {
 public:
  // Starts the callback at once, under a child of the parent context, so that Stop() ends this
  // subscription and leaves others on the same parent running.
  Subscription(const types::OnSubscribeCallback& callback, const Context& parent, std::chrono::nanoseconds next) {
    auto [ctx, cancel] = WithCancel(parent);
    cancel_ = cancel;
    task_ = std::make_unique<Task>(ctx, [this, callback, next](const Context& c) {
      callback(c, types::TarvoURI(), [this, next](types::TelemetryMessagePtr m) {
        // Encoded before the lock is taken. A payload without a JSON form is still recorded, as a
        // marker, so the number of texts stays the number of messages.
        auto bytes = m->Payload()->Bytes(types::JSONPayloadCodec);
        const core::MutexLock lock(mu_);
        texts_.push_back(bytes ? *bytes : std::string("(no JSON)"));
        // This answer sets the pace of the topics timed by their subscribers; "cpu" and
        // "processes" do not read it.
        return types::EmissionResult{.NextReadyIn = next, .EmitUnchanged = false};
      });
    });
  }
  // The task's lambda uses this object, so it must be stopped before the members go.
  ~Subscription() { Stop(); }
  void Stop() {
    if (task_) {
      // The topic's loop leaves only when its context ends, so the cancel comes before the stop.
      // With task_ reset, a second call, such as the destructor's after an explicit Stop(), does
      // nothing.
      cancel_();
      task_->stop();
      task_.reset();
    }
  }
  std::vector<std::string> Texts() {
    const core::MutexLock lock(mu_);
    // Returns a copy, so a test can look through it while the subscription's task goes on adding
    // texts.
    return texts_;
  }

 private:
  core::Mutex mu_;
  std::vector<std::string> texts_ TARVO_GUARDED_BY(mu_);
  CancelFunc cancel_;
  std::unique_ptr<Task> task_;
};

// Holds one environment in which a test may start several runs in turn. Files are written with
// Write(), before the start or between samples, and a test that needs other sources changes them
// before Start(), because the component gets its own copy when it is built. The advertiser lives
// as long as the fixture and keeps the topics of earlier runs.
class SystemComponent : public ::testing::Test {
 protected:
  SystemComponent() { registry::Register(env.ctx, std::shared_ptr<types::TelemetryAdvertiser>(advertiser)); }
  ~SystemComponent() override { Stop(); }

  void Write(const std::string& path, const std::string& text) {
    // Parents are created as needed, and an existing file is truncated, so writing a path again
    // replaces its content between two samples.
    std::filesystem::create_directories(std::filesystem::path(dir_ / path).parent_path());
    std::ofstream(dir_ / path, std::ios::trunc) << text;
  }
  // Runs the component with the settings on the fixture trees.
  void Start(const std::optional<json>& settings = json::object()) {
    auto config = std::make_shared<types::ComponentConfig>();
    config->ID = kKind;
    // Keeps two cases apart: nullopt leaves the Settings pointer null, while json(nullptr) gives a
    // valid pointer to a JSON null.
    if (settings) {
      config->Settings = std::make_shared<const json>(*settings);
    }
    // The run looks its configuration up in the context, so each start registers the new one
    // first.
    registry::Register(env.ctx, config);
    {
      const core::MutexLock lock(mu_);
      // Cleared before the new run starts, so Result() cannot return the outcome of the previous
      // one.
      result_.reset();
    }
    component = std::make_shared<C>(*dependency::Get<logging::Logger>(env.ctx), sources);
    embedded_types::InitEmbeddedTypes(*component, env.ctx);
    // A child context lets Stop() end the run alone; env.ctx stays usable for another start.
    auto [run_ctx, cancel] = WithCancel(env.ctx);
    end_ = cancel;
    run_ = std::make_unique<Task>(run_ctx, [this](const Context& c) {
      // Run blocks until its context ends, so the lock is taken only afterwards; holding it across
      // the call would block Result() for the whole run.
      Status status = component->Run(c);
      const core::MutexLock lock(mu_);
      result_ = std::move(status);
    });
  }
  void Stop() {
    // Also needed after a run that failed by itself, since run_ stays set until here. The embedded
    // parts are stopped last, when the run that uses them is over. A second call, such as the
    // destructor's, finds run_ empty and does nothing.
    if (run_) {
      end_();
      run_->stop();
      run_.reset();
      embedded_types::StopEmbeddedTypes(*component);
    }
  }
  std::optional<Status> Result() {
    const core::MutexLock lock(mu_);
    // Empty while the run is still going, which is how a test tells waiting from finished.
    return result_;
  }
  // Waits for the exact total over all runs of the test, not for the topics of the latest run
  // alone.
  bool Advertised(std::size_t n) { return Eventually([&] { return advertiser->Topics().size() == n; }); }
  std::unique_ptr<Subscription> Subscribe(const std::string& topic, std::chrono::nanoseconds next = 1s) {
    auto t = advertiser->Find(topic);
    EXPECT_TRUE(t.has_value()) << topic;
    // An unknown topic fails the test and gives null, so callers that use the result depend on
    // Advertised() having succeeded first.
    return t ? std::make_unique<Subscription>(t->callback, env.ctx, next) : nullptr;
  }
  // Every response of one call of the service.
  std::vector<types::CallableResponse> Call(const std::string& service) {
    auto queue = component->HandleCall(env.ctx, embedded_types::testutil::Request("system", service, "{\"x\":1}"));
    EXPECT_TRUE(queue) << queue.error().what();
    std::vector<types::CallableResponse> responses;
    if (!queue) {
      return responses;
    }
    // The loop ends when the queue gives no more responses; the 30 s bound keeps a call that never
    // finishes from hanging the test.
    auto [bounded, cancel] = WithTimeout(env.ctx, 30s);
    while (auto response = (*queue)->receive(bounded)) {
      responses.push_back(*response);
    }
    cancel();
    return responses;
  }
  std::vector<json> Lines(std::string_view msg) const { return env.LinesWith(msg); }

  ComponentContext env{kKind, ""};
  std::shared_ptr<RecordingAdvertiser> advertiser = std::make_shared<RecordingAdvertiser>(kKind, "");
  tarvo::testing::TempDir dir_;
  Sources sources{.roots = {.sys = dir_ / "sys", .proc = dir_ / "proc", .dev = dir_ / "dev"}, .iw = "iw"};
  std::shared_ptr<C> component;

 private:
  // Ends the current run's context; set by Start() and called only while run_ is set.
  CancelFunc end_;
  std::unique_ptr<Task> run_;
  core::Mutex mu_;
  std::optional<Status> result_ TARVO_GUARDED_BY(mu_);
};

TEST_F(SystemComponent, SettingsThatAreNoObjectFailTheRunBeforeAnythingIsAdded) {
  struct Case {
    std::optional<json> settings;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{json::object(), true},
                                         {json{{"anything", {1, 2}}}, true},
                                         {json(nullptr), true},
                                         {std::nullopt, true},
                                         {json(5), false},
                                         {json("text"), false},
                                         {json::array(), false}}) {
    SCOPED_TRACE(c.settings ? c.settings->dump() : "absent");
    // Taken anew for each case because topics add up: the second accepted run waits for 12, not 6.
    const std::size_t before = advertiser->Topics().size();
    SystemComponent::Start(c.settings);
    if (c.ok) {
      EXPECT_TRUE(Advertised(before + 6));
      EXPECT_FALSE(Result().has_value()) << "Run waits for its context";
      Stop();
      ASSERT_TRUE(Result().has_value());
      EXPECT_TRUE(Result()->has_value()) << Result()->error().what();
    } else {
      // A refused run returns without its context being ended, so the result is awaited before
      // Stop().
      ASSERT_TRUE(Eventually([&] { return Result().has_value(); }));
      ASSERT_FALSE(Result()->has_value());
      EXPECT_TRUE(std::string(Result()->error().what()).starts_with("failed to unmarshal settings: "))
          << Result()->error().what();
      // Not even getServices and getTelemetry are there: the settings are refused before the first
      // service is added.
      EXPECT_TRUE(component->GetCallableDefinitions(embedded_types::testutil::Query(types::kTreelikeQueryAll)).empty());
      Stop();
    }
  }
  // Four of the seven cases are accepted, with six topics each.
  EXPECT_EQ(advertiser->Topics().size(), 6u * 4) << "nothing advertised by the refused runs";
}

TEST_F(SystemComponent, TopicsAndServicesAreAddedInOrderWithTheirDocuments) {
  Start();
  ASSERT_TRUE(Advertised(6));
  std::vector<std::string> names;
  for (const auto& t : advertiser->Topics()) {
    names.push_back(t.topic);
    // The intervals appear in nanoseconds: kDefaultInterval is 1 s, or 1000000000, and
    // kMinInterval is 100 ms, or 100000000. The order of the three entries is checked too.
    EXPECT_EQ(t.applied, (std::vector<std::string>{"schema", "default 1000000000", "min 100000000"})) << t.topic;
    const json doc = json::parse(t.schema);
    EXPECT_EQ(doc["$id"], "/system/" + t.topic) << "an empty instance name is the kind's";
    EXPECT_EQ(doc["$schema"], "https://json-schema.org/draft-07/schema#");
    EXPECT_EQ(doc["hidden"], false);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"block", "hwmon", "cpu", "processes", "memory", "network"}));
  // Removes the three members checked above, leaving what the topic's own schema builder produced.
  const auto body = [&](const std::string& topic) {
    json doc = json::parse(advertiser->Find(topic)->schema);
    doc.erase("$id");
    doc.erase("$schema");
    doc.erase("hidden");
    return doc;
  };
  EXPECT_EQ(body("block"), json::parse(R"({"type":"object","properties":{"partitions":{"type":"object"}}})"));
  EXPECT_EQ(body("hwmon"), json::parse(R"({"type":"object","properties":{"chips":{"type":"array","default":[]}}})"));
  EXPECT_EQ(body("memory"), json::parse(R"({"type":"object","properties":{
    "total":{"type":"integer","default":0},"free":{"type":"integer","default":0},"used":{"type":"integer","default":0}}})"));
  EXPECT_EQ(body("cpu"), json::parse(R"({"type":"object","properties":{
    "agg":{"type":"number","default":0},
    "cpus":{"type":"array","default":[],"items":{"type":"object","properties":{
      "proc":{"type":"integer","default":0},"model":{"type":"string","default":""},
      "clock":{"type":"number","default":0},"usage":{"type":"number","default":0}}}}}})"));
  EXPECT_EQ(body("processes"), json::parse(R"({"type":"object","properties":{
    "processes":{"type":"array","default":[],"items":{"type":"object","properties":{
      "pid":{"type":"integer","default":0},"ppid":{"type":"integer","default":0},"nice":{"type":"integer","default":0},
      "name":{"type":"string","default":""},"cmd":{"type":"string","default":""},
      "cpu":{"type":"number","default":0},"mem":{"type":"integer","default":0}}}}}})"));
  EXPECT_EQ(body("network"), json::parse(R"({"type":"object","properties":{"nics":{"type":"object",
    "additionalProperties":false,"patternProperties":{".*":{"type":"object","properties":{
      "iface":{"type":"string","default":""},"rxbytes":{"type":"integer","default":0},
      "txbytes":{"type":"integer","default":0},
      "addresses":{"type":"array","default":[],"items":{"type":"object","properties":{
        "ip":{"type":"string","default":""},"mask":{"type":"string","default":""}}}},
      "wifiDevice":{"type":"object","properties":{"rssi":{"type":"integer","default":0}}}}}}}}})"));

  const auto definitions = component->GetCallableDefinitions(embedded_types::testutil::Query(types::kTreelikeQueryAll));
  for (const char* service : {"getServices", "getTelemetry", "static/cpu", "static/memory", "static/block",
                              "static/topology", "static/network", "static/gpu", "static/chassis", "static/bios",
                              "static/baseboard", "static/product"}) {
    EXPECT_TRUE(definitions.contains(service)) << service;
  }
  // The ten inventory services plus getServices and getTelemetry; the exact size also rules out a
  // service that is not listed.
  EXPECT_EQ(definitions.size(), 12u);
  const auto& bios = definitions.at("static/bios")->Schema;
  EXPECT_EQ(json::parse(bios.RequestSchema), json::parse(R"({"$id":"/system/static/bios",
    "$schema":"https://json-schema.org/draft-07/schema#","hidden":false,"type":"null"})"));
  EXPECT_EQ(json::parse(bios.ResponseSchema), json::parse(R"({"$id":"/system/static/bios",
    "$schema":"https://json-schema.org/draft-07/schema#","type":"object"})"));
}

TEST_F(SystemComponent, CpuSamplesOncePerTickAgainstTheSeedAndNothingBeforeTheFirst) {
  // The counters after the name start with user, nice, system and idle time, so cpu0 begins with
  // 100 busy and 100 idle. The "cpu" line stays at zero throughout, so the expected agg cannot
  // come from it.
  Write("proc/stat", "cpu  0 0 0 0\ncpu0 100 0 0 100 0 0 0 0 0 0\n");
  Write("proc/cpuinfo", "processor : 0\nmodel name : Alpha\ncpu MHz : 2399.96\n");
  // Installed before the start so that the tickers are made on the manual clock.
  core::ScopedManualClock clock;
  Start();
  ASSERT_TRUE(Advertised(6));

  // Ended before its first tick: nothing.
  auto early = Subscribe("cpu", 0s);
  // Time may move only once the ticker is armed; advancing earlier would shift its first tick.
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 1s));
  clock.Advance(999ms);
  early->Stop();
  EXPECT_TRUE(early->Texts().empty());

  auto sub = Subscribe("cpu", 0s);
  // The seed is read before the ticker is made, so an armed ticker also means that the old
  // counters have been read and the file can be changed.
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 1s));
  Write("proc/stat", "cpu  0 0 0 0\ncpu0 130 0 0 110 0 0 0 0 0 0\n");
  clock.Advance(999ms);
  EXPECT_TRUE(sub->Texts().empty()) << "the subscribers' pacing does not speed the tick";
  clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return sub->Texts().size() == 1; }));
  // Busy time grew by 130 - 100 = 30 and idle time by 110 - 100 = 10, so usage is 30 / 40 = 0.75,
  // and agg is the same with one core. The clock of 2399.96 MHz is cut to 2399, not rounded. The
  // members come in record order, with cpus before agg, though the schema names agg first.
  EXPECT_EQ(sub->Texts()[0], R"({"cpus":[{"proc":0,"model":"Alpha","clock":2399.0,"usage":0.75}],"agg":0.75})");
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return sub->Texts().size() == 2; }));
  // The file has not changed since the first sample. Measured against the seed, usage would be
  // 0.75 again, so this also shows that each sample becomes the base of the next.
  EXPECT_EQ(sub->Texts()[1], R"({"cpus":[{"proc":0,"model":"Alpha","clock":2399.0,"usage":0.0}],"agg":0.0})")
      << "counters that did not move are idle, not 0/0";
  sub->Stop();
}

// Counted from the first subscription's start, its samples fall at 1 s and 2 s. The second one
// starts at 1.5 s and samples at 2.5 s, so the two see the same process with different histories.
TEST_F(SystemComponent, TwoProcessSubscriptionsKeepTablesOfTheirOwn) {
  // The 14th field, the user time in clock ticks, is 100.
  Write("proc/7/stat", "7 (worker) S 1 1 1 0 -1 0 0 0 0 0 100 0 0 0 20 0 1 0 0 0 0\n");
  Write("proc/7/status", "Name:\tworker\n");
  // The explicit length of 18 keeps the NUL bytes that separate and end the arguments; without it
  // the string would stop after "/bin/worker". The sample shows the separator as a space and drops
  // the final one.
  Write("proc/7/cmdline", std::string("/bin/worker\0--now\0", 18));
  Write("proc/7/statm", "100 25 3 1 0 10 0\n");
  core::ScopedManualClock clock;
  Start();
  ASSERT_TRUE(Advertised(6));
  auto first = Subscribe("processes");
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 1s));
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return first->Texts().size() == 1; }));
  // Half a tick later a second subscription starts, with a ticker of its
  // own; by the first one's next tick the process has used 50 ticks more:
  // half a processor for the subscription that saw it before, its whole
  // time since 1970 for the new one.
  clock.Advance(500ms);
  // Written before the clock reaches 2 s, so the first subscription's second sample finds 150
  // ticks where its table has 100.
  Write("proc/7/stat", "7 (worker) S 1 1 1 0 -1 0 0 0 0 0 150 0 0 0 20 0 1 0 0 0 0\n");
  auto second = Subscribe("processes");
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 1s));
  clock.Advance(500ms);
  ASSERT_TRUE(Eventually([&] { return first->Texts().size() == 2; }));
  EXPECT_TRUE(second->Texts().empty());
  clock.Advance(500ms);
  ASSERT_TRUE(Eventually([&] { return second->Texts().size() == 1; }));
  const json seen = json::parse(first->Texts()[1])["processes"][0];
  // A position of 0 makes this a prefix check: it fixes the order of the leading members and
  // leaves the measured ones to the checks below.
  EXPECT_EQ(first->Texts()[1].find(R"({"processes":[{"pid":7,"ppid":1,"cmd":"/bin/worker --now","nice":0,)"), 0u)
      << first->Texts()[1];
  // 50 more ticks in one second, at 100 ticks a second, is 0.5.
  EXPECT_DOUBLE_EQ(seen["cpu"].get<double>(), 0.5);
  // 150 ticks are 1.5 s of processor time, so any span above 1.5 million seconds, about 17 days,
  // stays under this limit.
  EXPECT_LT(json::parse(second->Texts()[0])["processes"][0]["cpu"].get<double>(), 1e-6);
  first->Stop();
  second->Stop();
}

TEST_F(SystemComponent, APacedSamplerThatFailsFirstTriesAgainOneIntervalLater) {
  core::ScopedManualClock clock;
  Start();
  ASSERT_TRUE(Advertised(6));
  auto sub = Subscribe("memory");
  // No meminfo exists yet. Waiting for the logged error makes sure that the first attempt has
  // failed before the file is written below.
  ASSERT_TRUE(Eventually([&] { return Lines("could not read /proc/meminfo").size() == 1; }));
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 1s));
  clock.Advance(999ms);
  // Still one line just short of the interval: the sampler neither retries early nor spins.
  EXPECT_EQ(Lines("could not read /proc/meminfo").size(), 1u);
  Write("proc/meminfo", "MemTotal: 16000 kB\nMemFree: 4000 kB\nBuffers: 100 kB\nCached: 2000 kB\nSlab: 300 kB\n");
  clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return sub->Texts().size() == 1; }));
  // Used is the total less free, buffers, cached and slab: 16000 - 4000 - 100 - 2000 - 300 = 9600.
  EXPECT_EQ(sub->Texts()[0], R"({"total":16000,"free":4000,"used":9600})");
  EXPECT_EQ(Lines("could not read /proc/meminfo")[0]["level"], "error");
  sub->Stop();
}

TEST_F(SystemComponent, AServiceAnswersItsRecordAfterProgressOrOneFailure) {
  Start();
  ASSERT_TRUE(Advertised(6));
  // No firmware fields under the fixture's /sys.
  auto failed = Call("static/bios");
  // A lookup that fails quickly gives its failure as the only response, with no progress before
  // it.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Status, types::CallableStatusFailed);
  EXPECT_EQ(failed[0].Msg, "failed to fetch BIOS info: no DMI information under " + (dir_ / "sys/class/dmi/id"));
  EXPECT_EQ(failed[0].TxID, "tx-1");

  // A field that is not there yet (a pipe nobody writes): the call waits
  // for the lookup, telling its progress.
  Write("sys/class/dmi/id/bios_version", "1.16\n");
  const std::string vendor = dir_ / "sys/class/dmi/id/bios_vendor";
  // Opening a pipe for reading blocks until a writer opens it, which holds the lookup for as long
  // as the test wants.
  ASSERT_EQ(::mkfifo(vendor.c_str(), 0600), 0);
  auto queue = component->HandleCall(env.ctx, embedded_types::testutil::Request("system", "static/bios"));
  ASSERT_TRUE(queue) << queue.error().what();
  auto [bounded, cancel] = WithTimeout(env.ctx, 30s);
  std::vector<types::CallableResponse> slow;
  // The helper's first progress comes after one interval.
  if (auto progress = (*queue)->receive(bounded)) {
    slow.push_back(*progress);
  }
  // Opening the pipe releases the waiting reader, and the temporary stream closes it at the end of
  // the statement, so the reader sees the end of the file. Done only after the first progress was
  // received, so that the progress is certain to occur.
  std::ofstream(vendor) << "SeaBIOS\n";
  while (auto response = (*queue)->receive(bounded)) {
    slow.push_back(*response);
  }
  cancel();
  ASSERT_GE(slow.size(), 2u);
  // Stops one short of the end: every response but the last must be progress.
  for (std::size_t i = 0; i + 1 < slow.size(); ++i) {
    EXPECT_EQ(slow[i].Status, types::CallableStatusProgress);
    EXPECT_TRUE(slow[i].Msg.starts_with("fetching BIOS info")) << slow[i].Msg;
  }
  EXPECT_EQ(slow.back().Status, types::CallableStatusSuccess);
  // There is no bios_date file; a missing field becomes an empty string and does not fail the call
  // once others were found.
  EXPECT_EQ(slow.back().Payload, R"({"bios":{"vendor":"SeaBIOS","version":"1.16","date":""}})");

  // Every call looks again.
  std::filesystem::remove(vendor);
  Write("sys/class/dmi/id/bios_vendor", "Other\n");
  auto again = Call("static/bios");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Payload, R"({"bios":{"vendor":"Other","version":"1.16","date":""}})");
  // The other services answer on their own.
  auto chassis = Call("static/chassis");
  ASSERT_EQ(chassis.size(), 1u);
  // No chassis file exists, yet the answer is a record of empty strings. The failure at the start
  // of the test came while nothing at all had been written under dmi/id.
  EXPECT_EQ(chassis[0].Payload,
            R"({"chassis":{"asset_tag":"","serial_number":"","type":"","type_description":"","vendor":"","version":""}})");
}

// Firmware strings are the vendor's bytes: one that is not UTF-8 is
// answered with U+FFFD in place of each stray byte, not a failure.
TEST_F(SystemComponent, FirmwareBytesThatAreNotUtf8AreAnsweredWithReplacements) {
  Write("sys/class/dmi/id/bios_vendor", "Acme\xff\xfe BIOS\n");
  Write("sys/class/dmi/id/bios_version", "1.0\xc3\n");  // a sequence cut short
  // The literal is split because a hex escape takes as many hex digits as follow: "\xac1" would be
  // read as a single escape.
  Write("sys/class/dmi/id/board_name", "Board \xe2\x82\xac" "1\n");  // valid: kept as it is
  Start();
  ASSERT_TRUE(Advertised(6));
  auto bios = Call("static/bios");
  ASSERT_EQ(bios.size(), 1u);
  EXPECT_EQ(bios[0].Status, types::CallableStatusSuccess) << bios[0].Msg;
  // EF BF BD is U+FFFD in UTF-8. The two stray bytes FF FE give two of them, and the cut-off C3
  // gives one.
  EXPECT_EQ(bios[0].Payload, "{\"bios\":{\"vendor\":\"Acme\xef\xbf\xbd\xef\xbf\xbd BIOS\","
                             "\"version\":\"1.0\xef\xbf\xbd\",\"date\":\"\"}}");
  auto board = Call("static/baseboard");
  ASSERT_EQ(board.size(), 1u);
  EXPECT_EQ(json::parse(board[0].Payload)["baseboard"]["product"], "Board \xe2\x82\xac" "1");
}

// The component changes nothing in the process's environment, which every
// other thread of the agent reads (setting a variable while another thread
// reads the environment is a data race): neither its run nor any of its
// services.
TEST_F(SystemComponent, NeitherTheRunNorTheServicesTouchTheEnvironment) {
  const auto environment = [] {
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      vars.emplace_back(*e);
    }
    // Sorted so that the comparison is about the variables and their values, not their order in
    // the table.
    std::sort(vars.begin(), vars.end());
    return vars;
  };
  const auto before = environment();
  Start();
  ASSERT_TRUE(Advertised(6));
  for (const char* service : {"static/cpu", "static/memory", "static/block", "static/topology", "static/network",
                              "static/gpu", "static/chassis", "static/bios", "static/baseboard", "static/product"}) {
    SCOPED_TRACE(service);
    // A failure is a valid answer here, as the fixture trees are empty; what counts is that each
    // service has run before the environment is compared.
    EXPECT_FALSE(Call(service).empty());
  }
  EXPECT_EQ(environment(), before);
}

// The children of this process, zombies included.
std::size_t Children() {
  std::size_t n = 0;
  const procfs::Proc proc;
  // If the process list cannot be read, the count is 0.
  for (const auto pid : proc.Pids().value_or(std::vector<std::uint64_t>{})) {
    auto stat = proc.Read(std::to_string(pid) + "/stat");
    auto parsed = stat ? procfs::ParseProcStat(*stat) : Result<procfs::ProcStat>(std::unexpected(stat.error()));
    // A process may go away between the listing and the read; a failed read or parse counts as no
    // child. A zombie still has its stat entry with the parent's id, so a child that was not
    // waited for is found.
    n += parsed && parsed->ppid == ::getpid() ? 1 : 0;
  }
  return n;
}

TEST_F(SystemComponent, RoundsOfEveryTopicGiveBackTheirThreadsDescriptorsAndChildren) {
  Write("proc/net/dev",
        "Inter-|   Receive\n face |bytes\n    lo: 10 1 0 0 0 0 0 0 20 2 0 0 0 0 0 0\n"
        "  wlan0: 30 3 0 0 0 0 0 0 40 4 0 0 0 0 0 0\n");
  Write("proc/meminfo", "MemTotal: 100 kB\nMemFree: 50 kB\n");
  Write("proc/stat", "cpu0 1 0 0 1\n");
  Write("proc/cpuinfo", "processor : 0\n");
  Write("proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  Write("sys/block/sda/sda1/partition", "1\n");
  Write("sys/block/sda/sda1/dev", "8:1\n");
  Write("sys/class/hwmon/hwmon0/name", "nvme\n");
  Write("sys/class/hwmon/hwmon0/temp1_input", "45000\n");
  // The doubled backslashes reach the script as \t and \n, which its printf turns into the tabs
  // and the line end.
  Write("bin/iw", "#!/bin/sh\nprintf '\\tsignal:  \\t-45 [-45, -47] dBm\\n'\n");
  ASSERT_EQ(::chmod((dir_ / "bin/iw").c_str(), 0755), 0);
  // Set before Start(), when the component takes its copy; a later change would not reach it.
  sources.iw = dir_ / "bin/iw";
  Start();
  ASSERT_TRUE(Advertised(6));
  const std::vector<std::string> topics = {"block", "hwmon", "cpu", "processes", "memory", "network"};
  // Even rounds wait for a signal level, so that "iw" runs to its end; odd
  // ones end while it may still run.
  const auto round = [&](int n) {
    std::vector<std::unique_ptr<Subscription>> subs;
    for (const auto& topic : topics) {
      subs.push_back(Subscribe(topic, 100ms));
    }
    // Both references depend on the order of topics: network is last and memory has index 4.
    auto& network = *subs.back();
    auto& memory = *subs[4];
    // Odd rounds go on as soon as memory has sent something. "cpu" and "processes" are not waited
    // for, so they may be stopped before their first tick, which must release everything too.
    ASSERT_TRUE(Eventually([&] {
      return !memory.Texts().empty() && (n % 2 == 1 || !network.Texts().empty());
    }));
    if (n % 2 == 0) {
      EXPECT_NE(network.Texts()[0].find(R"("wlan0":{"iface":"wlan0","rxbytes":30,"txbytes":40,"wifiDevice":{"rssi":-45}})"),
                std::string::npos)
          << network.Texts()[0];
    }
    for (auto& sub : subs) {
      sub->Stop();
    }
  };
  // One even round before the baseline, so that what is set up once on first use is not counted as
  // a leak.
  round(0);
  const auto baseline = tarvo::testing::ProcessResources::Now();
  // 25 odd and 25 even rounds, so a resource lost even once per round would show clearly against
  // the baseline.
  for (int n = 1; n <= 50; ++n) {
    round(n);
  }
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline));
  EXPECT_EQ(Children(), 0u) << "every iw was reaped";
  // An "iw" cut short by the end of its subscription is not logged as a failure to read the
  // device.
  EXPECT_TRUE(Lines("could not get wifi device information").empty());
}

}  // namespace
}  // namespace tarvo::kinds::system
