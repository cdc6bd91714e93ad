// The "rosbag" component over bags written by Debian's rosbag
// (testing/ros/bag_writer.py), built outside the factory with a recording
// advertiser, on the manual clock: the recorded pacing, the latest
// activation receiving, the pause after a pass that delivered nothing, and
// files that stop the replay with one log line.

#include "internal/components/int/rosbag/component.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/recording/bag_peer_test_util.h"
#include "internal/recording/replay_run_test_util.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "testing/support/recording_advertiser_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::rosbag {
namespace {

using namespace std::chrono_literals;
using embedded_types::testutil::ComponentContext;
using nlohmann::json;
using tarvo::testing::Eventually;
using tarvo::testing::RecordingAdvertiser;

// What one subscription activation received, with the steady time of each.
struct Received {
  core::Mutex mu;
  std::vector<std::pair<SteadyClock::time_point, json>> messages TARVO_GUARDED_BY(mu);

  std::size_t size() {
    const core::MutexLock lock(mu);
    return messages.size();
  }
  std::vector<std::pair<SteadyClock::time_point, json>> get() {
    const core::MutexLock lock(mu);
    return messages;
  }
};

// One activation of a topic, running the component's callback on a task of
// its own as the subscription manager does, until Stop.
class Activation {
 public:
  Activation(types::OnSubscribeCallback callback, const Context& parent) {
    auto [ctx, cancel] = WithCancel(parent);
    cancel_ = cancel;
    task_ = std::make_unique<Task>(ctx, [this, callback](const Context& c) {
      callback(c, types::TarvoURI(), [this](types::TelemetryMessagePtr m) {
        auto bytes = m->Payload()->Bytes(types::JSONPayloadCodec);
        const core::MutexLock lock(received.mu);
        received.messages.emplace_back(SteadyClock::now(), bytes ? json::parse(*bytes) : json());
        return types::EmissionResult{};
      });
    });
  }
  ~Activation() { Stop(); }
  void Stop() {
    if (task_) {
      cancel_();
      task_->stop();
      task_.reset();
    }
  }
  Received received;

 private:
  CancelFunc cancel_;
  std::unique_ptr<Task> task_;
};

class RosbagTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tarvo::testing::TempDir();
    written_ = recording::testutil::WriteDebianBags(dir_->path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(written_) << "Debian's rosbag did not write the bags"; }
  ~RosbagTest() override { Stop(); }

  void Start(const std::string& path) {
    registry::Register(env.ctx, std::shared_ptr<types::TelemetryAdvertiser>(advertiser));
    runner.Start(env.ctx, recording::ReplaySettings{.path = path, .name = "r1"});
    component = runner.component;
  }
  void Stop() {
    runner.Stop();
    result = runner.result;
  }

  static std::string Path(const std::string& name) { return *dir_ / name; }
  static std::vector<json> Expected(const std::string& name) {
    std::vector<json> lines;
    std::ifstream in(Path(name + ".jsonl"));
    for (std::string line; std::getline(in, line);) {
      lines.push_back(json::parse(json::parse(line)["json"].get<std::string>()));
    }
    return lines;
  }

  ComponentContext env{"rosbag", "r1"};
  std::shared_ptr<RecordingAdvertiser> advertiser = std::make_shared<RecordingAdvertiser>("rosbag", "r");
  recording::testutil::ReplayRun<Rosbag> runner;
  std::shared_ptr<Rosbag> component;
  Status result = Ok();

  static tarvo::testing::TempDir* dir_;
  static bool written_;
};

tarvo::testing::TempDir* RosbagTest::dir_ = nullptr;
bool RosbagTest::written_ = false;

TEST_F(RosbagTest, MessagesArriveAtTheirRecordedSpacingPassAfterPass) {
  core::ScopedManualClock clock;
  const auto start = clock.steady_now();
  Start(Path("paced.bag"));
  // The first message advertises the topic and finds nobody; the pass then
  // waits for the message logged 1 s later.
  ASSERT_TRUE(clock.WaitForArmed(start + 1s));
  const auto tick = advertiser->Find("tick");
  ASSERT_TRUE(tick && tick->callback);
  Activation sub(tick->callback, env.ctx);
  ASSERT_TRUE(Eventually([&] { return component->SinkOf("tick")->Current() != nullptr; }));
  const std::vector<json> want = Expected("paced");
  ASSERT_EQ(want.size(), 3u);
  // 0 s, 1 s, 10 s: the second after 1 s, the third after 10 s; the next
  // pass starts at once with the first, then 1 s and 9 s more.
  const std::vector<std::pair<std::chrono::seconds, std::size_t>> steps = {{1s, 1}, {10s, 2}, {11s, 1}, {20s, 2}};
  std::chrono::seconds at = 0s;
  std::size_t count = 0;
  for (const auto& [due, index] : steps) {
    if (due > at) {
      ASSERT_TRUE(clock.WaitForArmed(start + due)) << "no wait armed for " << due.count() << " s";
      clock.Advance(due - at);
      at = due;
    }
    ++count;
    ASSERT_TRUE(Eventually([&] { return sub.received.size() >= count; })) << "nothing at " << due.count() << " s";
    // The next pass's first message may already have followed the last.
    const auto got = sub.received.get();
    EXPECT_EQ(got[count - 1].first, start + due);
    EXPECT_EQ(got[count - 1].second, want[index]);
    if (index == 2) {
      // The pass's last message: the next pass delivers its first at once.
      ++count;
      ASSERT_TRUE(Eventually([&] { return sub.received.size() >= count; }));
      EXPECT_EQ(sub.received.get()[count - 1].second, want[0]);
      EXPECT_EQ(sub.received.get()[count - 1].first, start + due);
    }
  }
  EXPECT_EQ(sub.received.size(), count);
  EXPECT_EQ(tick->schema,
            "{\"$id\": \"/r1/tick\",\n\t\"$schema\": \"http://json-schema.org/draft-07/schema#\",\n\t\"type\": "
            "\"object\",\n\t\"properties\": {}\n\t}");
  for (const auto& t : advertiser->Topics()) {
    EXPECT_EQ(t.applied, std::vector<std::string>{"schema"}) << "only the schema option is given to " << t.topic;
  }
}

