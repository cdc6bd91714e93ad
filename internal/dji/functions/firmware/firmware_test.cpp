// The firmware package without a dock: the supported-version table, the
// registry against the loopback firmware store, the OTA client over a
// recording router, the translations of the dock's progress reports, the
// advanced request's checks, and the automatic upgrade over a scripted
// system manager, registry and OTA client.
#include "internal/dji/functions/firmware/firmware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/dji/shared/recording_component_test_util.h"
#include "internal/dji/shared/stub_router_test_util.h"
#include "testing/dji/cloud_store.h"
#include "testing/support/temp_dir.h"

namespace tarvo::dji::firmware {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using system::AircraftModel;
using system::DockModel;
using tarvo::testing::Eventually;

// ---------------------------------------------------------------------------
// Supported versions

TEST(SupportedVersions, MatchOnlyTheirOwnKindOfModelByteForByte) {
  // The model is held through its base class, so docks and aircraft share one table while the
  // lookup still sees their real kind.
  struct Case {
    std::shared_ptr<system::DeviceModel> model;
    std::string version;
    bool supported;
  };
  // The near misses matter: 17.02.0522 differs in its last digit and "17.02.0521 " only by a
  // trailing space. Both must be unsupported, so the comparison may neither trim nor parse the
  // version.
  const std::vector<Case> cases = {
      {std::make_shared<AircraftModel>("0-100-0"), "17.02.0521", true},
      {std::make_shared<AircraftModel>("0-100-0"), "17.02.0522", false},
      {std::make_shared<AircraftModel>("0-100-0"), "17.02.0521 ", false},
      {std::make_shared<AircraftModel>("0-67-1"), "10.01.0504", true},
      {std::make_shared<DockModel>("3-2-0"), "14.03.0915", true},
      // A dock model never matches an aircraft row of the same key.
      {std::make_shared<DockModel>("0-67-0"), "10.01.0504", false},
      {std::make_shared<AircraftModel>("3-1-0"), "10.01.0205", false},
      // No version and no model are never supported, though both are empty.
      {std::make_shared<AircraftModel>(""), "", false},
      {std::make_shared<DockModel>("3-1-0"), "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSupported(*c.model, c.version), c.supported) << c.model->Key() << " " << c.version;
  }
  // These read the table directly. A listed key gives its version; a dock with the aircraft key
  // 0-67-0 and an aircraft with the unlisted key 0-1-0 give an empty text instead of an error.
  EXPECT_EQ(SupportedVersion(AircraftModel("0-91-1")), "14.03.0915");
  EXPECT_EQ(SupportedVersion(DockModel("3-1-0")), "10.01.0205");
  EXPECT_EQ(SupportedVersion(DockModel("0-67-0")), "");
  EXPECT_EQ(SupportedVersion(AircraftModel("0-1-0")), "");
  // Only the beginning counts: 19.9 holds two nines but does not start with them.
  EXPECT_TRUE(IsBeta("99.01.0001"));
  EXPECT_FALSE(IsBeta("19.9"));
}

// ---------------------------------------------------------------------------
// Registry

TEST(RegistryNames, FollowTheModelNameAndShareTheM30Packages) {
  // The expected name is a folder chosen by the model, a slash, the version and ".zip". The keys
  // 0-67-0 and 0-67-1 both lead to m30, and a model outside the table lands in "unknown" rather
  // than failing.
  const std::vector<std::tuple<std::shared_ptr<system::DeviceModel>, std::string, std::string>> cases = {
      {std::make_shared<DockModel>("3-2-0"), "14.03.0915", "dock2/14.03.0915.zip"},
      {std::make_shared<AircraftModel>("0-67-1"), "10.01.0504", "m30/10.01.0504.zip"},
      {std::make_shared<AircraftModel>("0-67-0"), "10.01.0504", "m30/10.01.0504.zip"},
      {std::make_shared<AircraftModel>("0-100-1"), "1", "m4td/1.zip"},
      // Only the aircraft of that key is replaced.
      {std::make_shared<DockModel>("0-67-1"), "1", "unknown/1.zip"},
      {std::make_shared<AircraftModel>("7-7-7"), "1", "unknown/1.zip"},
  };
  for (const auto& [model, version, name] : cases) {
    EXPECT_EQ(registry::objectName(*model, version), name) << model->Key();
  }
  // The public address keeps the slash of the object name as it is, unlike the attribute request
  // checked in RegistryTest, where it is escaped.
  EXPECT_EQ(registry::publicURL("https://store.example", DockModel("3-2-0"), "14.03.0915"),
            "https://store.example/zur-adid-edarazaz/dock2/14.03.0915.zip");
}

TEST(RegistryVersions, OnlyPlainVersionsMayNameAnObject) {
  // The accepted side of the rule: letters of both cases, digits, dot, dash and underscore, up to
  // 64 characters.
  for (const std::string& v : std::vector<std::string>{"10.01.0205", "a_b-C.9", std::string(64, '1')}) {
    EXPECT_TRUE(registry::ValidVersion(v)) << v;
  }
  // The refused side: separators, a space, a percent escape and the two lengths just outside the
  // range, 0 and 65. The explicit length 3 keeps the embedded NUL in the last text; built from the
  // bare literal, the string would stop after "a".
  for (const std::string& v :
       std::vector<std::string>{"", "../x", "a?b", "a/b", "a b", "a%2Fb", std::string(65, '1'), std::string("a\0b", 3)}) {
    EXPECT_FALSE(registry::ValidVersion(v)) << v;
  }
}

// Runs the real registry against a local store. The base for reading attributes and the base for
// public addresses differ, so a test can tell which one went into a result.
class RegistryTest : public ::testing::Test {
 protected:
  // A fatal assertion in here keeps the test body from running, so no test meets a null store_ or
  // reg_.
  void SetUp() override {
    auto store = testing::CloudStore::Start();
    ASSERT_TRUE(store.has_value()) << store.error().what();
    store_ = std::move(*store);
    // The store must be running first, because its address becomes the API base.
    auto reg = registry::New(Context::Background(), {.APIBase = store_->url(), .PublicBase = "https://dl.example"});
    ASSERT_TRUE(reg.has_value());
    reg_ = *reg;
  }
  Result<registry::File> Get(const system::DeviceModel& model, const std::string& version) {
    return reg_->GetFile(Context::Background(), model, version);
  }

  // Declared before reg_ and therefore destroyed after the fixture's reference to the registry,
  // since members go in reverse order.
  std::unique_ptr<testing::CloudStore> store_;
  std::shared_ptr<registry::Registry> reg_;
};

TEST_F(RegistryTest, ReadsTheAttributesOfTheObjectAndGivesItsPublicAddress) {
  // 5000000000 is more than 32 bits can hold, so a narrowing on the way from the size text to
  // File::Size would show. The second metadata key, x, must not disturb the lookup of local-md5.
  store_->Put(registry::kBucket, "dock2/14.03.0915.zip",
              {.Bytes = "zip", .Metadata = std::map<std::string, std::string>{{"local-md5", "abc"}, {"x", "y"}},
               .SizeText = "5000000000"});
  auto file = Get(DockModel("3-2-0"), "14.03.0915");
  ASSERT_TRUE(file.has_value()) << file.error().what();
  EXPECT_EQ(*file, (registry::File{.URL = "https://dl.example/zur-adid-edarazaz/dock2/14.03.0915.zip",
                                   .MD5 = "abc",
                                   .Size = 5000000000,
                                   .Name = "dock2/14.03.0915.zip"}));
  // The name is one escaped path segment, and nothing is cached.
  ASSERT_TRUE(Get(DockModel("3-2-0"), "14.03.0915").has_value());
  const auto requests = store_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Method, "GET");
  EXPECT_EQ(requests[0].Target, "/storage/v1/b/zur-adid-edarazaz/o/dock2%2F14.03.0915.zip");
}

TEST_F(RegistryTest, MissingMetadataObjectsAndBadSizesAreTheirOwnErrors) {
  using Metadata = std::map<std::string, std::string>;
  // Each version of the same model stops at a different stage: no metadata, metadata without the
  // key, a key without a value, no object and an unreadable size. Version 4 is never stored, which
  // makes it the missing object.
  store_->Put(registry::kBucket, "m3d/1.zip", {.Bytes = "a"});
  store_->Put(registry::kBucket, "m3d/2.zip", {.Bytes = "a", .Metadata = Metadata{{"other", "x"}}});
  store_->Put(registry::kBucket, "m3d/3.zip", {.Bytes = "a", .Metadata = Metadata{{"local-md5", ""}}});
  // The digest is present here, so only the size can fail. "12a" begins with digits, and a lenient
  // parser would take it for 12; the whole text has to be decimal.
  store_->Put(registry::kBucket, "m3d/5.zip",
              {.Bytes = "a", .Metadata = Metadata{{"local-md5", "x"}}, .SizeText = "12a"});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1", "failed to get MD5: metadata is nil"},
      {"2", "failed to get MD5: key not found"},
      {"3", "failed to get MD5: value is empty"},
      {"4", "failed to get object attributes: object doesn't exist"},
      {"5", "failed to get object attributes: object size is not a decimal text: 12a"},
  };
  // The model 0-91-0 leads to the folder m3d, so version 1 reads m3d/1.zip from above.
  for (const auto& [version, text] : cases) {
    auto file = Get(AircraftModel("0-91-0"), version);
    ASSERT_FALSE(file.has_value()) << version;
    EXPECT_EQ(file.error().what(), text);
  }
}

