#include "internal/shared/transportconfig/transportconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "corelib-shared/logging/memory_output.h"
#include "testing/support/log_entries.h"

namespace tarvo::transportconfig {
namespace {

using namespace std::chrono_literals;

SenderConfig Defaults() {
  return SenderConfig{.TxPolicy = TxPolicy::Stream,
                      .DequeuePolicy = DQPolicy::FIFO,
                      .Compression = CompressionType::None,
                      .TTL = 30s,
                      .MaxTTL = 0s,
                      .Deadline = 5s,
                      .PersistMaxTopicSize = 1000};
}

struct Logged {
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  logging::Logger log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);
};

TEST(ExtractFromSourceTest, QueryKeysOverrideDefaults) {
  // Each case: the source, how the expected settings differ from the
  // defaults, and the message of the one log line expected (empty: none).
  struct Case {
    const char* source;
    void (*expect)(SourceConfig&);
    const char* logged;
  };
  const Case cases[] = {
      {"/arm/pose", [](SourceConfig&) {}, ""},
      {"/arm/pose?int=100ms&ttl=5s&dl=2s",
       [](SourceConfig& c) {
         c.Interval = 100ms;
         c.TTL = 5s;
         c.Deadline = 2s;
       },
       ""},
      {"/arm/pose?int=5s&int=1s", [](SourceConfig& c) { c.Interval = 5s; }, ""},
      {"/arm/pose?ttl=", [](SourceConfig&) {}, "failed to parse ttl duration"},
      {"/arm/pose?ttl=1500", [](SourceConfig&) {}, "failed to parse ttl duration"},
      {"/arm/pose?int=soon", [](SourceConfig&) {}, "failed to parse interval duration"},
      {"/arm/pose?dl=2x", [](SourceConfig&) {}, "failed to parse deadline duration"},
      {"/arm/pose?txp=ff", [](SourceConfig&) {}, ""},
      {"/arm/pose?txp=Unary", [](SourceConfig& c) { c.TxPolicy = TxPolicy::Unary; }, ""},
      {"/arm/pose?txp=udp", [](SourceConfig&) {}, ""},
      {"/arm/pose?dqp=last", [](SourceConfig& c) { c.DequeuePolicy = DQPolicy::LAST; }, ""},
      {"/arm/pose?dqp=FILO", [](SourceConfig& c) { c.DequeuePolicy = DQPolicy::FILO; }, ""},
      {"/arm/pose?dqp=lifo", [](SourceConfig&) {}, ""},
      {"/arm/pose?compress=TRUE", [](SourceConfig& c) { c.Compression = CompressionType::Gzip; }, ""},
      {"/arm/pose?compress=gz", [](SourceConfig& c) { c.Compression = CompressionType::Gzip; }, ""},
      {"/arm/pose?compress=0", [](SourceConfig&) {}, ""},
      {"/arm/pose?persist", [](SourceConfig& c) { c.Persist = PersistConfig{1000}; }, ""},
      {"/arm/pose?persist=", [](SourceConfig& c) { c.Persist = PersistConfig{1000}; }, ""},
      {"/arm/pose?persist=1", [](SourceConfig& c) { c.Persist = PersistConfig{1000}; }, ""},
      {"/arm/pose?persist=True", [](SourceConfig& c) { c.Persist = PersistConfig{1000}; }, ""},
      {"/arm/pose?persist=yes", [](SourceConfig&) {}, ""},
      {"/arm/pose?persist=0", [](SourceConfig&) {}, ""},
      {"/arm/pose?persist.maxsize=20MB", [](SourceConfig& c) { c.Persist = PersistConfig{20971520}; }, ""},
      {"/arm/pose?persist=false&persist.maxsize=20MB", [](SourceConfig&) {}, ""},
      {"/arm/pose?persist=true&persist.maxsize=huge", [](SourceConfig& c) { c.Persist = PersistConfig{1000}; }, ""},
      {"/arm/pose?persist.maxsize=huge", [](SourceConfig&) {}, ""},
      {"/arm/pose?dqp=FIFO&ttl=10m&persist",
       [](SourceConfig& c) {
         c.TTL = 10min;
         c.Persist = PersistConfig{1000};
       },
       ""},
      // A percent-encoded value is decoded before it is read.
      {"/arm/pose?ttl=1%6D", [](SourceConfig& c) { c.TTL = 1min; }, ""},
      {"%zz", [](SourceConfig&) {}, "error parsing source URI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    Logged logged;
    SourceConfig want{.Source = c.source,
                      .TxPolicy = TxPolicy::Stream,
                      .DequeuePolicy = DQPolicy::FIFO,
                      .Compression = CompressionType::None,
                      .TTL = 30s,
                      .Deadline = 5s,
                      .Interval = 0s,
                      .Persist = std::nullopt};
    c.expect(want);
    EXPECT_EQ(ExtractFromSource(logged.log, c.source, Defaults()), want);
    const auto entries = testing::LogEntries(*logged.out);
    if (std::string_view(c.logged).empty()) {
      EXPECT_TRUE(entries.empty()) << entries.front().dump();
    } else {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0]["msg"], c.logged);
      EXPECT_EQ(entries[0]["level"], "error");
    }
  }
}

