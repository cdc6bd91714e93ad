/*
 * Feeds JSON settings to ReadSettings and checks both the values that come back and what was
 * logged on the way. Two kinds of bad input are told apart: most bad values leave a default in
 * place and the read still succeeds, while an address that can't be parsed fails the whole read.
 * The first test walks a table in which each row has its own captured log, so a row proves its
 * value and its log line together. The second covers durations too large to represent and the text
 * logged for unusable cache lengths.
 */
#include "internal/components/int/telemetry-sender/settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/components/int/telemetry-sender/sender_test_util.h"

namespace tarvo::kinds::telemetry_sender {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using transportconfig::CompressionType;
using transportconfig::DQPolicy;
using transportconfig::TxPolicy;

TEST(SenderSettings, DefaultsAndEachSettingWithItsBadValues) {
  struct Case {
    // Doubled braces around key and value pairs make nlohmann build an object; the row without
    // settings needs json::object() to be one.
    json settings;
    // Looks only at the fields the row is about, so a side effect on another field would show up
    // only through the log check.
    std::function<bool(const Settings&)> holds;
    const char* logged;  // the message of a log line, or null for none
  };
  // The TTL limit also applies to a default: maxTTL 500 alone lowers the 1s TTL to 500ms and logs
  // it. A maxTTL of -5 becomes 0, which lowers nothing. Size units are powers of 1024, so "2GB" is
  // 2 × 1073741824 = 2147483648, while "2 GB" with a space is refused and the default stays. A
  // deadline of 250.9 is cut to 250ms; the string "250" is passed over without a log line.
  const Case cases[] = {
      {json::object(),
       [](const Settings& s) {
         return !s.address && s.defaults.TxPolicy == TxPolicy::Stream && s.defaults.DequeuePolicy == DQPolicy::LAST &&
                s.defaults.Compression == CompressionType::Gzip && s.defaults.TTL == 1s && s.defaults.MaxTTL == 0s &&
                s.defaults.Deadline == 1s && s.defaults.PersistMaxTopicSize == 10485760 &&
                s.persistMaxSize == 1073741824 && s.configStreamTimeout == 10s && s.version == 1;
       },
       nullptr},
      {{{"defaultTtl", 5000}, {"maxTTL", 2000}},
       [](const Settings& s) { return s.defaults.TTL == 2s && s.defaults.MaxTTL == 2s; },
       "defaultTTL higher than maxTTL, defaultTTL has been set to maxTTL"},
      {{{"maxTTL", 500}},
       [](const Settings& s) { return s.defaults.TTL == 500ms; },
       "defaultTTL higher than maxTTL, defaultTTL has been set to maxTTL"},
      {{{"maxTTL", -5}}, [](const Settings& s) { return s.defaults.MaxTTL == 0s; }, nullptr},
      {{{"defaultTxPolicy", "ff"}}, [](const Settings& s) { return s.defaults.TxPolicy == TxPolicy::Stream; }, nullptr},
      {{{"defaultTxPolicy", "Unary"}},
       [](const Settings& s) { return s.defaults.TxPolicy == TxPolicy::Unary; },
       nullptr},
      {{{"defaultTxPolicy", "tcp"}},
       [](const Settings& s) { return s.defaults.TxPolicy == TxPolicy::Stream; },
       "invalid TX policy"},
      {{{"defaultDQPolicy", "fifo"}},
       [](const Settings& s) { return s.defaults.DequeuePolicy == DQPolicy::FIFO; },
       nullptr},
      {{{"defaultDQPolicy", "lifo"}},
       [](const Settings& s) { return s.defaults.DequeuePolicy == DQPolicy::LAST; },
       "invalid DQ policy"},
      {{{"defaultCompressionType", "false"}},
       [](const Settings& s) { return s.defaults.Compression == CompressionType::None; },
       nullptr},
      {{{"defaultCompressionType", "zip"}},
       [](const Settings& s) { return s.defaults.Compression == CompressionType::Gzip; },
       "invalid compression type"},
      {{{"persistMaxSize", "2GB"}}, [](const Settings& s) { return s.persistMaxSize == 2147483648; }, nullptr},
      {{{"persistMaxSize", "2 GB"}},
       [](const Settings& s) { return s.persistMaxSize == 1073741824; },
       "invalid persistence size"},
      {{{"memoryCacheMaxSize", "2MB"}, {"memoryCacheMaxLength", 500}},
       [](const Settings& s) { return s.memoryCache.MaxBytes == 2097152 && s.memoryCache.MaxLength == 500; },
       nullptr},
      {{{"memoryCacheMaxSize", "0MB"}},
       [](const Settings& s) { return s.memoryCache == telemetry_cache::MemoryBounds{}; },
       "invalid memory cache size"},
      {{{"memoryCacheMaxLength", -1}},
       [](const Settings& s) { return s.memoryCache == telemetry_cache::MemoryBounds{}; },
       "invalid memory cache length"},
      {{{"defaultPersistMaxTopicSize", "x"}},
       [](const Settings& s) { return s.defaults.PersistMaxTopicSize == 10485760; },
       "invalid persistence topic size"},
      {{{"brokerHeartbeatTimeout", "2s"}}, [](const Settings& s) { return s.configStreamTimeout == 2s; }, nullptr},
      {{{"brokerHeartbeatTimeout", "soon"}},
       [](const Settings& s) { return s.configStreamTimeout == 10s; },
       "invalid broker heartbeat timeout"},
      {{{"version", 2}}, [](const Settings& s) { return s.version == 2; }, nullptr},
      {{{"version", 3}}, [](const Settings& s) { return s.version == 1; }, "invalid sender version, using default"},
      {{{"defaultDeadline", 250.9}}, [](const Settings& s) { return s.defaults.Deadline == 250ms; }, nullptr},
      {{{"defaultDeadline", "250"}}, [](const Settings& s) { return s.defaults.Deadline == 1s; }, nullptr},
      {{{"address", "gw.example:443"}}, [](const Settings& s) { return s.address == "gw.example:443"; }, nullptr},
      {{{"address", "https://gw.example:8443/x"}},
       [](const Settings& s) { return s.address == "gw.example:8443"; },
       nullptr},
      {{{"name", "uplink-b"}}, [](const Settings& s) { return s.name == "uplink-b"; }, nullptr},
  };
  for (const auto& c : cases) {
    // A failed predicate prints only that it was false; the dumped settings tell which row it was.
    SCOPED_TRACE(c.settings.dump());
    testutil::CapturedLog log;
    auto read = ReadSettings(c.settings, log.log);
    // Must be an ASSERT, as *read is dereferenced next; a failure here also skips the remaining
    // rows.
    ASSERT_TRUE(read.has_value()) << read.error().what();
    EXPECT_TRUE(c.holds(*read));
    if (c.logged != nullptr) {
      // Exactly one line with this message; lines with other messages would not fail the row.
      EXPECT_EQ(log.Msg(c.logged), 1u);
    } else {
      EXPECT_TRUE(log.out->lines().empty());
    }
  }
  auto bad = ReadSettings({{"address", "a:b:c"}}, logging::Nop());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().what().starts_with("failed to parse address")) << bad.error().what();
}

