/*
 * Runs the areas manager against an in-memory bucket and a stub router, so that the tests can
 * compare the exact keys and bytes it writes and the exact text it answers the dock with. A
 * Fixture builds the manager on these fakes. Tests of the dock's side call Start, which runs the
 * manager as a task and waits for its answerer, and then Ask, which calls that answerer directly.
 * The test and the manager's task share the bucket's map behind one mutex, so objects can be put
 * or read while the manager runs. Settings, key helpers, parsers and JSON forms are tested on
 * plain values without a fixture.
 */
#include "internal/dji/functions/areas/areas.h"

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/strings/strings.h"
#include "internal/dji/shared/fake_component_test_util.h"
#include "internal/dji/shared/stub_router_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::dji::areas {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace os = objectstorage;

// Computed with OpenSSL in the test itself, so the expected checksum does not come from the
// manager. Each byte is padded to two digits, 0x0a giving "0a", which makes the result 64
// characters long.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

// Objects in memory, listed in ascending key order with the times a test
// gives them; "block" makes downloads wait for the end of their context.
class MemoryStore final : public os::Client {
 public:
  struct Object {
    std::string data;
    std::chrono::system_clock::time_point modified{};
  };
  // Not guarded by mu_: set it while no download is running.
  bool block = false;

  // Replaces both the bytes and the time of an object that is already there. Without a time the
  // object counts as modified at the clock's epoch, earlier than the times the recovery test hands
  // out.
  void Put(const std::string& key, std::string data, std::chrono::system_clock::time_point t = {}) {
    const core::MutexLock lock(mu_);
    objects_[key] = {std::move(data), t};
  }
  // A copy, so a test can walk it or index it with [] without holding the lock and without
  // creating entries in the store.
  std::map<std::string, std::string> Objects() {
    const core::MutexLock lock(mu_);
    std::map<std::string, std::string> out;
    for (const auto& [k, o] : objects_) out[k] = o.data;
    return out;
  }
  std::vector<std::string> Opened() {
    const core::MutexLock lock(mu_);
    return opened_;
  }

