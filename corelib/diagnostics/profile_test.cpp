/*
 * Checks the CPU capture, its conversion and its HTTP route, the heap route and the profile reader
 * and writer against real and hand-made data. Most profiles are unpacked with zlib and the
 * protocol-buffer library's generic parser into a Decoded, so the library's own reader does not
 * vouch for its writer; the last test then takes the two round trip. The capture tests share one
 * process-wide profiler, so a test waits for CpuProfilerRunning before it acts on a capture held
 * by another thread, then cancels or disconnects it and joins the thread. The converter tests feed
 * machine words and a memory map without running the profiler.
 */
#include "corelib/diagnostics/profile.h"

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "corelib/diagnostics/cpu_profiler.h"
#include "corelib/diagnostics/server.h"
#include "corelib/logging/logging.h"
#include "testing/support/temp_dir.h"

namespace tarvo::diagnostics {
namespace {

using namespace std::chrono_literals;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;
using ::tarvo::testing::Eventually;

// Within this unnamed namespace the name hides the library's Gunzip, so Decode goes through zlib
// directly.
std::string Gunzip(const std::string& bytes) {
  z_stream zs{};
  // 15 is the largest window, and adding 32 makes zlib detect a gzip or zlib header by itself.
  EXPECT_EQ(inflateInit2(&zs, 15 + 32), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  // Input that is cut short cannot loop forever: once inflate can make no progress it returns
  // Z_BUF_ERROR, which ends the loop and fails the check below.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Appended before the loop looks at rc, because the call that returns Z_STREAM_END can still
    // have produced output.
    out.append(buffer, sizeof buffer - zs.avail_out);
  }
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END) << "not a whole gzip stream";
  return out;
}

// Splits a packed field into its numbers. Each byte carries seven bits, lowest group first, and a
// set top bit means that more follow: the bytes AC 02 give 0x2C + (2 << 7) = 44 + 256 = 300.
std::vector<std::uint64_t> Varints(const std::string& packed) {
  std::vector<std::uint64_t> out;
  std::uint64_t v = 0;
  int shift = 0;
  for (const char c : packed) {
    // Widened to 64 bits before the shift, since addresses and nanosecond counts go past 32 bits.
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(c) & 0x7f) << shift;
    shift += 7;
    if ((static_cast<unsigned char>(c) & 0x80) == 0) {
      out.push_back(v);
      v = 0;
      shift = 0;
    }
  }
  return out;
}

// A profile as read back with the protocol-buffer library's generic parser:
// only what the tests look at.
struct Decoded {
  struct Location {
    // 0 when the address belongs to no mapping.
    std::uint64_t mapping = 0;
    std::uint64_t address = 0;
    std::vector<std::uint64_t> functions;
  };
  std::vector<std::string> strings;
  std::vector<std::pair<std::string, std::string>> sample_types;
  // The two vectors of a sample are its location ids, innermost first, and one value per entry of
  // sample_types, in the same order.
  std::vector<std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>> samples;  // locations, values
  std::map<std::uint64_t, std::string> mappings;                                          // id → file
  std::map<std::uint64_t, Location> locations;
  std::map<std::uint64_t, std::string> functions;  // id → name
  std::int64_t period = 0;
  std::int64_t duration = 0;
};

// The set owns its fields, and Fields hands out pointers into it, so callers keep the result in a
// variable for as long as they use those pointers. A failed parse marks the test as failed but
// does not stop it.
std::unique_ptr<UnknownFieldSet> Parse(const std::string& bytes) {
  auto set = std::make_unique<UnknownFieldSet>();
  EXPECT_TRUE(set->ParseFromString(bytes));
  return set;
}

// The fields of one number in a message, as (varint, bytes) pairs.
std::vector<const UnknownField*> Fields(const UnknownFieldSet& set, int number) {
  // Pointers into the set, in the order the fields appear in the message. The string table depends
  // on that order, because a text's position is its index.
  std::vector<const UnknownField*> found;
  for (int i = 0; i < set.field_count(); ++i) {
    if (set.field(i).number() == number) {
      found.push_back(&set.field(i));
    }
  }
  return found;
}

