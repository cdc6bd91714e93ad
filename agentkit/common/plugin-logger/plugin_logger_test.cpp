#include "agentkit/common/plugin-logger/plugin_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "testing/support/log_entries.h"

namespace tarvo::pluginlogger {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

class AdaptorTest : public ::testing::Test {
 protected:
  std::shared_ptr<logging::MemoryOutput> out_ = std::make_shared<logging::MemoryOutput>();
  std::shared_ptr<Adaptor> adaptor_ =
      NewAdaptor(logging::Nop().with_output(out_).with_level(logging::Severity::kTrace));
  std::vector<json> Entries() { return tarvo::testing::LogEntries(*out_); }
  std::vector<std::string> Messages() {
    std::vector<std::string> messages;
    for (const auto& e : Entries()) {
      messages.push_back(e.value("msg", ""));
    }
    return messages;
  }
};

TEST_F(AdaptorTest, ObjectsSplitAndJoinedAcrossWrites) {
  adaptor_->Write(R"({"@level":"info","@message":"one"})" "\n" R"({"@level":"info","@message":"two"})" "\n");
  adaptor_->Write(R"({"@level":"info","@mess)");
  EXPECT_THAT(Messages(), ElementsAre("one", "two")) << "nothing of an unfinished object is written";
  adaptor_->Write(R"(age":"three"})" "\n");
  EXPECT_THAT(Messages(), ElementsAre("one", "two", "three"));
}

TEST_F(AdaptorTest, LevelMessageAndFields) {
  adaptor_->Write(R"({"@level":"warn","@message":"x","@module":"m","path":"/p","pid":42})");
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (json{{"level", "warn"}, {"msg", "x"}, {"pid", 42}}));
  adaptor_->Write(R"({"@message":"no level","list":[1,{"a":null}]})" R"({"@level":"bogus","@message":"b"})"
                  R"({"@level":"debug"})");
  const auto more = Entries();
  ASSERT_EQ(more.size(), 4u);
  EXPECT_EQ(more[1]["level"], "info");
  EXPECT_EQ(more[1]["list"], json::parse(R"([1,{"a":null}])"));
  EXPECT_EQ(more[2]["level"], "info") << "an unknown name keeps the level so far";
  EXPECT_EQ(more[3]["level"], "debug");
  EXPECT_EQ(more[3].value("msg", ""), "");
  EXPECT_THAT(adaptor_->GetArchivedMsgs(), ElementsAre("x", "no level", "b")) << "no message, nothing archived";
}

TEST_F(AdaptorTest, BracesAndQuotesInsideStrings) {
  adaptor_->Write(R"({"@level":"info","@message":"a } { \" } brace"})");
  EXPECT_THAT(Messages(), ElementsAre(R"(a } { " } brace)"));
}

TEST_F(AdaptorTest, SyntaxErrorDropsEverythingHeld) {
  adaptor_->Write(R"({"@message":"bad",} {"@message":"lost")");
  adaptor_->Write(R"(} {"@message":"after"})");
  EXPECT_THAT(Messages(), ElementsAre("after"));
}

TEST_F(AdaptorTest, AFullBufferWithoutAnObjectIsDroppedOnceAndDecodingGoesOn) {
  const std::string huge = R"({"@message":")" + std::string(40 * 1024, 'x') + R"("})";
  adaptor_->Write(huge);
  adaptor_->Write(huge);
  adaptor_->Write("\n" R"({"@level":"info","@message":"next"})");
  const auto messages = Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "next");
  EXPECT_EQ(out_->count("dropped plugin log output"), 1u) << "warned once";
}

TEST_F(AdaptorTest, ArchiveAndConsoleCacheAreBounded) {
  auto cache = adaptor_->NewConsoleCache(20);
  for (int i = 0; i < 201; ++i) {
    adaptor_->Write(json{{"@level", "debug"}, {"@message", "m" + std::to_string(i)}}.dump());
  }
  adaptor_->Write(R"({"@level":"info","@message":"info line"})");
  const auto archive = adaptor_->GetArchivedMsgs();
  ASSERT_EQ(archive.size(), kArchiveSize);
  EXPECT_EQ(archive.front(), "m2");
  EXPECT_EQ(archive.back(), "info line");
  const auto console = cache->Get();
  ASSERT_EQ(console.size(), 20u);
  EXPECT_EQ(console.front(), "m181");
  EXPECT_EQ(console.back(), "m200") << "only debug messages reach the console cache";
}

TEST_F(AdaptorTest, HostLoggerWritesThroughAndCloseEndsIt) {
  auto host = adaptor_->GetHostLogger();
  host.Named("counter-plugin").Debug("plugin started", {{"pid", 7}});
  host.Error("plugin address", {{"path", "/tmp/x"}, {"network", "unix"}});
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (json{{"level", "debug"}, {"msg", "plugin started"}, {"pid", 7}}));
  EXPECT_EQ(entries[1], (json{{"level", "error"}, {"msg", "plugin address"}, {"network", "unix"}}));
  adaptor_->Close();
  host.Info("after close");
  EXPECT_EQ(Entries().size(), 2u);
  adaptor_.reset();
  host.Info("after the adaptor went");  // nothing to write into, and no fault
}

}  // namespace
}  // namespace tarvo::pluginlogger