TEST_F(RegistryTest, AVersionThatWouldNameAnotherObjectIsRefusedUnasked) {
  // Put into a request unescaped, "../x" would leave the model's folder and "1?alt=media" would
  // add a query of its own.
  for (const std::string version : {"../x", "1?alt=media", ""}) {
    auto file = Get(AircraftModel("0-91-0"), version);
    ASSERT_FALSE(file.has_value());
    // The error is matched by its identity, so its wording can change without breaking callers
    // that test for it.
    EXPECT_TRUE(file.error().is(registry::ErrInvalidVersion)) << file.error().what();
  }
  // No request at all shows that the version is checked before the store is contacted.
  EXPECT_TRUE(store_->Requests().empty());
}

TEST_F(RegistryTest, ClosedRegistryAsksNothing) {
  // The object exists and is read once before Close, so the later failure can come only from the
  // closed state.
  store_->PutPackage(registry::kBucket, "m30/1.zip", "bytes");
  ASSERT_TRUE(Get(AircraftModel("0-67-0"), "1").has_value());
  ASSERT_TRUE(reg_->Close().has_value());
  auto file = Get(AircraftModel("0-67-0"), "1");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().what(), "failed to get object attributes: registry is closed");
  // The one request is the read made before Close.
  EXPECT_EQ(store_->Requests().size(), 1u);
}

// ---------------------------------------------------------------------------
// OTA client

