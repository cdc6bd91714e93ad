/*
 * Checks the offset measurement from the inside out: the averaging on scripted samples, then
 * single GETs against a local time server, then whole synchronisations with their attempts and
 * counts, and last SNTP queries against a UDP server on the loopback address. Where real clocks
 * are involved, a result is compared with the chosen offset within a bound timed around the call,
 * because an exact value cannot be expected. The cloud syncer's sample and attempt counts can be
 * process-wide, so the test that changes them puts them back by making another default syncer.
 */
#include "corelib-shared/time/syncer/syncer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "corelib-shared/time/time_server_test_util.h"

namespace tarvo::time::syncer {
namespace {

using namespace std::chrono_literals;
using time::testing::TimeServer;

// A measured offset is the server's time against the middle of the round
// trip, so it is off by at most half the round trip (a loaded test machine
// can take far longer than usual). The result of `measure` and that bound,
// timed around the call; 1 ms more for reading two clocks.
template <typename F>
auto WithErrorBound(F measure) {
  // The steady clock keeps a step of the wall clock during the call from distorting the bound.
  const auto start = std::chrono::steady_clock::now();
  auto got = measure();
  // A call that took 10 ms gives 5 ms + 1 ms = 6 ms. For a synchronisation the time of the whole
  // run counts, which is looser than the half round trip of any one sample; a mean of samples is
  // no further off than its worst one, so the bound still holds.
  const std::chrono::nanoseconds bound = (std::chrono::steady_clock::now() - start) / 2 + 1ms;
  return std::pair{std::move(got), bound};
}

TEST(TimeMeasurement, TrimmedMeanOfConsecutiveSamples) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> samples_ms;
    std::int64_t want_ms;
  };
  // Of -1, -2, -2, -3, -5 the -1 and the -5 go; the rest sum to -7 ms, a third of which is -2.33
  // ms, and the cast gives -2. Two samples are too few to trim, so 100 and 201 give 150.5 ms, cast
  // to 150. Neighbours in every row are less than 1 s apart, otherwise the measurement would be
  // refused.
  for (const Case& c : {Case{"five rising samples", {100, 200, 300, 400, 500}, 300},
                        Case{"first largest and last smallest go", {500, 100, 500, 100, 200}, 266},
                        Case{"all equal", {7, 7, 7, 7, 7}, 7},
                        Case{"negative offsets truncate toward zero", {-1, -2, -2, -3, -5}, -2},
                        Case{"two samples are both averaged", {100, 201}, 150}}) {
    std::size_t i = 0;
    // Hands out the next scripted value per call, so the count passed must not exceed the list's
    // length.
    auto got = MeasureOffset(static_cast<int>(c.samples_ms.size()), [&]() -> Result<Offset> {
      return std::chrono::milliseconds(c.samples_ms[i++]);
    });
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*got).count(), c.want_ms) << c.name;
  }
  // 500, 100, 500, 100, 200 ms: without the first 500 and the last 100 the
  // mean of 100, 500, 200 is 266.666... ms, truncated in nanoseconds.
  std::size_t i = 0;
  const std::vector<std::int64_t> ms = {500, 100, 500, 100, 200};
  auto exact = MeasureOffset(5, [&]() -> Result<Offset> { return std::chrono::milliseconds(ms[i++]); });
  EXPECT_EQ(exact->count(), 266666666);
}