// An absent field reads as 0, the protocol-buffer default for a number left out of the message; of
// several, the last one counts. The field must be a varint.
std::uint64_t VarintOf(const UnknownFieldSet& set, int number) {
  auto fields = Fields(set, number);
  return fields.empty() ? 0 : fields.back()->varint();
}

Decoded Decode(const std::string& gzipped) {
  Decoded d;
  const auto parsed = Parse(Gunzip(gzipped));
  const UnknownFieldSet& profile = *parsed;
  // The strings come first although their field number is higher: the loops below turn indices
  // into texts as they go.
  for (const auto* f : Fields(profile, 6)) {
    d.strings.push_back(f->length_delimited());
  }
  // A bad index becomes a visible marker, so that a comparison fails with a readable text instead
  // of reading out of range.
  auto text = [&](std::uint64_t i) { return i < d.strings.size() ? d.strings[i] : std::string("<bad index>"); };
  for (const auto* f : Fields(profile, 1)) {
    const auto vt_set = Parse(f->length_delimited());
    const UnknownFieldSet& vt = *vt_set;
    d.sample_types.emplace_back(text(VarintOf(vt, 1)), text(VarintOf(vt, 2)));
  }
  for (const auto* f : Fields(profile, 2)) {
    const auto s_set = Parse(f->length_delimited());
    const UnknownFieldSet& s = *s_set;
    auto locs = Fields(s, 1);
    auto vals = Fields(s, 2);
    // The ids and values are expected in packed form, one length-delimited field holding all the
    // numbers, hence only the first field is read. A missing field gives an empty list.
    d.samples.emplace_back(locs.empty() ? std::vector<std::uint64_t>{} : Varints(locs[0]->length_delimited()),
                           vals.empty() ? std::vector<std::uint64_t>{} : Varints(vals[0]->length_delimited()));
  }
  for (const auto* f : Fields(profile, 3)) {
    const auto m_set = Parse(f->length_delimited());
    const UnknownFieldSet& m = *m_set;
    d.mappings[VarintOf(m, 1)] = text(VarintOf(m, 5));
  }
  for (const auto* f : Fields(profile, 4)) {
    const auto l_set = Parse(f->length_delimited());
    const UnknownFieldSet& l = *l_set;
    Decoded::Location location{VarintOf(l, 2), VarintOf(l, 3), {}};
    for (const auto* line : Fields(l, 4)) {
      // The temporary set lives until the end of this statement, which is long enough because the
      // number is copied out of it.
      location.functions.push_back(VarintOf(*Parse(line->length_delimited()), 1));
    }
    d.locations[VarintOf(l, 1)] = location;
  }
  for (const auto* f : Fields(profile, 5)) {
    const auto fn_set = Parse(f->length_delimited());
    const UnknownFieldSet& fn = *fn_set;
    d.functions[VarintOf(fn, 1)] = text(VarintOf(fn, 2));
  }
  d.period = static_cast<std::int64_t>(VarintOf(profile, 12));
  d.duration = static_cast<std::int64_t>(VarintOf(profile, 10));
  return d;
}

// Keeps one thread busy in the C library until destroyed.
class BusyThread {
 public:
  BusyThread()
      : thread_([this] {
          char buffer[64];
          for (unsigned i = 0; !stop_.load(std::memory_order_relaxed); ++i) {
            // Formatting a floating-point number keeps the samples inside the C library, whose
            // functions can be named from its dynamic symbols.
            std::snprintf(buffer, sizeof buffer, "%u %f", i, i * 1.5);
          }
        }) {}
  ~BusyThread() {
    // Must come before the join, which would otherwise wait forever.
    stop_ = true;
    thread_.join();
  }