class RecordingV2Router final : public named::router::Router {
 public:
  // Records the call before choosing its outcome, so failed calls are kept too.
  Result<std::string> CallService(const Context&, std::string_view method, const std::string& data) override {
    const core::MutexLock lock(mu_);
    calls_.emplace_back(std::string(method), data);
    if (fail_) {
      return Fail("service call failed");
    }
    // CallOTACreate looks only at success or failure, so the content of this reply does not
    // matter.
    return std::string("{}");
  }
  // Holds one callback at a time. The trace gets "+method id" even when the subscription is
  // refused, and the entry and the callback are set under one lock, so a test that sees the entry
  // of an accepted subscription can deliver at once.
  Status SubscribeDockEvent(std::string_view method, const std::string& id,
                            std::function<void(const std::string&)> cb) override {
    const core::MutexLock lock(mu_);
    trace_.push_back("+" + std::string(method) + " " + id);
    if (refuse_) {
      return Fail("refused");
    }
    cb_ = std::move(cb);
    return Ok();
  }
  // Clears the callback whatever the id is; a later Deliver then returns false. The id goes into
  // the trace, where a test can compare it with the one subscribed.
  Status UnsubscribeDockEvent(std::string_view method, const std::string& id) override {
    const core::MutexLock lock(mu_);
    trace_.push_back("-" + std::string(method) + " " + id);
    cb_ = nullptr;
    return Ok();
  }
  // Runs the callback on the calling thread, so its effects are complete on return. It is copied
  // under the lock and called outside it; otherwise a callback that used this router would
  // deadlock. The return value tells only whether somebody was subscribed, not whether the data
  // was usable.
  bool Deliver(const std::string& data) {
    std::function<void(const std::string&)> cb;
    {
      const core::MutexLock lock(mu_);
      cb = cb_;
    }
    if (!cb) {
      return false;
    }
    cb(data);
    return true;
  }
  std::vector<std::pair<std::string, std::string>> Calls() {
    const core::MutexLock lock(mu_);
    return calls_;
  }
  std::vector<std::string> Trace() {
    const core::MutexLock lock(mu_);
    return trace_;
  }
  void Fails(bool fail) {
    const core::MutexLock lock(mu_);
    fail_ = fail;
  }
  void Refuses(bool refuse) {
    const core::MutexLock lock(mu_);
    refuse_ = refuse;
  }

 private:
  // Guards the fields below, which the client's task and the test's thread both use.
  core::Mutex mu_;
  std::vector<std::pair<std::string, std::string>> calls_ TARVO_GUARDED_BY(mu_);
  std::vector<std::string> trace_ TARVO_GUARDED_BY(mu_);
  std::function<void(const std::string&)> cb_ TARVO_GUARDED_BY(mu_);
  bool fail_ TARVO_GUARDED_BY(mu_) = false;
  bool refuse_ TARVO_GUARDED_BY(mu_) = false;
};

TEST(OTAClient, CreateSendsTheDevicesInOrderWithTheUpgradeTypeAsANumber) {
  auto router = std::make_shared<RecordingV2Router>();
  auto client = dock::New(router);
  // The two devices differ in every field, so a swapped field or a swapped device changes the text
  // compared below.
  const std::vector<dock::Device> devices = {
      {.SerialNumber = "DOCK1", .ProductVersion = "1", .FileURL = "u1", .MD5 = "m1", .FileSize = 7,
       .FileName = "f1", .FirmwareUpgradeType = dock::FirmwareUpgradeType::Normal()},
      {.SerialNumber = "AIR1", .ProductVersion = "2", .FileURL = "u2", .MD5 = "m2", .FileSize = 8,
       .FileName = "f2", .FirmwareUpgradeType = dock::FirmwareUpgradeType::Consistency()}};
  ASSERT_TRUE(client->CallOTACreate(Context::Background(), devices).has_value());
  const auto calls = router->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "ota_create");
  // Each device's members in their order, as the dock reads them.
  EXPECT_EQ(calls[0].second,
            R"({"devices":[)"
            R"({"sn":"DOCK1","product_version":"1","file_url":"u1","md5":"m1","file_size":7,"file_name":"f1","firmware_upgrade_type":3},)"
            R"({"sn":"AIR1","product_version":"2","file_url":"u2","md5":"m2","file_size":8,"file_name":"f2","firmware_upgrade_type":2}]})");
  // The router's own error text must survive behind the client's prefix.
  router->Fails(true);
  auto failed = client->CallOTACreate(Context::Background(), devices);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().what(), "failed to call OTA create service: service call failed");
}