TEST(ExtractFromSourceTest, TTLIsCappedByMaxTTL) {
  struct Case {
    const char* source;
    std::chrono::nanoseconds default_ttl;
    std::chrono::nanoseconds max_ttl;
    std::chrono::nanoseconds want;
    bool warned;
  };
  const Case cases[] = {
      {"/a?ttl=10m", 30s, 1min, 1min, true},
      {"/a?ttl=10m", 30s, 0s, 10min, false},
      {"/a", 2min, 90s, 90s, true},  // the default is capped too
      {"/a?ttl=1m", 30s, 1min, 1min, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    Logged logged;
    SenderConfig defaults = Defaults();
    defaults.TTL = c.default_ttl;
    defaults.MaxTTL = c.max_ttl;
    EXPECT_EQ(ExtractFromSource(logged.log, c.source, defaults).TTL, c.want);
    const auto warnings = testing::LogEntriesWith(*logged.out, "restricting TTL to MaxTTL");
    ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(warnings[0]["level"], "warn");
      EXPECT_EQ(warnings[0]["MaxTTL"], c.max_ttl == 90s ? "1m30s" : "1m0s");
    }
  }
}

// A TTL of millions of hours (the platform's subscription can carry one)
// would push a message's expiry past what a time point holds; with or without
// a MaxTTL it is cut to the longest TTL, and a TTL below that is kept.
TEST(ExtractFromSourceTest, HugeTTLIsCutToTheLongestTTL) {
  using std::chrono::hours;
  struct Case {
    const char* source;
    std::chrono::nanoseconds default_ttl;
    std::chrono::nanoseconds max_ttl;
    std::chrono::nanoseconds want;
    bool cut;
  };
  const Case cases[] = {
      {"/a?ttl=2100000h&persist", 30s, 0s, kLongestTTL, true},
      {"/a?ttl=2100000h", 30s, hours(2500000), kLongestTTL, true},
      {"/a", hours(2100000), 0s, kLongestTTL, true},  // the sender's default too
      {"/a?ttl=2100000h", 30s, 1min, 1min, false},    // MaxTTL below it rules
      {"/a?ttl=876000h", 30s, 0s, hours(876000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    Logged logged;
    SenderConfig defaults = Defaults();
    defaults.TTL = c.default_ttl;
    defaults.MaxTTL = c.max_ttl;
    const SourceConfig got = ExtractFromSource(logged.log, c.source, defaults);
    EXPECT_EQ(got.TTL, c.want);
    // The expiry of a message created now stays in the future.
    EXPECT_LT(got.TTL.count(), std::numeric_limits<std::int64_t>::max() -
                                   std::chrono::system_clock::now().time_since_epoch().count());
    const auto cut = testing::LogEntriesWith(*logged.out, "restricting TTL to the longest TTL a message is kept");
    ASSERT_EQ(cut.size(), c.cut ? 1u : 0u);
    if (c.cut) {
      EXPECT_EQ(cut[0]["level"], "warn");
    }
  }
}

TEST(ByteSizeFromStringTest, UnitsAndBadTexts) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"1gb", 1073741824},
      {"512KB", 524288},
      {"20MB", 20971520},
      {"100B", 100},
      {"100", 100},
      {"0", 0},
      {"+5kb", 5120},
      {"1.5GB", std::nullopt},
      {"10 MB", std::nullopt},
      {"B", std::nullopt},
      {"-1KB", std::nullopt},
      {"", std::nullopt},
      {"+-1", std::nullopt},
      {"huge", std::nullopt},
      {"9223372036854775807GB", std::nullopt},  // beyond 64 bits once multiplied
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ByteSizeFromString(c.text), c.want);
  }
  EXPECT_EQ(ByteSizeFromString("bad").value_or(42), 42);
}

}  // namespace
}  // namespace tarvo::transportconfig