 private:
  // Declared before thread_ so that it is initialized before the thread starts reading it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A server with the pprof routes on a port of its own, and a client for it. The profiler is
// installed for the whole process, so each test sets it up and TearDown takes it out again.
class CpuProfileRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallCpuProfiler();
    server_ = NewServer(logging::Nop(), {WithPprof()});
    // Port 0 lets the system pick a free one; the address returned tells which.
    const std::string address = server_->Start(Context::Background(), "0");
    ASSERT_FALSE(address.empty());
    port_ = std::stoi(address.substr(address.find(':') + 1));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    // A profile is answered only after its seconds have passed and it has been converted, so the
    // client has to wait well beyond the requested time.
    client_->set_read_timeout(30, 0);
  }
  void TearDown() override { SetCpuProfiler(nullptr); }

  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(CpuProfileRouteTest, ServesAGzipProfileOfTheRequestedSeconds) {
  BusyThread busy;
  auto answer = client_->Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  const Decoded p = Decode(answer->body);

  ASSERT_EQ(p.strings.at(0), "");
  EXPECT_EQ(p.sample_types, (std::vector<std::pair<std::string, std::string>>{{"samples", "count"},
                                                                              {"cpu", "nanoseconds"}}));
  EXPECT_GT(p.period, 0);
  EXPECT_GE(p.duration, 900'000'000);  // about the requested second
  ASSERT_FALSE(p.samples.empty()) << "a busy thread is sampled";
  ASSERT_FALSE(p.mappings.empty());
  for (const auto& [locations, values] : p.samples) {
    ASSERT_EQ(values.size(), 2u);
    EXPECT_GT(values[0], 0u);
    // The cpu value is derived from the count: 5 hits at a period of 10,000,000 ns make 50,000,000
    // ns.
    EXPECT_EQ(values[1], values[0] * static_cast<std::uint64_t>(p.period));
    ASSERT_FALSE(locations.empty());
    for (const auto id : locations) {
      ASSERT_TRUE(p.locations.contains(id)) << "location " << id;
    }
  }
  std::set<std::string> names;
  for (const auto& [id, location] : p.locations) {
    EXPECT_NE(location.address, 0u);
    // Mapping 0 stands for none and is allowed; another id has to be defined in the profile.
    if (location.mapping != 0) {
      EXPECT_TRUE(p.mappings.contains(location.mapping)) << "mapping " << location.mapping;
    }
    for (const auto fn : location.functions) {
      ASSERT_TRUE(p.functions.contains(fn));
      names.insert(p.functions.at(fn));
    }
  }
  EXPECT_FALSE(names.empty()) << "addresses in the C library are named";
  EXPECT_FALSE(CpuProfilerRunning());
}

// Holds the profiler with a long direct capture, shows that both the route and a direct call are
// refused meanwhile, then that the route works again once the first has ended.
TEST_F(CpuProfileRouteTest, OneProfileAtATime) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<std::string> first = Fail("not run");
  // The thread gets its own copy of the context but writes to first by reference, so first may be
  // read only after the join.
  std::thread capture([&, ctx = ctx] { first = CaptureCpuProfile(ctx, 60s); });
  // Without this wait the request below could get the profiler before the thread does.
  ASSERT_TRUE(Eventually([] { return CpuProfilerRunning(); }));

  auto refused = client_->Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(refused->body, "Could not enable CPU profiling: cpu profiling already in use\n");
  EXPECT_FALSE(CaptureCpuProfile(Context::Background(), 1s).has_value());

  // The end of its context ends the first capture early, with a whole profile.
  cancel();
  capture.join();
  ASSERT_TRUE(first.has_value()) << first.error().what();
  EXPECT_EQ(Decode(*first).sample_types.size(), 2u);
  EXPECT_FALSE(CpuProfilerRunning());

  auto next = client_->Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

// 2^63 - 1 nanoseconds are about 9223372036.85 seconds, so 9223372036 is still accepted and
// 9223372037 is the first whole number refused. The twenty-digit value does not even fit 64 bits.
// Zero, signs, fractions and letters are refused too, "+3" included although 3 would be in range.
TEST_F(CpuProfileRouteTest, SecondsOutsideTheCaptureLimitAreRefused) {
  // The largest count of seconds a count of nanoseconds holds is the limit;
  // one more would overflow the conversion.
  for (const std::string given : {"9223372037", "99999999999999999999", "0", "-1", "1.5", "x", "+3"}) {
    SCOPED_TRACE(given);
    auto refused = client_->Get("/debug/pprof/profile?seconds=" + given);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, "bad seconds\n");
  }
  EXPECT_FALSE(CpuProfilerRunning());
}