TEST(OTAClient, ProgressEventsReachTheCallbackUntilTheContextEnds) {
  auto router = std::make_shared<RecordingV2Router>();
  auto client = dock::New(router);
  testing::FakeComponent logs;
  core::Mutex mu;
  std::vector<dock::OTAProgressEvent> got;
  TaskGroup tasks(Context::Background());
  // ListenOTAProgress blocks until its context ends, so it runs in a task while the test delivers
  // from outside.
  tasks.spawn([&](const Context& c) {
    EXPECT_TRUE(client
                    ->ListenOTAProgress(c, logs.GetLogger(""),
                                        [&](const dock::OTAProgressEvent& e) {
                                          const core::MutexLock lock(mu);
                                          got.push_back(e);
                                        })
                    .has_value());
  });
  // Before the subscription is made, Deliver would find no callback and return false.
  ASSERT_TRUE(Eventually([&] { return router->Trace().size() == 1; }));
  ASSERT_TRUE(router->Deliver(
      R"({"result":0,"output":{"status":"in_progress","progress":{"percent":40,"current_step":1},"ext":{"rate":0}}})"));
  // This delivery counts as made because a callback was there, but the client cannot parse the
  // array and drops it. The next event shows that the subscription outlives a bad message.
  ASSERT_TRUE(router->Deliver("[1]"));
  ASSERT_TRUE(router->Deliver(R"({"result":5})"));
  // Ends the context of the listener. The trace checks below need its task to have finished, as
  // the unsubscribe is recorded only after that.
  tasks.stop();
  {
    const core::MutexLock lock(mu);
    // Two of the three deliveries get through; the malformed one shows up as the single log entry
    // further down.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Result.Value(), 0);
    ASSERT_TRUE(got[0].Output.has_value());
    EXPECT_EQ(got[0].Output->Status.Value(), "in_progress");
    ASSERT_TRUE(got[0].Output->Progress && got[0].Output->Ext);
    EXPECT_EQ(got[0].Output->Progress->Percent, 40);
    EXPECT_EQ(got[0].Output->Progress->CurrentStep.Value(), 1);
    EXPECT_EQ(got[0].Output->Ext->Rate, 0);
    EXPECT_EQ(got[1].Result.Value(), 5);
    // A message without output leaves the optional empty, which differs from an output full of
    // zeros.
    EXPECT_FALSE(got[1].Output.has_value());
  }
  EXPECT_EQ(logs.Logged("failed to unmarshal OTA progress event"), 1u);
  const auto trace = router->Trace();
  ASSERT_EQ(trace.size(), 2u);
  // The prefix has 14 characters: the sign, the 12 of the method name and a space.
  EXPECT_EQ(trace[0].substr(0, 14), "+ota_progress ");
  EXPECT_EQ(trace[1], "-" + trace[0].substr(1)) << "the same subscriber id";
  // What follows the prefix is a UUID in text form, 32 hex digits and 4 dashes, 36 characters in
  // all.
  EXPECT_EQ(trace[0].size(), std::string("+ota_progress ").size() + 36);

  router->Refuses(true);
  // The background context does not end, so a client that waited despite the refusal would hang
  // here. Returning at all shows that it gives up before the wait.
  auto refused = client->ListenOTAProgress(Context::Background(), logs.GetLogger(""), [](const auto&) {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "failed to subscribe to OTA progress event: refused");
}

// ---------------------------------------------------------------------------
// Progress translation

TEST(ProgressRecords, TranslateStatusStepAndResult) {
  testing::FakeComponent logs;
  const auto log = logs.GetLogger("");
  // The records as published: their members in this order.
  struct Case {
    std::string event;
    nlohmann::ordered_json record;
  };
  // Each text goes through both steps, from JSON to an event and from the event to the published
  // record. Status in_progress becomes "progress", ok becomes "success" and canceled stays; steps
  // 1 and 2 become "download" and "install". An unlisted status or step is kept inside "unknown
  // (...)", so the raw value is not lost.
  const std::vector<Case> cases = {
      {R"({"result":0,"output":{"status":"in_progress","progress":{"percent":40,"current_step":1},"ext":{"rate":0}}})",
       {{"error", {{"code", 0}, {"message", "no error"}}}, {"status", "progress"}, {"percentage", 40},
        {"step", "download"}, {"rate", 0}}},
      {R"({"result":0,"output":{"status":"ok","progress":{"percent":100,"current_step":2},"ext":{"rate":9}}})",
       {{"error", {{"code", 0}, {"message", "no error"}}}, {"status", "success"}, {"percentage", 100},
        {"step", "install"}, {"rate", 9}}},
      {R"({"result":328999})",
       {{"error", {{"code", 328999}, {"message", "an error happened; please check the HMS alarms for more details"}}},
        {"status", ""}, {"percentage", 0}, {"step", ""}, {"rate", 0}}},
      {R"({"result":0,"output":{"status":"weird","progress":{"percent":3,"current_step":3}}})",
       {{"error", {{"code", 0}, {"message", "no error"}}}, {"status", "unknown (weird)"}, {"percentage", 3},
        {"step", "unknown (3)"}, {"rate", 0}}},
      {R"({"result":0,"output":{"status":"canceled"}})",
       {{"error", {{"code", 0}, {"message", "no error"}}}, {"status", "canceled"}, {"percentage", 0}, {"step", ""},
        {"rate", 0}}},
  };
  for (const auto& c : cases) {
    auto event = dock::ParseOTAProgressEvent(c.event);
    ASSERT_TRUE(event.has_value()) << c.event;
    auto record = parseProgress(log, &*event);
    ASSERT_TRUE(record.has_value());
    // The dumped text is compared, so the order of the members counts as well as their values.
    EXPECT_EQ(OrderedForm(*record).dump(), c.record.dump()) << c.event;
  }
  EXPECT_EQ(logs.Logged("unknown error"), 0u) << "the HMS range is known";
  // The counts cover all the cases together. Only the "weird" event has an unlisted status and
  // step; a missing output or progress gives empty texts and logs nothing.
  EXPECT_EQ(logs.Logged("unknown status"), 1u);
  EXPECT_EQ(logs.Logged("unknown step"), 1u);
  // A null event gives no record at all, not an empty one.
  EXPECT_FALSE(parseProgress(log, nullptr).has_value());
  // A number beyond 64 bits is refused, never wrapped (2^63 would read as a
  // negative code, 2^64 - 1 as -1).
  for (const char* beyond : {R"({"result":9223372036854775808})",
                             R"({"result":0,"output":{"progress":{"percent":18446744073709551615}}})"}) {
    EXPECT_FALSE(dock::ParseOTAProgressEvent(beyond).has_value()) << beyond;
  }

  // A code neither in the table nor in the HMS range.
  auto unknown = parseError(log, dock::Result(329000));
  // 329000 is one above 328999, which the cases above accept as a health alarm, so the known range
  // ends between them. The record keeps the code even though its text is unknown.
  EXPECT_EQ(unknown, (err{329000, "unknown error"}));
  EXPECT_EQ(logs.Logged("unknown error"), 1u);
}

// ---------------------------------------------------------------------------
// Advanced request checks

TEST(AdvancedDevices, TheFirstFailingCheckNamesTheFieldAndStopsTheRequest) {
  const registry::File good{.URL = "u", .MD5 = "m", .Size = 1, .Name = "n"};
  // Each call changes a fresh copy of a valid device, so a case fails only through the fields it
  // alters.
  auto with = [&](std::function<void(Device&)> change) {
    Device d{.SerialNumber = "SN", .Version = "", .Consistency = false, .File = good};
    change(d);
    return d;
  };
  // The first case breaks both the serial number and the file, and must report the serial number.
  // The rows follow the order of the checks, which stop at the first failure.
  const std::vector<std::pair<Device, std::string>> cases = {
      {with([](Device& d) {
         d.SerialNumber.clear();
         d.File.reset();
       }),
       "serial number is empty"},
      {with([](Device& d) { d.File.reset(); }), "file is nil"},
      {with([](Device& d) { d.File->URL.clear(); }), "file url is empty"},
      {with([](Device& d) { d.File->MD5.clear(); }), "file md5 is empty"},
      {with([](Device& d) { d.File->Size = 0; }), "file size is empty"},
      {with([](Device& d) { d.File->Name.clear(); }), "file name is empty"},
  };
  for (const auto& [device, text] : cases) {
    // A valid device stands in front, so the check must go beyond the first entry, and one bad
    // device must reject the whole list.
    auto parsed = parseDevices({with([](Device&) {}), device});
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().what(), "failed to parse device: " + text);
  }
  // An empty list fails before any device is looked at, so the message has no "failed to parse
  // device" prefix.
  EXPECT_EQ(parseDevices({}).error().what(), "devices is empty");

  // Consistency true maps to type 2 and false to type 3. The first device has no version and still
  // passes: the version is not among the checked fields.
  auto mapped = parseDevices({with([](Device& d) { d.Consistency = true; }), with([](Device& d) { d.Version = "v"; })});
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ((*mapped)[0].FirmwareUpgradeType.Value(), 2);
  EXPECT_EQ((*mapped)[1].FirmwareUpgradeType.Value(), 3);
  EXPECT_EQ((*mapped)[1], (dock::Device{.SerialNumber = "SN", .ProductVersion = "v", .FileURL = "u", .MD5 = "m",
                                       .FileSize = 1, .FileName = "n",
                                       .FirmwareUpgradeType = dock::FirmwareUpgradeType::Normal()}));
}