TEST(TimeMeasurement, HighVarianceAndFailingSamples) {
  std::size_t i = 0;
  // The step from 0 to 500 ms is allowed; the one from 500 ms to 1600 ms is 1.1 s and ends the
  // measurement, so the last two values are not asked for.
  const std::vector<Offset> jumpy = {0s, 500ms, 1600ms, 1700ms, 1800ms};
  auto got = MeasureOffset(5, [&]() -> Result<Offset> { return jumpy[i++]; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().what(), "high variance between offset calculations; currentOffset: 1.6s, previousOffset: 500ms");
  EXPECT_EQ(i, 3u) << "the measurement stops at the failing sample";

  int calls = 0;
  auto failing = MeasureOffset(5, [&]() -> Result<Offset> {
    // The second call fails, so a final count of 2 shows that the error ends the measurement with
    // no further sample.
    if (++calls == 2) {
      return Fail("no answer");
    }
    return 1ms;
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().what(), "no answer");
  EXPECT_EQ(calls, 2);

  // The first measurement left the index at 3, which would be past the end of this list of three.
  i = 0;
  // The step goes downwards, so this also shows that the size of the difference counts, not its
  // sign.
  const std::vector<Offset> exactly_one_second = {0s, -1s, -1s};
  EXPECT_FALSE(MeasureOffset(3, [&]() -> Result<Offset> { return exactly_one_second[i++]; }))
      << "1 s apart is already too much";
}

TEST(TimeSample, OffsetFollowsThePlatform) {
  TimeServer server;
  // Both signs are covered: a result of local minus server time would give +42 s for the second
  // value and fail.
  for (auto offset : {std::chrono::nanoseconds(2500ms), std::chrono::nanoseconds(-42s), std::chrono::nanoseconds(0)}) {
    server.SetOffset(offset);
    auto [got, bound] = WithErrorBound([&] { return AcquireOffset(Context::Background(), server.url(), 5s); });
    ASSERT_TRUE(got) << got.error().what();
    EXPECT_LE(std::chrono::abs(*got - offset), bound) << offset.count();
  }
}

TEST(TimeSample, BadAnswersAreRejected) {
  TimeServer server;
  server.SetOffset(10s);
  struct Case {
    TimeServer::Mode mode;
    const char* want;
  };
  for (const Case& c : {Case{TimeServer::Mode::kNotJSON, "time response is not a JSON object"},
                        Case{TimeServer::Mode::kNoNow, "time response has no \"now\""},
                        Case{TimeServer::Mode::kTextNow, "time response \"now\" is not an integer of nanoseconds"},
                        Case{TimeServer::Mode::kZeroNow, "time response \"now\" is not after the Unix epoch"},
                        Case{TimeServer::Mode::kServerError, "time endpoint answered with status 500"}}) {
    // The mode applies to requests that arrive from now on, so one server can serve all rows.
    server.SetMode(c.mode);
    auto got = AcquireOffset(Context::Background(), server.url(), 5s);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().what(), c.want);
  }
  server.SetMode(TimeServer::Mode::kSlow);
  const auto start = std::chrono::steady_clock::now();
  // The server holds this answer for 600 ms. Returning within 550 ms therefore means that the call
  // gave up by its own 200 ms time-out and did not wait for the answer.
  auto slow = AcquireOffset(Context::Background(), server.url(), 200ms);
  ASSERT_FALSE(slow) << "an answer after the time-out does not count";
  EXPECT_TRUE(slow.error().is(core::ErrDeadlineExceeded)) << slow.error().what();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 550ms);

  auto unreachable = AcquireOffset(Context::Background(), "http://127.0.0.1:1/time", 5s);
  EXPECT_FALSE(unreachable);
}