// A capture of the longest duration ends with its client's connection, and
// the profiler is free again at once.
TEST_F(CpuProfileRouteTest, ACaptureEndsWhenItsClientGoesAway) {
  // A client of its own, so that stopping it cuts only this connection and client_ stays usable
  // for the requests below.
  httplib::Client gone("127.0.0.1", port_);
  std::thread asking([&] { EXPECT_FALSE(gone.Get("/debug/pprof/profile?seconds=9223372036")); });
  // The client hangs up once its capture runs (on a busy machine the
  // capture may start well after the request is sent).
  const bool started = Eventually([] { return CpuProfilerRunning(); });
  gone.stop();
  // Joined before started is checked: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  asking.join();
  ASSERT_TRUE(started);
  EXPECT_TRUE(Eventually([] { return !CpuProfilerRunning(); }));
  // The ended capture stops the profiler before it lets go of the capture
  // slot, so a request in between is still refused as in use; the next
  // capture is taken as soon as the slot is free.
  std::string refusal;
  EXPECT_TRUE(Eventually([&] {
    auto next = client_->Get("/debug/pprof/profile?seconds=1");
    if (next && next->status == 200) {
      return true;
    }
    // Keeps the latest reason so that the failure message can show why no attempt got through.
    refusal = next ? next->body : "no answer";
    return false;
  })) << refusal;
}

// The longest duration the profile service takes does not overflow the
// capture's deadline.
TEST(CaptureCpuProfile, TheLongestDurationEndsWithItsContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<std::string> profile = Fail("not run");
  // Adding this duration to the current time would pass the range of 64-bit nanoseconds. It is
  // about 292 years, so in practice only the cancel below ends the capture.
  std::thread capture([&, ctx = ctx] { profile = CaptureCpuProfile(ctx, std::chrono::nanoseconds::max()); });
  ASSERT_TRUE(Eventually([] { return CpuProfilerRunning(); }));
  cancel();
  capture.join();
  ASSERT_TRUE(profile.has_value()) << profile.error().what();
  EXPECT_FALSE(CpuProfilerRunning());
}

// Reading and converting a cancelled capture's profile takes a while (the
// addresses are named); the next capture need not wait for it.
TEST_F(CpuProfileRouteTest, ANewCaptureStartsWhileACancelledOneIsStillConverted) {
  BusyThread busy;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> first_returned{false};
  Result<std::string> first = Fail("not run");
  std::thread capture([&, ctx = ctx] {
    first = CaptureCpuProfile(ctx, 60s);
    first_returned = true;
  });
  ASSERT_TRUE(Eventually([] { return CpuProfilerRunning(); }));
  std::this_thread::sleep_for(500ms);  // samples of the busy thread to convert
  cancel();

  bool started_while_converting = false;
  Result<std::string> second = Fail("not run");
  // Bounds the retries, so that the test fails instead of hanging if neither capture gets
  // anywhere.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!first_returned && std::chrono::steady_clock::now() < give_up) {
    // Read before the call, because the first capture may well return while the second one runs,
    // and that still counts as having started in time.
    const bool first_still_busy = !first_returned;
    // A capture of zero seconds is over almost at once. While the first one holds the slot it is
    // refused and the loop tries again. Unlike the route, the function itself takes a zero
    // duration.
    second = CaptureCpuProfile(Context::Background(), 0s);
    if (second) {
      started_while_converting = first_still_busy;
      break;
    }
    std::this_thread::yield();
  }
  // Both first and its error are written by the thread, so they are read only from here on.
  capture.join();
  ASSERT_TRUE(first.has_value()) << first.error().what();
  EXPECT_TRUE(started_while_converting) << "the second capture waited for the first one's conversion";
  EXPECT_FALSE(CpuProfilerRunning());
}