  std::string Endpoint() const override { return "https://store.example"; }
  // The file transfers, like RemoveObject and the handle's Seek and Stat, just fail: a manager
  // that came to depend on one of them gets an error here, not a made-up success.
  Status FGetObject(const Context&, const std::string&, const std::string&, const std::string&,
                    const os::GetOptions&) override {
    return Fail("not here");
  }
  Result<os::UploadInfo> FPutObject(const Context&, const std::string&, const std::string&, const std::string&,
                                    const os::PutOptions&) override {
    return Fail("not here");
  }
  // Succeeds for a key that does not exist; the missing object shows up as ErrObjectNotFound at
  // the first read. The handle keeps the context, because that is what a blocked read waits on.
  Result<std::unique_ptr<os::MinioObject>> GetObject(const Context& ctx, const std::string&, const std::string& key,
                                                     const os::GetOptions&) override {
    return std::unique_ptr<os::MinioObject>(std::make_unique<Handle>(*this, ctx, key));
  }
  Status ListObjects(const Context&, const std::string&, const os::ListOptions& opts,
                     const os::ObjectVisitor& visit) override {
    // The matches are copied under the lock and visited after it is released, so a visitor that
    // calls back into the store does not find mu_ held.
    std::vector<os::ObjectInfo> infos;
    {
      const core::MutexLock lock(mu_);
      for (const auto& [k, o] : objects_) {
        if (k.starts_with(opts.Prefix)) {
          infos.push_back({.Key = k, .Size = static_cast<std::int64_t>(o.data.size()), .LastModified = o.modified});
        }
      }
    }
    for (const auto& i : infos) {
      // A visitor that returns false ends the listing early, which still counts as success.
      if (!visit(i)) break;
    }
    return Ok();
  }
  // Records name and days as one text, "dock-areas 30" for the defaults, for Opened to return.
  Status OpenBucket(const Context&, const std::string& bucket, int days) override {
    const core::MutexLock lock(mu_);
    opened_.push_back(fmt::format("{} {}", bucket, days));
    return Ok();
  }
  // Nothing is signed. The text carries bucket, key and lifetime, so comparing one address checks
  // all three.
  Result<std::string> PresignedGetObject(const Context&, const std::string& bucket, const std::string& key,
                                         std::chrono::seconds expires,
                                         const std::map<std::string, std::string>&) override {
    return fmt::format("https://store.example/{}/{}?expires={}", bucket, key, expires.count());
  }
  std::string Provider() const override { return "minio"; }
  Result<os::UploadInfo> PutObject(const Context&, const std::string& bucket, const std::string& key,
                                   const std::string& data, const os::PutOptions&) override {
    // No time is passed on, so mappings the manager writes itself are dated at the epoch. Tests
    // that care about the order put their mappings directly.
    Put(key, data);
    return os::UploadInfo{.Bucket = bucket, .Key = key};
  }
  std::string Region() const override { return "us-east-1"; }
  Status RemoveObject(const Context&, const std::string&, const std::string&, const os::RemoveOptions&) override {
    return Fail("not here");
  }
  os::Credentials SharedCredentials() const override { return {}; }
  // An absent key has to give exactly ErrObjectNotFound: the tests expect FileExists to turn it
  // into false and not into a failure.
  Result<os::ObjectInfo> StatObject(const Context&, const std::string&, const std::string& key,
                                    const os::GetOptions&) override {
    const core::MutexLock lock(mu_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return Fail(Error(os::ErrObjectNotFound));
    return os::ObjectInfo{.Key = key, .Size = static_cast<std::int64_t>(it->second.data.size())};
  }

 private:
  // Refers to the store without owning it, so a handle must not outlive its MemoryStore.
  class Handle final : public os::MinioObject {
   public:
    Handle(MemoryStore& store, Context ctx, std::string key) : store_(store), ctx_(std::move(ctx)), key_(std::move(key)) {}
    Status Close() override { return Ok(); }
    // Sequential reading on top of ReadAt. The position moves by the bytes really delivered and
    // stays where it is when a read fails.
    Result<std::size_t> Read(char* buf, std::size_t n) override {
      auto got = ReadAt(buf, n, pos_);
      if (got) pos_ += static_cast<std::int64_t>(*got);
      return got;
    }
    Result<std::size_t> ReadAt(char* buf, std::size_t n, std::int64_t offset) override {
      // Returns only once the context has ended, and then with the context's own error. Under a
      // request limit that is the exceeded deadline; without a limit the read would wait until
      // somebody cancels.
      if (store_.block) {
        ctx_.wait();
        return Fail(ctx_.status().error());
      }
      auto objects = store_.Objects();
      auto it = objects.find(key_);
      if (it == objects.end()) return Fail(Error(os::ErrObjectNotFound));
      const auto& d = it->second;
      // Zero bytes mark the end of the object. Leaving here also keeps the subtraction below from
      // wrapping around. With 43 bytes stored, offset 40 and a buffer of 4096, k becomes 3; at
      // offset 43 the answer is 0.
      if (offset >= static_cast<std::int64_t>(d.size())) return std::size_t{0};
      const std::size_t k = std::min(n, d.size() - static_cast<std::size_t>(offset));
      std::memcpy(buf, d.data() + offset, k);
      return k;
    }
    Result<std::int64_t> Seek(std::int64_t, int) override { return Fail("not here"); }
    Result<os::ObjectInfo> Stat() override { return Fail("not here"); }

   private:
    MemoryStore& store_;
    Context ctx_;
    std::string key_;
    std::int64_t pos_ = 0;
  };

  core::Mutex mu_;
  std::map<std::string, Object> objects_ TARVO_GUARDED_BY(mu_);
  std::vector<std::string> opened_ TARVO_GUARDED_BY(mu_);
};

// The order of the members matters: tasks comes last and is therefore destroyed first, after the
// destructor has stopped it, while the manager and the fakes its task works with still exist.
struct Fixture {
  std::shared_ptr<testing::FakeComponent> cmpt = std::make_shared<testing::FakeComponent>();
  std::shared_ptr<testing::StubRouter> router = std::make_shared<testing::StubRouter>();
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<Manager> m;
  TaskGroup tasks{Context::Background()};