TEST(TopicSink, OnlyTheLatestLiveActivationReceives) {
  TopicSink sink;
  int first = 0;
  int second = 0;
  const auto counter = [](int& n) {
    return [&n](types::TelemetryMessagePtr) {
      ++n;
      return types::EmissionResult{};
    };
  };
  const auto message = [] { return types::NewTelemetryMessage(nullptr); };
  EXPECT_FALSE(sink.Deliver(message()));
  auto [first_ctx, end_first] = WithCancel(Context());
  auto [second_ctx, end_second] = WithCancel(Context());
  auto [ended_ctx, end_ended] = WithCancel(Context());
  end_ended();
  sink.SetEmit(first_ctx, counter(first));
  EXPECT_TRUE(sink.Deliver(message()));
  sink.SetEmit(second_ctx, counter(second));
  EXPECT_TRUE(sink.Deliver(message()));
  // An activation that has already ended changes nothing.
  int ended = 0;
  sink.SetEmit(ended_ctx, counter(ended));
  EXPECT_TRUE(sink.Deliver(message()));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(ended, 0);
  // The latest ends: nothing is delivered, though the earlier is still live.
  end_second();
  EXPECT_FALSE(sink.Deliver(message()));
  EXPECT_EQ(first, 1);
  end_first();
}

TEST_F(RosbagTest, APassThatDeliversNothingPausesBeforeTheNext) {
  core::ScopedManualClock clock;
  const auto start = clock.steady_now();
  Start(Path("empty.bag"));
  // Without the pause the passes would follow one another at full speed;
  // with it, each pass is followed by a wait of one second.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(clock.WaitForArmed(start + i * kEmptyPassPause)) << "pass " << i;
    clock.Advance(kEmptyPassPause);
  }
  Stop();
  EXPECT_TRUE(result) << result.error().what();
}

TEST_F(RosbagTest, UnreadableFilesStopTheReplayWithOneLogLine) {
  tarvo::testing::TempDir tmp;
  std::string bag;
  {
    std::ifstream in(Path("plain.bag"), std::ios::binary);
    bag.assign(std::istreambuf_iterator<char>(in), {});
  }
  struct Case {
    const char* name;
    std::string bytes;
    const char* line;
  };
  const Case cases[] = {
      {"not a bag", "just some text\n", "failed to create reader from ROSBAG file"},
      {"cut in the middle", bag.substr(0, bag.size() / 2), "failed to create reader from ROSBAG file"},
  };
  std::size_t lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp / "case.bag";
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << c.bytes;
    }
    Start(path);
    ASSERT_TRUE(Eventually([&] { return env.LinesWith(c.line).size() == lines + 1; }));
    EXPECT_EQ(env.LinesWith(c.line).back()["path"], path);
    // The component keeps running, with nothing advertised, until its end.
    EXPECT_TRUE(runner.Running());
    EXPECT_TRUE(advertiser->Topics().empty());
    Stop();
    EXPECT_TRUE(result) << result.error().what();
    EXPECT_EQ(env.LinesWith(c.line).size(), ++lines);
  }
  Start(tmp / "missing.bag");
  Stop();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "unable to open ROSBAG file");
}

TEST(RosbagSettings, RefusalsNameTheProblem) {
  const auto spec = recording::ReplaySettingsSpec("ROSBAG");
  struct Case {
    json settings;
    const char* error;  // "" when read
  };
  const Case cases[] = {
      {json::object(), "requires ROSBAG file path"},
      {json(nullptr), "requires ROSBAG file path"},
      {{{"path", 3}}, "failed to unmarshal settings: path: "},
      {{{"path", "/a.bag"}, {"name", 7}, {"other", true}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    Result<recording::ReplaySettings> read = spec.ReadChecked(c.settings);
    if (*c.error == '\0') {
      ASSERT_TRUE(read) << read.error().what();
      EXPECT_EQ(read->path, "/a.bag");
      EXPECT_EQ(read->name, "");
    } else {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().what().starts_with(c.error)) << read.error().what();
    }
  }
}

}  // namespace
}  // namespace tarvo::kinds::rosbag