// The profiler's output format, built by hand: machine words, then the map.
std::string LegacyWords(const std::vector<std::uintptr_t>& words, const std::string& maps) {
  // The words are copied as they lie in memory, in this machine's word size and byte order.
  std::string out(reinterpret_cast<const char*>(words.data()), words.size() * sizeof(std::uintptr_t));
  return out + maps;
}

std::string SelfMaps() {
  // Read to its end as a stream, since files under /proc do not report their real size. The map
  // has to be this process's own for the addresses of snprintf and fopen to fall into a mapping.
  std::ifstream in("/proc/self/maps");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stack of two is recorded twice, with 3 and 2 hits, and has to come out as one sample of 5.
// The period of 10,000 microseconds is 10,000,000 ns, so that sample's cpu value is 50,000,000 and
// the single hit's is 10,000,000.
TEST(ConvertCpuProfile, MergesRepeatedStacksAndPointsCallersAtTheirCall) {
  const auto leaf = reinterpret_cast<std::uintptr_t>(&std::snprintf);
  const auto caller = reinterpret_cast<std::uintptr_t>(&std::fopen) + 16;  // a return address inside fopen
  const std::vector<std::uintptr_t> words = {
      0, 3, 0, 10000, 0,     // header: 10 ms period
      3, 2, leaf, caller,    // three hits of one stack
      1, 1, leaf,            // one of the leaf alone
      2, 2, leaf, caller,    // the first stack again
      0, 1, 0,               // trailer
  };
  auto converted = ConvertCpuProfile(LegacyWords(words, SelfMaps()), 1'000, 2'000'000'000);
  ASSERT_TRUE(converted.has_value()) << converted.error().what();
  const Decoded p = Decode(*converted);
  EXPECT_EQ(p.period, 10'000'000);
  EXPECT_EQ(p.duration, 2'000'000'000);
  ASSERT_EQ(p.samples.size(), 2u);
  // Keyed by stack depth, which differs between the two samples, so the test does not depend on
  // their order.
  std::map<std::size_t, std::vector<std::uint64_t>> by_depth;
  for (const auto& [locations, values] : p.samples) {
    by_depth[locations.size()] = values;
  }
  EXPECT_EQ(by_depth[2], (std::vector<std::uint64_t>{5, 50'000'000}));
  EXPECT_EQ(by_depth[1], (std::vector<std::uint64_t>{1, 10'000'000}));
  // The leaf occurs in both stacks but has to share one location.
  ASSERT_EQ(p.locations.size(), 2u) << "one location per address";
  std::set<std::uint64_t> addresses;
  for (const auto& [id, location] : p.locations) {
    addresses.insert(location.address);
    EXPECT_NE(location.mapping, 0u) << "both addresses lie in executable mappings";
    EXPECT_EQ(location.functions.size(), 1u) << "both are named";
  }
  // A return address points just after its call and may already belong to the next line or
  // function, so the caller is moved back by one byte into the call. The leaf is where the program
  // was interrupted and stays as it is.
  EXPECT_EQ(addresses, (std::set<std::uint64_t>{leaf, caller - 1}));
}

TEST(ConvertCpuProfile, RefusesWhatTheProfilerDidNotWrite) {
  // Each case breaks one rule of the format: five header words with a nonzero period in the
  // fourth, records of count, depth and that many addresses, then the trailer 0, 1, 0. The record
  // past the end claims nine addresses and has one; the last case stops after a complete record.
  const struct {
    const char* name;
    std::vector<std::uintptr_t> words;
  } cases[] = {
      {"empty", {}},
      {"not a header", {1, 2, 3, 4, 5, 0, 1, 0}},
      {"no period", {0, 3, 0, 0, 0, 0, 1, 0}},
      {"record past the end", {0, 3, 0, 10000, 0, 1, 9, 1}},
      {"no trailer", {0, 3, 0, 10000, 0, 1, 1, 42}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ConvertCpuProfile(LegacyWords(c.words, ""), 0, 0).has_value()) << c.name;
  }
  // Header and trailer alone: a valid profile without samples.
  auto empty = ConvertCpuProfile(LegacyWords({0, 3, 0, 10000, 0, 0, 1, 0}, ""), 0, 0);
  // An empty memory map is accepted here as well, as there are no addresses to place.
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(Decode(*empty).samples.empty());
}

TEST(HeapFigures, TheHeapRouteShowsTheAllocatorsFigures) {
  const HeapFigures figures = ReadHeapFigures();
  EXPECT_EQ(figures.allocator, "malloc") << "the tests run on the C library's allocator";
  auto server = NewServer(logging::Nop(), {WithPprof()});
  Request request;
  request.method = "GET";
  request.path = "/debug/pprof/heap";
  // The request is handed straight to the server, without a port or connection.
  const Response answer = server->Serve(request);
  EXPECT_EQ(answer.status, 200);
  // Only the labels are looked for, because the figures move with every allocation between two
  // readings.
  for (const char* line : {"(malloc)", "# in_use = ", "# heap = ", "# free = ", "# released = "}) {
    EXPECT_NE(answer.body.find(line), std::string::npos) << line << " in " << answer.body;
  }
}

}  // namespace
}  // namespace tarvo::diagnostics

