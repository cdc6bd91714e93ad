// The MCAP reader against files written by @mcap/core (testing/mcap/
// writer.js): plain, with zstd chunks and with lz4 chunks, every message
// read back in file order with its channel, schema and bytes as
// @mcap/core's own reader gives them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/strings/strings.h"
#include "internal/recording/mcap.h"
#include "internal/recording/mcap_peer_test_util.h"
#include "internal/recording/ros1_json.h"
#include "testing/support/temp_dir.h"

namespace tarvo::recording {
namespace {

// Each .mcap file has a .jsonl beside it with one expected message per line, and the two are
// walked in step, so a message lost, added or out of order shows up as a mismatch.
TEST(McapPeer, FilesOfMcapCoreReadBackAsItsReaderReadsThem) {
  const std::optional<std::string> modules = testutil::McapPeerModules();
  if (!modules) {
    GTEST_SKIP() << "@mcap/core is not installed (scripts/install-deps)";
  }
  tarvo::testing::TempDir dir;
  ASSERT_TRUE(testutil::WriteMcapFiles(*modules, dir.path()));
  for (const char* name : {"plain", "zstd", "lz4"}) {
    SCOPED_TRACE(name);
    std::vector<nlohmann::json> want;
    {
      std::ifstream in(dir / (std::string(name) + ".jsonl"));
      for (std::string line; std::getline(in, line);) {
        want.push_back(nlohmann::json::parse(line));
      }
    }
    // Checked first, so that an empty or short list of expectations cannot let the comparison pass
    // with little or nothing compared.
    ASSERT_EQ(want.size(), 160u);
    const int fd = ::open((dir / (std::string(name) + ".mcap")).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Result<McapReader> reader = McapReader::Open(fd);
    ASSERT_TRUE(reader) << reader.error().what();
    EXPECT_EQ(reader->Profile(), "ros1");
    McapMessage m;
    // Declared outside the loop because the count is compared once more after it.
    std::size_t i = 0;
    for (;; ++i) {
      Result<bool> more = reader->Next(m);
      ASSERT_TRUE(more) << more.error().what();
      if (!*more) {
        break;
      }
      // Guards want[i] should the reader give more messages than expected.
      ASSERT_LT(i, want.size());
      const nlohmann::json& w = want[i];
      EXPECT_EQ(m.channel->topic, w["topic"].get<std::string>());
      EXPECT_EQ(m.channel->message_encoding, w["encoding"].get<std::string>());
      EXPECT_EQ(m.schema == nullptr, w["schema"].is_null());
      if (m.schema != nullptr) {
        EXPECT_EQ(m.schema->name, w["schema"].get<std::string>());
      }
      EXPECT_EQ(m.sequence, w["sequence"].get<std::uint32_t>());
      // Compared as Base64, since message bytes need not be valid text for a JSON string.
      EXPECT_EQ(strings::Base64Encode(m.data), w["data"].get<std::string>());
      // One known message is also decoded with the schema text from the file, which shows that the
      // schema's data came through usable and not just its name.
      if (m.channel->topic == "/point" && m.sequence == 6) {
        auto t = Ros1Transcoder::Build("geometry_msgs", m.schema->data);
        ASSERT_TRUE(t) << t.error().what();
        std::string json;
        ASSERT_TRUE((*t)->Transcode(m.data, json));
        EXPECT_EQ(json, R"({"x":1,"y":-0.5,"z":1e-7})");
      }
    }
    // Catches a reader that reports the end too early.
    EXPECT_EQ(i, want.size());
    reader->Close();
    ::close(fd);
  }
}

}  // namespace
}  // namespace tarvo::recording