TEST(TarvoSyncer, RetriesMeasurementsWithBackoff) {
  TimeServer server;
  server.SetOffset(-3s);
  // Replaces the built-in waits of 5 s to 10 s, which the failing synchronisation below would
  // otherwise sit through between its attempts.
  auto fast = [] { return core::Backoff(1ms, 2ms); };
  auto s = NewTarvoSyncer({WithAddress(server.url()), WithBackoff(fast)});
  EXPECT_EQ(GetTimeSyncsSample(), 5);
  EXPECT_EQ(GetMaxRetries(), 3);

  auto [ok, bound] = WithErrorBound([&] { return s->Sync(Context::Background()); });
  ASSERT_TRUE(ok) << ok.error().what();
  EXPECT_LE(std::chrono::abs(*ok + 3s), bound);
  EXPECT_EQ(server.requests(), 5) << "one measurement of five samples";

  server.SetMode(TimeServer::Mode::kNotJSON);
  // The server's count runs on over the whole test, so each step compares it with its value just
  // before.
  const int before = server.requests();
  auto failed = s->Sync(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(server.requests() - before, 3) << "three attempts, each failing at its first sample";

  // The syncer s already exists, yet the new counts must reach it: they are read when it
  // synchronises, not fixed when it is made. One attempt of three samples makes three requests.
  SetTimeSyncMaxRetries(1);
  SetTimeSyncsSample(3);
  server.SetMode(TimeServer::Mode::kOk);
  const int before_one = server.requests();
  EXPECT_TRUE(s->Sync(Context::Background()));
  EXPECT_EQ(server.requests() - before_one, 3) << "the process-wide counts apply";

  // Four samples differ from the process-wide three, so the request count tells which setting was
  // used.
  auto fixed = NewTarvoSyncer({WithAddress(server.url()), WithFixedCounts(4, 2)});
  EXPECT_EQ(GetTimeSyncsSample(), 3) << "a syncer with fixed counts leaves the process-wide ones";
  const int before_fixed = server.requests();
  EXPECT_TRUE(fixed->Sync(Context::Background()));
  EXPECT_EQ(server.requests() - before_fixed, 4);

  // Making a syncer without fixed counts resets the process-wide ones to 5 and 3, which also
  // undoes the changes made above for tests that run later in this process.
  NewTarvoSyncer();
  EXPECT_EQ(GetTimeSyncsSample(), 5);
  EXPECT_EQ(GetMaxRetries(), 3);
}

TEST(TarvoSyncer, AddressAndQueryFunction) {
  TimeServer server;
  server.SetOffset(1s);
  auto s = NewTarvoSyncer({WithDefaultURL(server.url()), WithFixedCounts(3, 1)});
  EXPECT_TRUE(s->Sync(Context::Background())) << "an empty address means the default";
  // An address that is set wins over the default, so the reachable default server no longer helps.
  s->SetSyncServerAddress("http://127.0.0.1:1/time");
  EXPECT_FALSE(s->Sync(Context::Background()));
  // The address still leads nowhere, so success here shows that both calls go through the replaced
  // function. A failure would turn into 0 ns and fail the comparison.
  s->SetQueryFunc([](const Context&) -> Result<Offset> { return 123ns; });
  EXPECT_EQ(s->Query(Context::Background()).value_or(0ns), 123ns);
  EXPECT_EQ(s->Sync(Context::Background()).value_or(0ns), 123ns);
}

// A UDP server on 127.0.0.1 that answers one NTP request the way a test says.
class FakeNtpServer {
 public:
  // Apart from kGood and kSilent, each value spoils one field of an otherwise valid answer, so a
  // refusal can be tied to that field.
  enum class Answer { kGood, kKissOfDeath, kWrongOrigin, kUnsynchronised, kSilent, kStaleReference, kFutureReference };

  FakeNtpServer(Answer answer, std::chrono::nanoseconds offset) : answer_(answer), offset_(offset) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays 0, which lets the system choose a free one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Reads back the chosen port. The socket is bound before the constructor returns, so a request
    // sent before the thread is waiting is queued rather than refused.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeNtpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The thread uses this object's members, so it must have ended before they are destroyed.
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Writes the most significant byte first, the order of NTP fields: i = 0 takes bits 56 to 63, i
  // = 7 the lowest eight.
  static void Put64(unsigned char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      p[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
    }
  }
  std::uint64_t NtpNow() const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch() + offset_)
                        .count();
    // NTP counts seconds from 1900 and the system clock from 1970; the constant bridges the two.
    const std::uint64_t secs = static_cast<std::uint64_t>(ns / 1000000000) + 2208988800u;
    // The fraction is in units of 2^-32 s: 500000000 ns becomes 2^31, one half. The shifted value
    // stays below 2^62, so it cannot overflow.
    const std::uint64_t frac = (static_cast<std::uint64_t>(ns % 1000000000) << 32) / 1000000000;
    return (secs << 32) | frac;
  }
  void Serve() {
    std::array<unsigned char, 48> req{};
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A silent server has taken the request but keeps its socket open until it is destroyed, so
    // the client meets its time-out and not a refusal.
    if (n != 48 || answer_ == Answer::kSilent) {
      return;
    }
    std::array<unsigned char, 48> resp{};
    // Leap indicator in the top two bits, then version 4, then mode 4 for a server. A good answer
    // has 0x24; leap 3, the mark of an unsynchronised clock, makes it 0xe4.
    resp[0] = static_cast<unsigned char>(((answer_ == Answer::kUnsynchronised ? 3 : 0) << 6) | (4 << 3) | 4);
    // Stratum 0 marks a kiss of death; 2 is an ordinary server.
    resp[1] = answer_ == Answer::kKissOfDeath ? 0 : 2;
    std::memcpy(&resp[24], &req[40], 8);  // origin = the client's transmit time
    if (answer_ == Answer::kWrongOrigin) {
      // Flipping one byte is enough for the origin to differ from what the client sent.
      resp[24] ^= 0xff;
    }
    const std::uint64_t now = NtpNow();
    // The upper 32 bits hold whole seconds, so shifting 10 by 32 makes the reference time ten
    // seconds older than the transmit time.
    std::uint64_t reference = now - (std::uint64_t{10} << 32);
    if (answer_ == Answer::kStaleReference) {
      // 131072 s is 2^17, the greatest age accepted, so this reference is ten seconds too old.
      reference = now - ((std::uint64_t{131072} + 10) << 32);
    } else if (answer_ == Answer::kFutureReference) {
      reference = now + (std::uint64_t{10} << 32);
    }
    Put64(&resp[16], reference);
    // Receive and transmit time are equal: the server claims no processing time of its own.
    Put64(&resp[32], now);
    Put64(&resp[40], now);
    ::sendto(fd_, resp.data(), resp.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }

  Answer answer_;
  std::chrono::nanoseconds offset_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(NtpSyncer, ValidAnswersGiveTheOffsetOthersAreRefused) {
  {
    // The half second in 1500 ms makes the fraction part of the timestamps matter as well as the
    // seconds.
    FakeNtpServer good(FakeNtpServer::Answer::kGood, 1500ms);
    auto s = NewNtpServer({WithNtpAddress(good.address())});
    auto [got, bound] = WithErrorBound([&] { return s->Sync(Context::Background()); });
    ASSERT_TRUE(got) << got.error().what();
    EXPECT_LE(std::chrono::abs(*got - 1500ms), bound);
  }
  struct Case {
    FakeNtpServer::Answer answer;
    const char* want;
  };
  for (const Case& c : {Case{FakeNtpServer::Answer::kKissOfDeath, "invalid NTP answer: kiss of death"},
                        Case{FakeNtpServer::Answer::kWrongOrigin, "invalid NTP answer: not the answer to this request"},
                        Case{FakeNtpServer::Answer::kUnsynchronised,
                             "invalid NTP answer: server clock not synchronised"},
                        Case{FakeNtpServer::Answer::kStaleReference, "invalid NTP answer: reference time too old"},
                        Case{FakeNtpServer::Answer::kFutureReference,
                             "invalid NTP answer: transmit time before the reference time"},
                        Case{FakeNtpServer::Answer::kSilent, "NTP query timed out"}}) {
    // A server answers a single request, so each row needs its own. Only the silent one uses up
    // the 300 ms.
    FakeNtpServer server(c.answer, 0s);
    auto got = QueryNtp(Context::Background(), server.address(), 300ms);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().what(), c.want);
  }
}

TEST(NtpSyncer, UnreachableServersFailFast) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(QueryNtp(Context::Background(), "127.0.0.1:1", 5s)) << "nobody listens: refused at once";
  EXPECT_FALSE(QueryNtp(Context::Background(), "ntp.tarvo.invalid", 5s)) << "a name that does not resolve";
  // The limit for both queries together lies below the 5 s time-out of either, so neither can have
  // waited for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

}  // namespace
}  // namespace tarvo::time::syncer