// Milliseconds beyond what a duration holds (about 292 years) are held at
// the longest duration instead of overflowing; and a memory cache length
// that is given but no positive number is logged as it was written.
TEST(SenderSettings, HugeMillisecondsAreHeldAndUnusableLengthsNamed) {
  testutil::CapturedLog log;
  // Nanoseconds in 64 bits end near 9.22e12 ms, so 9.3e12 is just past the limit, and 1e19 doesn't
  // even fit a 64-bit count of milliseconds.
  auto read = ReadSettings({{"defaultDeadline", 1e300}, {"defaultTtl", 9.3e12}, {"maxTTL", 1e19}}, log.log);
  ASSERT_TRUE(read.has_value()) << read.error().what();
  EXPECT_EQ(read->defaults.Deadline, std::chrono::nanoseconds::max());
  EXPECT_EQ(read->defaults.TTL, std::chrono::nanoseconds::max());
  EXPECT_EQ(read->defaults.MaxTTL, std::chrono::nanoseconds::max());
  // TTL and MaxTTL are held at the same longest value, so TTL is not higher and the lowering
  // message must not appear.
  EXPECT_TRUE(log.out->lines().empty());
  // A negative deadline keeps its sign and is held at the shortest duration, unlike a negative
  // maxTTL, which becomes 0.
  auto negative = ReadSettings({{"defaultDeadline", -1e300}}, log.log);
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(negative->defaults.Deadline, std::chrono::nanoseconds::min());

  // An explicit null counts as given and is logged, whereas a missing key is silent. The quotes
  // kept around "5" tell the string from the number.
  for (const auto& [value, written] : std::vector<std::pair<json, std::string>>{
           {nullptr, "null"}, {"5", "\"5\""}, {0, "0"}, {-2.5, "-2.5"}, {json::array(), "[]"}}) {
    testutil::CapturedLog lines;
    auto bad = ReadSettings({{"memoryCacheMaxLength", value}}, lines.log);
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->memoryCache, telemetry_cache::MemoryBounds{});
    // Guards the front() call below, which needs at least one line.
    ASSERT_EQ(lines.Msg("invalid memory cache length"), 1u) << written;
    // The field holds the value's JSON text as a string, so null is compared with "null" and -2.5
    // with "-2.5".
    EXPECT_EQ(json::parse(lines.out->lines().front())["memoryCacheMaxLength"], written);
  }
}

}  // namespace
}  // namespace tarvo::kinds::telemetry_sender