// ---------------------------------------------------------------------------
// Automatic upgrade over scripted collaborators

class ScriptedSystem final : public System {
 public:
  // What AircraftModel gives at each call, the last one from then on.
  void Models(std::vector<std::string> keys) {
    // Replaces the whole script, so a test can change the model halfway through.
    const core::MutexLock lock(mu_);
    models_ = std::move(keys);
  }
  void RefuseSubscription() {
    const core::MutexLock lock(mu_);
    refuse_ = true;
  }
  // Calls the subscribed callback as the aircraft-model property would.
  bool Report(const property::Value& v) {
    // Copied under the lock and called outside it, for the same reason as in
    // RecordingV2Router::Deliver.
    property::Callback cb;
    {
      const core::MutexLock lock(mu_);
      cb = cb_;
    }
    if (!cb) {
      return false;
    }
    cb(v);
    return true;
  }
  std::vector<std::string> Trace() {
    const core::MutexLock lock(mu_);
    return trace_;
  }

  // Hands out the scripted keys from front to back and then repeats the last one: {"", "0-100-0"}
  // gives no model once and 0-100-0 from then on. Without a script there is no model.
  system::AircraftModel AircraftModel() override {
    const core::MutexLock lock(mu_);
    std::string key = models_.empty() ? "" : models_.front();
    if (models_.size() > 1) {
      models_.erase(models_.begin());
    }
    return system::AircraftModel(key);
  }
  Result<std::string> AircraftSn() override { return std::string("AIR1"); }
  Result<std::string> DockSn() override { return std::string("DOCK1"); }
  Status SubscribeAircraftModel(const std::string& id, property::Callback callback) override {
    const core::MutexLock lock(mu_);
    // Recorded before a refusal is decided, so a refused attempt shows in the trace too.
    trace_.push_back("subscribe " + id);
    if (refuse_) {
      return Fail("a callback already exists with this ID");
    }
    cb_ = std::move(callback);
    return Ok();
  }
  Status TurnAircraftOn(const Context&, const integration::ProgressQueue&) override {
    const core::MutexLock lock(mu_);
    // Only records the power-on. No model appears because of it; the test has to script one or
    // call Report.
    trace_.push_back("aircraft on");
    return Ok();
  }
  Status UnsubscribeAircraftModel(const std::string& id) override {
    const core::MutexLock lock(mu_);
    trace_.push_back("unsubscribe " + id);
    cb_ = nullptr;
    return Ok();
  }

 private:
  core::Mutex mu_;
  std::vector<std::string> models_ TARVO_GUARDED_BY(mu_);
  bool refuse_ TARVO_GUARDED_BY(mu_) = false;
  property::Callback cb_ TARVO_GUARDED_BY(mu_);
  std::vector<std::string> trace_ TARVO_GUARDED_BY(mu_);
};

