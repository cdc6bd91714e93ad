#include "main/stdlog.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ostream>

#include "corelib-shared/logging/memory_output.h"
#include "testing/support/log_entries.h"

namespace tarvo::entry {
namespace {

TEST(StdlogTest, EveryLineBecomesOneWarnEntryNamingItsSource) {
  auto out = std::make_shared<logging::MemoryOutput>();
  // The level hides warn entries only above warn; the copy keeps its own.
  LogLineBuffer buffer(logging::Nop().with_output(out).with_level(logging::Severity::kInfo));
  std::ostream stream(&buffer);
  stream << "profile: cpu profiling enabled, " << "/tmp/p/cpu.pprof" << '\n';
  stream << "two\nlines\r\n";
  stream << "no line end";
  EXPECT_EQ(out->lines().size(), 3u);  // the partial line waits for a flush
  stream.flush();
  stream << "\n";  // an empty line is still one entry

  const std::vector<nlohmann::json> entries = tarvo::testing::LogEntries(*out);
  ASSERT_EQ(entries.size(), 5u);
  const std::vector<std::string> messages = {"profile: cpu profiling enabled, /tmp/p/cpu.pprof", "two", "lines",
                                             "no line end", ""};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i]["level"], "warn");
    EXPECT_EQ(entries[i]["source"], "stdlog");
    EXPECT_EQ(entries[i].value("msg", ""), messages[i]);
  }
}

}  // namespace
}  // namespace tarvo::entry