  // The default settings put every key behind "p/". A test that passes settings without an "areas"
  // section gets the component's own prefix, "proj/robot-1".
  explicit Fixture(json settings = {{"areas", {{"objectPrefix", "p"}}}}, Options options = {}) {
    m = New(cmpt, router, store, settings, options);
  }
  ~Fixture() { tasks.stop(); }
  // Starts the manager and waits until it answers the dock.
  void Start() {
    // The manager's Start runs until its context ends, so it gets a task of its own, which the
    // destructor stops.
    tasks.spawn([this](const Context& c) { (void)m->Start(c); });
    // The answerer is registered from that task at some later moment; an Ask without this wait
    // could find none.
    ASSERT_TRUE(::tarvo::testing::Eventually(
        [&] { return router->Answerer(types::RequestType::kFlightAreasGet) != nullptr; }, ::tarvo::testing::kTestWait));
  }
  // Needs Start first, as there is no answerer to call before it. The call is direct, so the
  // answer is complete when this returns.
  messages::RequestAnswer Ask() { return router->Answerer(types::RequestType::kFlightAreasGet)("{}"); }
};

TEST(AreasConfigure, KeepsDefaultsForWhatCannotBeUsed) {
  struct Case {
    const char* name;
    json section;
    Config want;
  };
  const Config defaults{.ObjectPrefix = "proj/robot-1"};
  const std::vector<Case> cases = {
      {"no section", nullptr, defaults},
      {"prefix trimmed", {{"objectPrefix", "/a/b/"}}, {.ObjectPrefix = "a/b"}},
      {"empty prefix is none", {{"objectPrefix", ""}}, {.ObjectPrefix = ""}},
      {"a lone slash is none", {{"objectPrefix", "/"}}, {.ObjectPrefix = ""}},
      {"bucket", {{"bucketName", "b2"}, {"objectPrefix", 3}}, {.BucketName = "b2", .ObjectPrefix = "proj/robot-1"}},
      {"empty bucket", {{"bucketName", ""}}, defaults},
      {"days zero", {{"objectExpiryDays", 0}}, defaults},
      {"days negative", {{"objectExpiryDays", -5}}, defaults},
      {"days as text", {{"objectExpiryDays", "30"}}, defaults},
      {"days truncated", {{"objectExpiryDays", 2.9}}, {.ObjectPrefix = "proj/robot-1", .ObjectExpiryDays = 2}},
      {"url lifetime truncated", {{"urlExpirySeconds", 90.7}}, {.ObjectPrefix = "proj/robot-1", .UrlExpirySeconds = 90}},
      // No store presigns a lifetime of 0 s or of more than a week.
      {"url lifetime under a second", {{"urlExpirySeconds", 0.5}}, defaults},
      {"url lifetime of a week", {{"urlExpirySeconds", 604800}}, {.ObjectPrefix = "proj/robot-1", .UrlExpirySeconds = 604800}},
      {"url lifetime over a week", {{"urlExpirySeconds", 604801}}, defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeComponent cmpt;
    // A null section means settings without the "areas" key, not a key whose value is null.
    json settings = c.section.is_null() ? json::object() : json{{"areas", c.section}};
    // Compared through to_json, so a field counts in this test only if that function writes it.
    EXPECT_EQ(json(Configure(cmpt, settings)), json(c.want));
  }
  testing::FakeComponent cmpt;
  (void)Configure(cmpt, {{"areas", {{"urlExpirySeconds", 0.5}}}});
  EXPECT_EQ(cmpt.Logged("invalid/missing 'urlExpirySeconds' specified in agent settings; using defaults"), 1u);
  // The line shows the lifetime kept, as a number.
  bool shown = false;
  for (const std::string& line : cmpt.Lines()) {
    if (line.find("invalid/missing 'urlExpirySeconds'") != std::string::npos) {
      // The number is looked for without quotes, so a lifetime logged as text would fail.
      EXPECT_NE(line.find("\"urlExpirySeconds\":" + std::to_string(kDefaultUrlExpirySeconds)), std::string::npos) << line;
      shown = true;
    }
  }
  // Without this the loop could find no matching line, check nothing and still pass.
  EXPECT_TRUE(shown);
}

TEST(AreasKeys, FlightIdsAndMd5sThatNameObjects) {
  EXPECT_EQ(FlightIdFromMappingObjectKey("areasMappings/f1.json", ""), "f1");
  EXPECT_EQ(FlightIdFromMappingObjectKey("a/b/areasMappings/f1.json", "a/b"), "f1");
  EXPECT_TRUE(ValidMD5(strings::Md5Hex("x")));
  // Each sum breaks one rule: 31 digits, upper-case letters, 32 characters that begin with "../",
  // and no text at all.
  for (std::string_view bad : {"0123456789abcdef0123456789abcde", "0123456789ABCDEF0123456789abcdef",
                               "../3456789abcdef0123456789abcdef", ""}) {
    EXPECT_FALSE(ValidMD5(bad)) << bad;
  }
  EXPECT_TRUE(ValidFlightId("f1"));
  EXPECT_TRUE(ValidFlightId(std::string(128, 'a')));
  // The id becomes part of an object key, so "/" is refused anywhere in it, which covers "../x"
  // too. 128 bytes above are the longest that pass, 129 here are one too many.
  for (const std::string& bad : {std::string(), std::string(129, 'a'), std::string("../x"), std::string("a b"),
                                 std::string("a\tb"), std::string("a\x01"), std::string("a/b")}) {
    EXPECT_FALSE(ValidFlightId(bad)) << bad;
  }
}

// Each case has a fresh fixture with an empty bucket, so its keys are the whole content
// afterwards. The cases also fix the order of the steps: a bad flight id is refused before
// anything is stored, whereas a wrong md5 is noticed after the upload, which leaves the file
// behind without a mapping. The md5 is compared as text, so upper case does not match.
TEST(AreasManager, ProcessAndSetAreasStoresChecksAndMaps) {
  const std::string data = R"({"features":[{"id":"zone-1","type":"Feature"}]})";
  const std::string md5 = strings::Md5Hex(data);
  const std::string fileKey = "p/areas/" + md5 + ".json";
  struct Case {
    const char* name;
    std::string flightId;
    File file;
    std::string error;                  // empty: succeeds
    std::vector<std::string> keys;      // the objects afterwards
    std::string mappedMd5;              // the mapping of the flight, empty for none
  };
  const std::vector<Case> cases = {
      {"data without md5", "f1", {.Data = data}, "", {"p/areas/" + md5 + ".json", "p/areasMappings/f1.json"}, md5},
      {"data with its md5", "f1", {.MD5 = md5, .Data = data}, "", {fileKey, "p/areasMappings/f1.json"}, md5},
      {"md5 without data maps it unchecked", "f1", {.MD5 = std::string(32, 'a')}, "", {"p/areasMappings/f1.json"},
       std::string(32, 'a')},
      {"upper-case md5: stored, not mapped", "f1", {.MD5 = strings::ToUpper(md5), .Data = data},
       fmt::format(R"(provided md5 value "{}" and custom flight areas' hash "{}" don't match)", strings::ToUpper(md5), md5),
       {fileKey}, ""},
      {"empty flight", "", {.Data = data}, "flightId cannot be empty", {}, ""},
      {"flight that leaves its folder", "../x", {.Data = data}, "invalid flightId", {}, ""},
      {"flight with white space", "f 1", {.MD5 = md5}, "invalid flightId", {}, ""},
      {"short md5", "f1", {.MD5 = std::string(31, 'a')}, "invalid md5", {}, ""},
      {"neither", "f1", {}, "custom flight areas must have either MD5 or data", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A copy, because the call writes the computed md5 into the file it is given and the table is
    // const.
    File file = c.file;
    auto s = f.m->ProcessAndSetAreas(Context::Background(), c.flightId, &file);
    if (c.error.empty()) {
      ASSERT_TRUE(s.has_value()) << s.error().what();
      EXPECT_EQ(f.m->GetCurrentFlightId(), c.flightId);
      EXPECT_EQ(file.MD5, c.mappedMd5);  // the caller's md5 filled in
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().what(), c.error);
      // A failed call must not make its flight the current one.
      EXPECT_EQ(f.m->GetCurrentFlightId(), "");
    }
    auto objects = f.store->Objects();
    std::vector<std::string> keys;
    // The map yields ascending keys, so the table lists them that way: "p/areas/" comes before
    // "p/areasMappings/" because "/" sorts before "M".
    for (const auto& [k, v] : objects) keys.push_back(k);
    EXPECT_EQ(keys, c.keys);
    if (!c.mappedMd5.empty()) {
      // Compared as text and so with the order of the keys: flightId comes first, although a plain
      // nlohmann::json object would sort customFlightAreasMD5 before it.
      EXPECT_EQ(objects["p/areasMappings/f1.json"],
                fmt::format(R"({{"flightId":"f1","customFlightAreasMD5":"{}"}})", c.mappedMd5));
    }
    if (objects.contains(fileKey)) {
      EXPECT_EQ(objects[fileKey], data);
    }
  }
  Fixture f;
  EXPECT_EQ(f.m->ProcessAndSetAreas(Context::Background(), "f1", nullptr).error().what(),
            "custom flight areas cannot be nil");
}

// One manager goes through four requests. Each mapping makes its flight current, so every later
// Ask shows the effect of the mapping just before it.
TEST(AreasManager, AnswersTheDockWithTheCurrentFlightsFile) {
  Fixture f;
  f.Start();
  // Read right after Start has returned, so the bucket has to be opened before the answerer is
  // registered.
  EXPECT_EQ(f.store->Opened(), std::vector<std::string>{"dock-areas 30"});

  // Nothing mapped yet: an error, which the router answers with result 1.
  auto none = f.Ask();
  ASSERT_FALSE(none.Err.has_value());
  EXPECT_EQ(none.Err.error().what(),
            "failed to serve file: failed to get current custom flight areas: no flightId with custom flight areas found");

  // 42 bytes hold no area: no file.
  File small{.Data = std::string(42, ' ')};
  ASSERT_TRUE(f.m->ProcessAndSetAreas(Context::Background(), "f1", &small).has_value());
  auto empty = f.Ask();
  ASSERT_TRUE(empty.Err.has_value()) << empty.Err.error().what();
  // Still result 0 with an empty list: areas of this size are a valid answer with nothing to
  // fetch, unlike the missing mapping above.
  EXPECT_EQ(*empty.Data, R"({"result":0,"output":{"files":[]}})");

  // 43 bytes: one file with its checksum and size.
  const std::string data = std::string(42, ' ') + "}";
  File big{.Data = data};
  ASSERT_TRUE(f.m->ProcessAndSetAreas(Context::Background(), "f2", &big).has_value());
  auto one = f.Ask();
  ASSERT_TRUE(one.Err.has_value()) << one.Err.error().what();
  const std::string md5 = strings::Md5Hex(data);
  // {0} is used twice, as the name and the address must carry the same md5. The text comparison
  // also fixes the order of the keys, and 3600 is the default lifetime.
  EXPECT_EQ(*one.Data, fmt::format(R"({{"result":0,"output":{{"files":[{{"name":"geofence_{0}.json",)"
                                   R"("url":"https://store.example/dock-areas/p/areas/{0}.json?expires=3600",)"
                                   R"("checksum":"{1}","size":43}}]}}}})",
                                   md5, Sha256Hex(data)));

  // A mapping to a file that is not there fails the request.
  File missing{.MD5 = std::string(32, 'b')};
  // Mapping succeeds because an md5 without data is not looked up; the absent file matters only
  // when the dock asks.
  ASSERT_TRUE(f.m->ProcessAndSetAreas(Context::Background(), "f3", &missing).has_value());
  auto gone = f.Ask();
  ASSERT_FALSE(gone.Err.has_value());
  // The cause must stay recognisable through the texts wrapped around it.
  EXPECT_TRUE(gone.Err.error().is(os::ErrObjectNotFound)) << gone.Err.error().what();
}

// Times start well after the epoch, so the mappings differ from objects put without a time.
TEST(AreasManager, RecoversTheCurrentFlightFromTheMappingStoredLast) {
  const auto t0 = std::chrono::system_clock::time_point{} + 1000h;
  const std::string data = std::string(50, 'x');
  const std::string md5 = strings::Md5Hex(data);
  auto mapping = [&](const std::string& id) {
    return fmt::format(R"({{"flightId":"{}","customFlightAreasMD5":"{}"}})", id, md5);
  };
  Fixture f;
  f.store->Put("p/areas/" + md5 + ".json", data);
  f.store->Put("p/areasMappings/a.json", mapping("a"), t0);
  f.store->Put("p/areasMappings/b.json", mapping("b"), t0 + 1s);
  f.store->Put("p/areasMappings/c.json", mapping("c"), t0 + 1s);  // a tie: b is listed first
  // The newest of them all but under another prefix: a listing not confined to "p/" would pick z.
  f.store->Put("other/areasMappings/z.json", mapping("z"), t0 + 1h);
  auto latest = f.m->LookupLatestFlightIdWithAreas(Context::Background());
  ASSERT_TRUE(latest.has_value());
  // Only a strictly later time replaces the candidate: b at t0 + 1s beats a at t0, and c with the
  // same time as b does not beat b.
  EXPECT_EQ(*latest, "b");
  // The lookup only reads. It is GetCurrentAreas below that adopts the flight it finds.
  EXPECT_EQ(f.m->GetCurrentFlightId(), "");
  auto areas = f.m->GetCurrentAreas(Context::Background());
  ASSERT_TRUE(areas.has_value()) << areas.error().what();
  EXPECT_EQ(areas->Size, 50);
  EXPECT_EQ(f.m->GetCurrentFlightId(), "b");
  // A flight set later replaces it; the store is not asked again.
  File file{.MD5 = md5};
  ASSERT_TRUE(f.m->SetAreas(Context::Background(), "a", &file).has_value());
  // Makes c the newest mapping, so another lookup would answer c and the final check would fail.
  f.store->Put("p/areasMappings/c.json", mapping("c"), t0 + 2h);
  ASSERT_TRUE(f.m->GetCurrentAreas(Context::Background()).has_value());
  EXPECT_EQ(f.m->GetCurrentFlightId(), "a");
}

TEST(AreasManager, AHungStoreDoesNotHoldTheDocksRequest) {
  Fixture f(json::object(), Options{.RequestTimeout = 20ms});
  f.Start();
  File file{.Data = std::string(60, 'y')};
  // Stored while the store still answers, so what hangs afterwards is the download made for the
  // request.
  ASSERT_TRUE(f.m->ProcessAndSetAreas(Context::Background(), "f1", &file).has_value());
  f.store->block = true;
  auto answer = f.Ask();
  // Without the limit of 20 ms the read would go on waiting and this test would not come back.
  ASSERT_FALSE(answer.Err.has_value());
  EXPECT_TRUE(answer.Err.error().is(core::ErrDeadlineExceeded)) << answer.Err.error().what();
}

TEST(AreasManager, FileExistsAndStoredFilesReadBack) {
  Fixture f;
  f.store->Put("p/areas/empty.json", "");
  // An empty object exists too. The value_or defaults are the opposite of what is expected, so a
  // failed call fails the check as well.
  EXPECT_EQ(f.m->FileExists(Context::Background(), "p/areas/empty.json").value_or(false), true);
  EXPECT_EQ(f.m->FileExists(Context::Background(), "p/areas/none.json").value_or(true), false);
  auto md5 = f.m->StoreAreas(Context::Background(), "{}");
  ASSERT_TRUE(md5.has_value());
  // Two bytes read back in full: the size below which the dock gets no file does not apply here.
  EXPECT_EQ(f.m->GetAreasFile(Context::Background(), *md5).value_or(""), "{}");
  EXPECT_FALSE(f.m->GetAreasFile(Context::Background(), "../../etc").has_value());
}

// A missing reason reads like 0, "no reason", while numbers without a text, 14 and -1, become
// "unknown". Status names are matched with their case. The largest unsigned 64-bit number would
// turn into -1 in a signed cast, so it has to be refused and not pass as "unknown".
TEST(AreasEvents, DeployProgressAndAlarms) {
  struct Case {
    const char* data;
    std::string want;  // empty: refused
  };
  // As published: the status, then the reason.
  const std::vector<Case> progress = {
      {R"({"status":"synchronized","reason":0})", R"({"status":"completed","reason":"no reason"})"},
      {R"({"status":"wait_sync","reason":13})", R"({"status":"delayed","reason":"transfer timed out"})"},
      {R"({"status":"Synchronized","reason":14})", R"({"status":"unknown","reason":"unknown"})"},
      {R"({"status":"fail","reason":-1})", R"({"status":"deploy failed","reason":"unknown"})"},
      {R"({})", R"({"status":"unknown","reason":"no reason"})"},
      {R"([1])", ""},
      {R"({"status":3})", ""},
      {R"({"status":"fail","reason":18446744073709551615})", ""},  // no reason -1
  };
  for (const auto& c : progress) {
    SCOPED_TRACE(c.data);
    auto p = ParseDeployProgress(c.data);
    if (c.want.empty()) {
      ASSERT_FALSE(p.has_value());
      // Only the beginning is fixed, since what follows differs with the cause.
      EXPECT_TRUE(std::string(p.error().what()).starts_with("failed to unmarshal deploy progress event"));
    } else {
      ASSERT_TRUE(p.has_value()) << p.error().what();
      EXPECT_EQ(OrderedForm(*p).dump(), c.want);
    }
  }
  auto alarms = ParseAreaAlarms(
      R"({"drone_locations":[{"area_id":"z1","area_distance":12.5,"is_in_area":true},{"area_id":"z2","area_distance":3,"is_in_area":false}]})");
  ASSERT_TRUE(alarms.has_value());
  // The dock's names are replaced by the published ones. The whole number 3 comes out as 3.0
  // because the distance is a double.
  EXPECT_EQ(json(*alarms).dump(),
            R"([{"areaId":"z1","distance":12.5,"isInside":true},{"areaId":"z2","distance":3.0,"isInside":false}])");
  // An empty list is a valid event without alarms, not an error as text that is no JSON is.
  auto none = ParseAreaAlarms(R"({"drone_locations":[]})");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(ParseAreaAlarms("nope").has_value());
}

// An empty "data" is left out when writing. When reading, a missing or null member gives an empty
// text, although nlohmann's own conversion of null to a string would throw.
TEST(AreasFile, JsonForm) {
  EXPECT_EQ(json(File{.MD5 = "m"}).dump(), R"({"md5":"m"})");
  File f = json::parse(R"({"md5":"m","data":"{}"})").get<File>();
  EXPECT_EQ(f.Data, "{}");
  File g = json::parse(R"({"data":null})").get<File>();
  EXPECT_EQ(g.MD5, "");
  EXPECT_EQ(g.Data, "");
}

}  // namespace
}  // namespace tarvo::dji::areas