// Answers for any model and version with a file built from the model's key, so a device that was
// sent can be traced back to the model it was fetched for. Questions are kept as "key version".
class ScriptedRegistry final : public registry::Registry {
 public:
  Status Close() override { return Ok(); }
  Result<registry::File> GetFile(const Context&, const system::DeviceModel& model,
                                 const std::string& version) override {
    const core::MutexLock lock(mu_);
    asked_.push_back(model.Key() + " " + version);
    // The name is the same for every file, so a test can tell whether the manager passed it on or
    // replaced it.
    return registry::File{.URL = "https://dl/" + model.Key(), .MD5 = "md5-" + model.Key(), .Size = 10,
                          .Name = "store-name"};
  }
  std::vector<std::string> Asked() {
    const core::MutexLock lock(mu_);
    return asked_;
  }

 private:
  core::Mutex mu_;
  std::vector<std::string> asked_ TARVO_GUARDED_BY(mu_);
};

// Keeps each request's list whole: the outer size counts requests, the inner size the devices of
// one request.
class RecordingOTA final : public dock::Client {
 public:
  tarvo::Status CallOTACreate(const Context&, const std::vector<dock::Device>& devices) override {
    const core::MutexLock lock(mu_);
    sent_.push_back(devices);
    return Ok();
  }
  tarvo::Status ListenOTAProgress(const Context& ctx, const logging::Logger&,
                                  std::function<void(const dock::OTAProgressEvent&)>) override {
    // Blocks until the context ends as the real client does, but never calls the callback, so
    // Start can run here without progress events.
    ctx.wait();
    return Ok();
  }
  std::vector<std::vector<dock::Device>> Sent() {
    const core::MutexLock lock(mu_);
    return sent_;
  }

 private:
  core::Mutex mu_;
  std::vector<std::vector<dock::Device>> sent_ TARVO_GUARDED_BY(mu_);
};

// The manager is built but not started. The automatic upgrade works without Start; only the
// services test runs it.
class AutoUpgrade : public ::testing::Test {
 protected:
  // The manager is made from the other five, so manager_ must stay declared last: members are
  // initialized in the order of their declaration.
  AutoUpgrade()
      : cmpt_(std::make_shared<testing::RecordingComponent>()),
        router_(std::make_shared<testing::StubRouter>()),
        sys_(std::make_shared<ScriptedSystem>()),
        reg_(std::make_shared<ScriptedRegistry>()),
        ota_(std::make_shared<RecordingOTA>()),
        manager_(NewWithSystem(cmpt_, router_, ota_, reg_, sys_)) {}

  // The background context sets no limit, so a wait ends only by a result or by the manager's own
  // timeout.
  Status Auto(std::optional<RequestAuto> r) { return manager_->StartUpgradeAuto(Context::Background(), r); }

  std::shared_ptr<testing::RecordingComponent> cmpt_;
  std::shared_ptr<testing::StubRouter> router_;
  std::shared_ptr<ScriptedSystem> sys_;
  std::shared_ptr<ScriptedRegistry> reg_;
  std::shared_ptr<RecordingOTA> ota_;
  std::shared_ptr<Manager> manager_;
};

TEST_F(AutoUpgrade, RefusedRequestsTouchNothing) {
  // The model is known, so each refusal comes from the request itself and not from a missing
  // aircraft.
  sys_->Models({"0-67-0"});
  // One beta version is enough to refuse the request, even next to "stable" for the other device.
  // AllowBeta is set in the "../m30/1" row and does not excuse a malformed version.
  const std::vector<std::pair<std::optional<RequestAuto>, std::string>> cases = {
      {std::nullopt, "request is nil"},
      {RequestAuto{}, "request is empty"},
      {RequestAuto{.Dock = "stable", .Aircraft = "99.01.0001"}, "beta firmware is not allowed"},
      {RequestAuto{.Dock = "99.01.0001"}, "beta firmware is not allowed"},
      {RequestAuto{.Dock = "../m30/1", .AllowBeta = true}, "invalid firmware version"},
      {RequestAuto{.Aircraft = "1?x"}, "invalid firmware version"},
  };
  for (const auto& [request, text] : cases) {
    auto s = Auto(request);
    ASSERT_FALSE(s.has_value()) << text;
    EXPECT_EQ(s.error().what(), text);
  }
  // The checks come before the first side effect: no power-on, no registry lookup and no task for
  // the dock.
  EXPECT_TRUE(sys_->Trace().empty());
  EXPECT_TRUE(reg_->Asked().empty());
  EXPECT_TRUE(ota_->Sent().empty());
}

TEST_F(AutoUpgrade, StableForBothPowersTheAircraftOnAndSendsTheDockFirstWithFreshNames) {
  sys_->Models({"0-67-1"});
  ASSERT_TRUE(Auto(RequestAuto{.Dock = "stable", .Aircraft = "stable"}).has_value());
  // The first read already gives the model, so nothing is subscribed and the power-on is the only
  // entry.
  EXPECT_EQ(sys_->Trace(), std::vector<std::string>{"aircraft on"});
  // The dock's model is never asked of the system; it follows from the aircraft's. Here 0-67-1
  // goes with dock 3-1-0, and "stable" becomes the supported version of each model.
  EXPECT_EQ(reg_->Asked(), (std::vector<std::string>{"3-1-0 10.01.0205", "0-67-1 10.01.0504"}));
  const auto sent = ota_->Sent();
  // Both devices travel in one request, and so in one upgrade task.
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 2u);
  EXPECT_EQ(sent[0][0].SerialNumber, "DOCK1");
  EXPECT_EQ(sent[0][0].ProductVersion, "10.01.0205");
  EXPECT_EQ(sent[0][0].FileURL, "https://dl/3-1-0");
  EXPECT_EQ(sent[0][1].SerialNumber, "AIR1");
  EXPECT_EQ(sent[0][1].MD5, "md5-0-67-1");
  for (const auto& d : sent[0]) {
    EXPECT_EQ(d.FirmwareUpgradeType.Value(), 3);
    // A UUID of 36 characters and the 4 of ".zip". The registry's "store-name" must not get
    // through.
    EXPECT_EQ(d.FileName.size(), 36u + 4u) << d.FileName;
    EXPECT_TRUE(d.FileName.ends_with(".zip")) << d.FileName;
  }
  EXPECT_NE(sent[0][0].FileName, sent[0][1].FileName);

  // The dock alone leaves the aircraft as it is; an explicit version goes
  // through unchanged.
  ASSERT_TRUE(Auto(RequestAuto{.Dock = "10.01.0100"}).has_value());
  EXPECT_EQ(sys_->Trace().size(), 1u);
  EXPECT_EQ(reg_->Asked().back(), "3-1-0 10.01.0100");
  EXPECT_EQ(ota_->Sent().back().size(), 1u);
}

