// A bag recorded live by Debian's ROS tools: `rosbag record` (lz4 chunks)
// of a `rostopic pub` run under a ROS master the test starts (rosmaster
// --core: roscore's launcher puts the master in a session of its own, out of
// reach of a kill of the launcher's group), all on loopback,
// read back by the bag reader and transcoded to the messages published.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/context.h"
#include "internal/recording/bag.h"
#include "internal/recording/ros1_json.h"
#include "internal/shared/process/process.h"
#include "roswire/xmlrpc/xmlrpc_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::recording {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A tool of the test in a process group of its own, killed with the whole
// group when the test lets it go.
class Tool {
 public:
  static std::unique_ptr<Tool> Start(std::vector<std::string> argv, std::vector<std::string> env) {
    process::Options options;
    options.Argv = std::move(argv);
    options.Env = std::move(env);
    options.Stderr = process::Stream::kInherit;
    options.NewProcessGroup = true;
    auto child = process::Process::Start(std::move(options));
    EXPECT_TRUE(child) << child.error().what();
    if (!child) {
      return nullptr;
    }
    auto tool = std::unique_ptr<Tool>(new Tool(std::move(*child)));
    tool->child_->BindContext(tool->ctx_);
    return tool;
  }
  ~Tool() {
    cancel_();
    child_->Wait();
  }
  std::optional<process::ExitStatus> Exited() const { return child_->Exited(); }

 private:
  explicit Tool(std::unique_ptr<process::Process> child) : child_(std::move(child)) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = std::move(cancel);
  }
  std::unique_ptr<process::Process> child_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
};

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) {
    ::close(fd);
  }
  return ok;
}

TEST(RecordedByRosbag, ARecordOfRostopicPubReadsBackAsPublished) {
  for (const char* tool : {"/usr/bin/rosmaster", "/usr/bin/rosbag", "/usr/bin/rostopic"}) {
    if (::access(tool, X_OK) != 0) {
      GTEST_SKIP() << tool << " is not installed (ros-core, python3-rosbag, python3-rostopic)";
    }
  }
  tarvo::testing::TempDir dir;
  const int port = xmlrpc::testing::FreePort();
  ASSERT_GT(port, 0);
  const std::vector<std::string> env = {"ROS_MASTER_URI=http://127.0.0.1:" + std::to_string(port), "ROS_IP=127.0.0.1",
                                        "ROS_HOME=" + dir.path(), "ROS_LOG_DIR=" + dir / "log", "PYTHONUNBUFFERED=1"};
  auto core = Tool::Start({"/usr/bin/rosmaster", "--core", "-p", std::to_string(port)}, env);
  ASSERT_TRUE(core);
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return Accepts(port); }, 60s)) << "no master on port " << port;

  // The recorder ends by itself after five messages; the publisher runs
  // until the test ends it.
  constexpr std::size_t kCount = 5;
  const std::string bag = dir / "pub.bag";
  auto record =
      Tool::Start({"/usr/bin/rosbag", "record", "--lz4", "-l", std::to_string(kCount), "-O", bag, "/stamped"}, env);
  ASSERT_TRUE(record);
  auto pub = Tool::Start({"/usr/bin/rostopic", "pub", "-s", "-r", "20", "/stamped", "geometry_msgs/PointStamped",
                          "{header: {stamp: now, frame_id: base}, point: {x: 1.5, y: -2.0, z: 30000000000.0}}"},
                         env);
  ASSERT_TRUE(pub);
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return record->Exited() || pub->Exited(); }, 60s))
      << "rosbag record did not end after " << kCount << " messages";
  ASSERT_FALSE(pub->Exited()) << "rostopic pub ended: " << pub->Exited()->String();
  const std::optional<process::ExitStatus> recorded = record->Exited();
  ASSERT_TRUE(recorded->Success()) << recorded->String();
  pub.reset();
  core.reset();

  process::Fd fd(::open(bag.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid()) << bag;
  Result<BagReader> reader = BagReader::Open(fd.get());
  ASSERT_TRUE(reader) << reader.error().what();
  ASSERT_EQ(reader->Connections().size(), 1u);
  const BagConnection& connection = reader->Connections().begin()->second;
  EXPECT_EQ(connection.topic, "/stamped");
  EXPECT_EQ(connection.type, "geometry_msgs/PointStamped");
  EXPECT_EQ(connection.md5sum, "c63aecb41bfdfd6b7e1fac37c7cbe7bf");
  EXPECT_EQ(connection.caller_id.rfind("/rostopic_", 0), 0u) << connection.caller_id;
  Result<std::shared_ptr<const Ros1Transcoder>> transcoder =
      Ros1Transcoder::Build("geometry_msgs", connection.message_definition);
  ASSERT_TRUE(transcoder) << transcoder.error().what();

  Result<BagIterator> it = reader->Messages();
  ASSERT_TRUE(it) << it.error().what();
  std::vector<json> got;
  std::uint64_t last_log = 0;
  while (it->More()) {
    Result<BagMessage> m = it->Next();
    ASSERT_TRUE(m) << m.error().what();
    EXPECT_EQ(m->connection, &connection);
    EXPECT_GE(m->log_time, last_log);
    last_log = m->log_time;
    std::string text;
    ASSERT_TRUE((*transcoder)->Transcode(m->data, text));
    json message = json::parse(text);
    // Stamped by the publisher just before it sent the message, which the
    // recorder logged on arrival.
    const double stamp = message["header"]["stamp"];
    EXPECT_LT(std::abs(stamp - static_cast<double>(m->log_time) / 1e9), 5.0) << text;
    message["header"].erase("stamp");
    got.push_back(message);
  }
  ASSERT_EQ(got.size(), kCount);
  // The publisher numbers its messages: the recorder kept five in a row.
  const std::uint32_t first = got.front()["header"]["seq"];
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], json({{"header", {{"seq", first + i}, {"frame_id", "base"}}},
                            {"point", {{"x", 1.5}, {"y", -2.0}, {"z", 3.0e+10}}}}))
        << i;
  }
}

}  // namespace
}  // namespace tarvo::recording