namespace tarvo::diagnostics {
namespace {

TEST(ParseProfile, ReadsBackWhatEncodeWritesPlainOrCompressed) {
  ProfileMessage p;
  // Entry 0 of the strings is "", so these two texts get the indices 1 and 2.
  p.sample_types.push_back({p.Intern("samples"), p.Intern("count")});
  p.functions.push_back({7, p.Intern("f"), p.Intern("ns::f(int)")});
  // Location 3, no mapping, address 0x42 and a single line that refers to function 7.
  p.locations.push_back({3, 0, 0x42, {{7}}});
  p.samples.push_back({{3}, {5}});
  p.time_nanos = 123;
  p.duration_nanos = 456;
  const std::string plain = EncodeProfile(p);
  for (const std::string& bytes : {plain, *Gzip(plain)}) {
    auto read = ParseProfile(bytes);
    ASSERT_TRUE(read.has_value()) << read.error().what();
    EXPECT_EQ(read->strings, p.strings);
    ASSERT_EQ(read->samples.size(), 1u);
    EXPECT_EQ(read->samples[0].location_ids, std::vector<std::uint64_t>{3});
    EXPECT_EQ(read->samples[0].values, std::vector<std::int64_t>{5});
    ASSERT_EQ(read->locations.size(), 1u);
    EXPECT_EQ(read->locations[0].address, 0x42u);
    ASSERT_EQ(read->locations[0].lines.size(), 1u);
    EXPECT_EQ(read->locations[0].lines[0].function_id, 7u);
    ASSERT_EQ(read->functions.size(), 1u);
    EXPECT_EQ(read->strings[static_cast<std::size_t>(read->functions[0].system_name)], "ns::f(int)");
    EXPECT_EQ(read->time_nanos, 123);
    EXPECT_EQ(read->duration_nanos, 456);
  }
  // Cut short anywhere inside a field, or compressed and cut short: refused.
  EXPECT_FALSE(ParseProfile(plain.substr(0, plain.size() - 1)).has_value());
  // A gzip stream ends with a four-byte checksum and a four-byte length. Cutting four bytes
  // removes only the length, so the compressed data is complete and the stream still has to be
  // refused.
  const std::string zipped = *Gzip(plain);
  EXPECT_FALSE(ParseProfile(zipped.substr(0, zipped.size() - 4)).has_value());
  // A function naming a text past the string table.
  ProfileMessage bad = p;
  // The table has five entries, so the valid indices are 0 to 4. EncodeProfile writes the index as
  // given, and it is the reader that refuses it.
  bad.functions[0].system_name = 99;
  EXPECT_FALSE(ParseProfile(EncodeProfile(bad)).has_value());
}

}  // namespace
}  // namespace tarvo::diagnostics