TEST_F(AutoUpgrade, AnUnknownModelIsAwaitedAfterThePowerOn) {
  // The script never yields a model, so it can arrive only through Report.
  sys_->Models({""});
  Result<void> outcome;
  // The call blocks while it waits for the model, so it needs its own thread. outcome is read only
  // after the join, and the two threads never use it at the same time.
  std::jthread call([&] { outcome = Auto(RequestAuto{.Dock = "stable"}); });
  // Two entries mean subscribed and powered on. The subscription must come first, or a model
  // reported right after the power-on could be lost.
  ASSERT_TRUE(Eventually([&] { return sys_->Trace().size() == 2; }));
  const auto trace = sys_->Trace();
  EXPECT_TRUE(trace[0].starts_with("subscribe firmware-upgrade-auto_")) << trace[0];
  EXPECT_EQ(trace[0].size(), std::string("subscribe firmware-upgrade-auto_").size() + 36);
  EXPECT_EQ(trace[1], "aircraft on");
  // Only an aircraft model counts, and not an empty one.
  ASSERT_TRUE(sys_->Report(property::Value::Of(std::string("0-91-0"))));
  ASSERT_TRUE(sys_->Report(property::Value::Of(AircraftModel(""))));
  ASSERT_TRUE(sys_->Report(property::Value::Of(AircraftModel("0-91-1"))));
  call.join();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().what();
  // Exactly one of the two rejected reports leads to this message.
  EXPECT_EQ(cmpt_->Logged("received invalid value for aircraft model"), 1u);
  EXPECT_EQ(cmpt_->Logged("M3TD"), 1u);
  // Only the dock was requested, yet the aircraft's model was needed: 0-91-1 is what selects dock
  // 3-2-0 and its version.
  EXPECT_EQ(reg_->Asked(), std::vector<std::string>{"3-2-0 14.03.0915"});
  // The first entry begins with "subscribe", so "un" in front of it gives the matching unsubscribe
  // with the same id.
  EXPECT_EQ(sys_->Trace().back(), "un" + trace[0]);
}

TEST_F(AutoUpgrade, AModelDetectedBeforeTheSubscriptionIsNotMissed) {
  // Unknown at the first read, known by the time the subscription is made;
  // no report follows.
  sys_->Models({"", "0-100-0"});
  ASSERT_TRUE(Auto(RequestAuto{.Aircraft = "stable"}).has_value());
  EXPECT_EQ(reg_->Asked(), std::vector<std::string>{"0-100-0 17.02.0521"});
  // Entry 0 is the subscription; the aircraft is powered on even though its model turns up without
  // any report.
  EXPECT_EQ(sys_->Trace()[1], "aircraft on");
}

TEST_F(AutoUpgrade, TheModelWaitIsBoundedAndARefusedSubscriptionFailsAtOnce) {
  sys_->Models({""});
  {
    // Must be in place before the call starts, so that the wait is measured on this clock and the
    // test need not spend the time for real.
    ScopedManualClock clock;
    Result<void> outcome;
    std::jthread call([&] { outcome = Auto(RequestAuto{.Dock = "stable"}); });
    ASSERT_TRUE(Eventually([&] { return sys_->Trace().size() == 2; }));
    // 299 and 1 make the 300 seconds of the default ModelWait: the first step stops one second
    // short, the second reaches the limit exactly.
    clock.Advance(299s);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(ota_->Sent().empty());
    clock.Advance(1s);
    call.join();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().what(), "failed to initialize aircraft: timed out waiting for aircraft model");
    // A timeout removes the subscription as well, so no callback outlives the failed call.
    EXPECT_TRUE(sys_->Trace().back().starts_with("unsubscribe "));
  }
  // The manual clock is gone by now, so a refusal that still led to the wait would hold the test
  // for minutes.
  sys_->RefuseSubscription();
  auto refused = Auto(RequestAuto{.Dock = "stable"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(),
            "failed to initialize aircraft: failed to subscribe to aircraft model: a callback already exists with "
            "this ID");
  // Neither the timeout nor the refusal may have sent anything to the dock.
  EXPECT_TRUE(ota_->Sent().empty());
}

// ---------------------------------------------------------------------------
// Services

TEST_F(AutoUpgrade, ServicesAnswerAsTheirCallbacksSay) {
  TaskGroup tasks(Context::Background());
  // The lambda holds its own reference, so the manager lives as long as the task does.
  tasks.spawn([m = manager_](const Context& c) { (void)m->Start(c); });
  // Start registers the services from its own task, so a call made before all six are there could
  // find none.
  ASSERT_TRUE(Eventually([&] { return cmpt_->ServiceNames().size() == 6; }));

  // No model yet: no supported versions.
  sys_->Models({""});
  // The dock's supported version depends on the aircraft's model as well, so without one both
  // services fail.
  EXPECT_EQ(cmpt_->Call("firmware/dock/getSupportedVersion", "").Msg,
            "failed to get dock supported version; err: no dock supported version found");
  EXPECT_EQ(cmpt_->Call("firmware/aircraft/getSupportedVersion", "").Msg,
            "failed to get aircraft supported version; err: no aircraft supported version found");
  sys_->Models({"0-100-0"});
  // With 0-100-0 the dock and the aircraft share one supported version, so a single expected text
  // fits both.
  for (const char* name : {"firmware/dock/getSupportedVersion", "firmware/aircraft/getSupportedVersion"}) {
    // The request text is not valid JSON and the call still succeeds, so these services do not
    // parse it. The answer is JSON, hence the quotes around the version.
    const auto r = cmpt_->Call(name, "ignored");
    EXPECT_EQ(r.Status, tarvo::types::CallableStatusSuccess) << r.Msg;
    EXPECT_EQ(r.Payload, "\"17.02.0521\"");
  }

  // The prefix tells the stage: {} and null are parsed and then refused by the upgrade, while no
  // payload, an array and a member of the wrong type already fail in parsing.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"{}", "failed to start auto firmware upgrade; err: request is empty"},
      {"null", "failed to start auto firmware upgrade; err: request is nil"},
      {"", "failed to parse request; err: empty payload"},
      {"[]", "failed to parse request; err: failed to unmarshal request: request is not an object"},
      {R"({"dock":1})", ""},
  };
  for (const auto& [payload, text] : failures) {
    const auto r = cmpt_->Call("firmware/upgrade/start", payload);
    EXPECT_EQ(r.Status, tarvo::types::CallableStatusFailed) << payload;
    // A row without an expected text checks only how the message begins.
    if (!text.empty()) {
      EXPECT_EQ(r.Msg, text);
    } else {
      EXPECT_TRUE(r.Msg.starts_with("failed to parse request; err: failed to unmarshal request")) << r.Msg;
    }
  }
  // An empty array and null both count as an empty list: they pass the parser and fail in the
  // upgrade's own check.
  for (const char* none : {"[]", "null"}) {
    EXPECT_EQ(cmpt_->Call("firmware/upgrade/start/advanced", none).Msg,
              "failed to start advanced firmware upgrade; err: failed to parse request: devices is empty");
  }
  EXPECT_EQ(cmpt_->Call("firmware/upgrade/start/advanced", "{}").Msg,
            "failed to parse request; err: failed to unmarshal request: request is not an array");
  // The capital "SN" is accepted for "sn", since the serial number is checked first and the error
  // is about the size. The missing name goes unreported because the size is checked before it.
  EXPECT_EQ(cmpt_->Call("firmware/upgrade/start/advanced", R"([{"SN":"X","file":{"url":"u","md5":"m","size":0}}])")
                .Msg,
            "failed to start advanced firmware upgrade; err: failed to parse request: failed to parse device: file "
            "size is empty");
  // None of the failed calls so far has sent a request, which makes the next one the first.
  EXPECT_TRUE(ota_->Sent().empty());
  const auto ok = cmpt_->Call("firmware/upgrade/start/advanced",
                              R"([{"sn":"X","version":"v","consistency":true,"file":{"url":"u","md5":"m","size":3,"name":"n"}}])");
  EXPECT_EQ(ok.Status, tarvo::types::CallableStatusSuccess) << ok.Msg;
  ASSERT_EQ(ota_->Sent().size(), 1u);
  // "consistency":true from the payload reaches the dock's record as type 2.
  EXPECT_EQ(ota_->Sent()[0][0].FirmwareUpgradeType.Value(), 2);

  // The hidden ones run "stable" for their one device, whatever is sent.
  EXPECT_EQ(cmpt_->Call("firmware/aircraft/upgrade/start", R"({"dock":"stable"})").Status,
            tarvo::types::CallableStatusSuccess);
  EXPECT_EQ(cmpt_->Logged("'firmware/aircraft/upgrade/start' is deprecated; use 'firmware/upgrade/start' instead"),
            1u);
  ASSERT_EQ(ota_->Sent().size(), 2u);
  // The payload named the dock, but only the aircraft is sent.
  EXPECT_EQ(ota_->Sent()[1].size(), 1u);
  EXPECT_EQ(ota_->Sent()[1][0].SerialNumber, "AIR1");
  // firmware/upgrade/start refuses an empty payload; this service makes its own request and needs
  // none.
  EXPECT_EQ(cmpt_->Call("firmware/dock/upgrade/start", "").Status, tarvo::types::CallableStatusSuccess);
  EXPECT_EQ(ota_->Sent()[2][0].SerialNumber, "DOCK1");
  EXPECT_EQ(cmpt_->Logged("'firmware/dock/upgrade/start' is deprecated; use 'firmware/upgrade/start' instead"), 1u);

  // Ends Start, which must take back what it registered before the checks below.
  tasks.stop();
  EXPECT_TRUE(cmpt_->ServiceNames().empty());
  const auto events = cmpt_->AllEvents();
  // The progress topic is removed too; where this falls among the other events is not checked.
  EXPECT_NE(std::find(events.begin(), events.end(), "remove firmware/upgrade/progress"), events.end());
}

}  // namespace
}  // namespace tarvo::dji::firmware
