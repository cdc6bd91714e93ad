/*
 * Runs the geolocate functions on real files in a temporary directory and reads the results back
 * through the file system and the extended attributes. A fake caller stands in for the position
 * service: it gives one fixed answer, records the requests and can run a callback in the middle of
 * a write, which is how the tests look at the hidden stage. The fixture supplies the directory, a
 * background context and the attribute values expected for the standard answer. The tests cover
 * new files, failed lookups, in-place positioning and moves, and a last test checks the number
 * format without the fixture.
 */
#include "internal/shared/geolocate/geolocate.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corelib-shared/files/files.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "testing/support/temp_dir.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/services.h"

namespace tarvo::geolocate {
namespace {

using testing::ReadFile;
using testing::TempDir;
namespace fs = std::filesystem;

// The call is qualified because plain WriteFile in this namespace is the function under test.
void Put(const std::string& path, const std::string& content) { testing::WriteFile(path, content); }

// The source of the values in kOdom: "parent" ends up as frame-id, "pos" as x, y, z and "rot" as
// qx to qw. "tim" and "id" reach no attribute.
constexpr const char* kOdomPosition =
    R"({"tim":"2024-01-02T03:04:05Z","id":"base","parent":"odom","rot":{"x":0,"y":0,"z":0,"w":1},"pos":{"x":1,"y":2,"z":0.5}})";

// Answers like the map component's position service: a fixed response or
// error, recording every request it is given.
class FakeMapService final : public types::Caller {
 public:
  explicit FakeMapService(Result<types::CallableResponse> answer) : answer_(std::move(answer)) {}

  static std::shared_ptr<FakeMapService> Answering(std::string payload) {
    types::CallableResponse r;
    r.Payload = std::move(payload);
    return std::make_shared<FakeMapService>(r);
  }
  static std::shared_ptr<FakeMapService> Failing(std::string message) {
    // The message goes in as an argument, not as the format string, so braces in it are kept as
    // plain text.
    return std::make_shared<FakeMapService>(Fail("{}", message));
  }

  // The code under test uses CallAndHandleResponses only. Failing here makes a switch to this
  // entry point show up as a failed lookup.
  Result<types::CallableResponseQueue> Call(const Context&, std::shared_ptr<types::CallableRequest>) override {
    return Fail("not used");
  }
  Result<types::CallableResponse> CallAndHandleResponses(const Context&,
                                                         std::shared_ptr<types::CallableRequest> request) override {
    // Held until the answer is returned, so it also covers the callback. The request is recorded
    // before the callback runs, and a failing answer is counted like a good one.
    core::MutexLock lock(mu_);
    requests_.push_back(request);
    if (on_call_) on_call_();
    return answer_;
  }

  // Runs during every call, while the file being written is still hidden.
  void OnCall(std::function<void()> fn) { on_call_ = std::move(fn); }
  std::size_t calls() const {
    core::MutexLock lock(mu_);
    return requests_.size();
  }
  // Hands out a shared pointer, so the request stays valid after the lock is released; null when
  // nothing has been called yet.
  std::shared_ptr<types::CallableRequest> last() const {
    core::MutexLock lock(mu_);
    return requests_.empty() ? nullptr : requests_.back();
  }

 private:
  Result<types::CallableResponse> answer_;
  // Runs with mu_ held, so it must not use calls() or last(), which take the same mutex.
  std::function<void()> on_call_;
  mutable core::Mutex mu_;
  std::vector<std::shared_ptr<types::CallableRequest>> requests_ TARVO_GUARDED_BY(mu_);
};

// Folds every read error into nullopt, so a missing attribute and a missing file look the same.
// Tests that depend on the difference check the file separately.
std::optional<std::string> Attr(const std::string& path, const std::string& key) {
  auto v = files::ExtendedAttributeGet(path, key);
  if (!v) return std::nullopt;
  return *v;
}

mode_t Mode(const std::string& path) {
  // Zeroed so that a failed stat yields mode 0 rather than garbage; the EXPECT records the failure
  // but does not stop the function.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits: a regular file with 0644 has st_mode 0100644, and only 0644 is left
  // to compare.
  return st.st_mode & 07777;
}

// Sets the process's file-creation mask for the lifetime of the object.
class ScopedUmask {
 public:
  // umask returns the previous mask while setting the new one, and the destructor puts that back.
  // The mask belongs to the whole process, so files created by other threads in the meantime are
  // affected too.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

class GeolocateTest : public ::testing::Test {
 protected:
  // The tests set attributes on real files, which some file systems refuse. Skipping in SetUp
  // keeps the test body from running, so such a machine reports a skip and not a failure.
  void SetUp() override {
    if (const int err = testing::UserAttributeSupport(dir_.path()); err != 0) {
      GTEST_SKIP() << "the file system of " << dir_.path() << " refuses user extended attributes: "
                   << std::strerror(err);
    }
  }

  std::string Path(const std::string& name) const { return dir_ / name; }

  // Every position key is there with the given values.
  void ExpectPosition(const std::string& path, const std::map<std::string, std::string>& want) {
    // Only the keys in want are compared, so a caller has to list all eight for a full check, as
    // kOdom does. A missing attribute reads as nullopt and differs from every expected text.
    for (const auto& [k, v] : want) {
      EXPECT_EQ(Attr(path, k), v) << k;
    }
  }
  void ExpectNoPosition(const std::string& path) {
    for (const char* k : {"frame-id", "x", "y", "z", "qx", "qy", "qz", "qw"}) {
      EXPECT_FALSE(Attr(path, k)) << k;
    }
  }

  // Whole numbers are stored without a fraction: 1 in the answer becomes "1", while 0.5 stays
  // "0.5".
  const std::map<std::string, std::string> kOdom = {{"frame-id", "odom"}, {"x", "1"},  {"y", "2"},  {"z", "0.5"},
                                                   {"qx", "0"},          {"qy", "0"},  {"qz", "0"}, {"qw", "1"}};
  // Has no dependency registry, so a write without WithServiceCaller fails its lookup. Tests that
  // pass no caller therefore work with a missing position.
  Context ctx_ = Context::Background();
  TempDir dir_;
};

// ---------------------------------------------------------------------------
// WriteFile

TEST_F(GeolocateTest, WriteFileGoesThroughTheHiddenNameAndCarriesThePosition) {
  auto map = FakeMapService::Answering(kOdomPosition);
  const std::string target = Path("data.bin");
  const std::string hidden = Path(".data.bin");
  // Starts false, so the check below also fails if the service is never called. The callback holds
  // references to these locals and must run while they are in scope.
  bool hidden_during_call = false;
  map->OnCall([&] { hidden_during_call = fs::exists(hidden) && !fs::exists(target); });

  ScopedUmask umask(077);  // the permissions are set again explicitly
  std::istringstream content("payload bytes");
  // The two clock readings bracket the write, so the timestamp and the request time can be checked
  // without a fixed clock. The bounds are inclusive because the clock may show the same value
  // twice.
  const auto before = time::Now();
  auto s = WriteFile(ctx_, target, content, {{"owner", "ops"}, {"mission", "m-7"}}, {WithServiceCaller(map)});
  const auto after = time::Now();
  ASSERT_TRUE(s) << s.error().what();

  EXPECT_TRUE(hidden_during_call) << "the position is written before the file is shown";
  EXPECT_FALSE(fs::exists(hidden));
  EXPECT_EQ(ReadFile(target), "payload bytes");
  // Under the 077 mask a plain open would leave 0600, so 0644 here shows that the permissions were
  // set again after creation.
  EXPECT_EQ(Mode(target), 0644u);
  ExpectPosition(target, kOdom);
  EXPECT_EQ(Attr(target, "owner"), "ops");
  EXPECT_EQ(Attr(target, "mission"), "m-7");
  auto stamp = Attr(target, "timestamp");
  ASSERT_TRUE(stamp);
  const auto ns = std::stoll(*stamp);
  EXPECT_GE(ns, std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count());
  EXPECT_LE(ns, std::chrono::duration_cast<std::chrono::nanoseconds>(after.time_since_epoch()).count());

  // The request the position service got.
  ASSERT_EQ(map->calls(), 1u);
  auto request = map->last();
  ASSERT_TRUE(request->Endpoint());
  // The address "/map/position/get" is split at its first segment: "map" names the component and
  // the rest is the topic.
  EXPECT_EQ(request->Endpoint()->Path.Component, "map");
  EXPECT_EQ(request->Endpoint()->Path.Topic, "position/get");
  EXPECT_EQ(request->Payload(), "");
  EXPECT_TRUE(request->Meta().empty());
  EXPECT_GE(request->Created(), before);
  EXPECT_LE(request->Created(), after);
  const std::string tx = request->TxID();
  // A UUID text has 32 hex digits in groups of 8-4-4-4-12 plus four dashes, 36 characters in all,
  // which puts the dashes at 8, 13, 18 and 23.
  ASSERT_EQ(tx.size(), 36u) << tx;
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(tx[i], '-') << tx;
  // Index 14 opens the third group and holds the version digit; index 19 opens the fourth and
  // holds the variant, which is 8, 9, a or b for this kind of UUID.
  EXPECT_EQ(tx[14], '4') << "a version-4 UUID: " << tx;
  EXPECT_NE(std::string("89ab").find(tx[19]), std::string::npos) << tx;
}

TEST_F(GeolocateTest, WriteFilePermissions) {
  ScopedUmask umask(077);
  struct Case {
    mode_t given;
    mode_t want;
  };
  int n = 0;
  // The mask would cut 0664 down to 0600, so that row fails unless the mode is set again. The 0
  // row takes the default. No caller is given, and the missing position does not fail the write.
  for (const auto& c : std::vector<Case>{{0600, 0600}, {0, 0644}, {0664, 0664}}) {
    const std::string target = Path(fmt::format("p{}", n++));
    std::istringstream content("x");
    ASSERT_TRUE(WriteFile(ctx_, target, content, {}, {WithFilePermissions(c.given)}));
    EXPECT_EQ(Mode(target), c.want) << std::oct << c.given;
  }
}

TEST_F(GeolocateTest, WriteFileToHiddenTargetKeepsItHidden) {
  auto map = FakeMapService::Answering(kOdomPosition);
  const std::string target = Path(".cache");
  std::istringstream content("cached");
  ASSERT_TRUE(WriteFile(ctx_, target, content, {}, {WithServiceCaller(map)}));
  EXPECT_EQ(ReadFile(target), "cached");
  // Neither name may appear: "cache" would mean that the dot was stripped at the end, "..cache"
  // that a second one was added at the start.
  EXPECT_FALSE(fs::exists(Path("cache")));
  EXPECT_FALSE(fs::exists(Path("..cache")));
  ExpectPosition(target, kOdom);
}

TEST_F(GeolocateTest, WriteFileRefusesAnExistingHiddenFile) {
  const std::string hidden = Path(".data.bin");
  Put(hidden, "someone else's");
  std::istringstream content("mine");
  auto s = WriteFile(ctx_, Path("data.bin"), content, {});
  ASSERT_FALSE(s);
  // rfind with start position 0 can match only at the beginning, which makes it a prefix test. The
  // system's own text follows the prefix and is searched for separately.
  EXPECT_EQ(s.error().what().rfind("error creating hidden file: " + hidden + ": ", 0), 0u) << s.error().what();
  EXPECT_NE(s.error().what().find("File exists"), std::string::npos) << s.error().what();
  // The failed create must leave the file that was in the way untouched, neither truncated nor
  // removed.
  EXPECT_EQ(ReadFile(hidden), "someone else's");
  EXPECT_FALSE(fs::exists(Path("data.bin")));
}

TEST_F(GeolocateTest, WriteFileReplacesAnExistingTarget) {
  const std::string target = Path("data.bin");
  Put(target, "old");
  std::istringstream content("new");
  // Succeeds although target exists: exclusive creation applies to ".data.bin" only, and the final
  // rename replaces the old file.
  ASSERT_TRUE(WriteFile(ctx_, target, content, {}));
  EXPECT_EQ(ReadFile(target), "new");
}

TEST_F(GeolocateTest, WriteFileWithReservedExtraAttributeRemovesTheWorkingFile) {
  const std::string target = Path("data.bin");
  std::istringstream content("x");
  auto s = WriteFile(ctx_, target, content, {{"modified_time", "yesterday"}});
  ASSERT_FALSE(s);
  // Pins the whole chain, outermost context first: the attribute step, then the path, key and
  // value, then the reason from the setter. The path is the hidden one because the file has not
  // been revealed yet.
  EXPECT_EQ(s.error().what(), "error writing file attributes: error setting file attribute; path: " +
                                  Path(".data.bin") +
                                  ", key: modified_time, value: yesterday: unable to set attribute 'modified_time' "
                                  "with reserved key");
  EXPECT_FALSE(fs::exists(Path(".data.bin")));
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(GeolocateTest, WriteFileInMissingDirectoryFails) {
  std::istringstream content("x");
  auto s = WriteFile(ctx_, Path("no-such-dir/data.bin"), content, {});
  ASSERT_FALSE(s);
  // The dot goes before the base name and not before the directory, hence "no-such-dir/.data.bin".
  EXPECT_EQ(s.error().what().rfind("error creating hidden file: " + Path("no-such-dir/.data.bin"), 0), 0u)
      << s.error().what();
}

// ---------------------------------------------------------------------------
// Missing positions and service failures

TEST_F(GeolocateTest, MissingPositionIsNoFailureUnlessRequired) {
  struct Case {
    const char* name;
    std::shared_ptr<FakeMapService> map;  // null: no caller at all
    // Null when the message ends in the JSON parser's own words; the test then compares only the
    // part in front of them.
    const char* strict_error;
  };
  const std::vector<Case> cases = {
      // The standard caller of a context without a registry finds no router.
      {"no caller", nullptr,
       "error writing position attributes: error getting current position: error calling get position service: "
       "unable to access item in dependency registry"},
      {"map not running", FakeMapService::Failing("service failed; uri: map/position/get, msg: position provider not available"),
       "error writing position attributes: error getting current position: error calling get position service: "
       "service failed; uri: map/position/get, msg: position provider not available"},
      {"answer not JSON", FakeMapService::Answering("not json"), nullptr},
      {"answer of the wrong shape", FakeMapService::Answering(R"({"pos":{"x":"one"}})"), nullptr},
      {"geodetic answer", FakeMapService::Answering(R"({"lat":47.1,"lon":8.5,"alt":400,"yaw":0,"pitch":0,"roll":0})"),
       "error writing position attributes: error getting current position: position has no translation or rotation"},
  };
  // Numbers the files of each case and is advanced when the strict name is built. The first case
  // uses "relaxed0" and "strict0", after which n is 1, so the last check has to use n - 1 to reach
  // ".strict0".
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Option> options;
    if (c.map) options.push_back(WithServiceCaller(c.map));

    const std::string relaxed = Path("relaxed" + std::to_string(n));
    std::istringstream content("data");
    auto s = WriteFile(ctx_, relaxed, content, {{"owner", "ops"}}, options);
    ASSERT_TRUE(s) << s.error().what();
    EXPECT_EQ(ReadFile(relaxed), "data");
    // The timestamp and the extra attribute do not depend on the lookup, so they are there
    // although no position key is.
    EXPECT_TRUE(Attr(relaxed, "timestamp"));
    EXPECT_EQ(Attr(relaxed, "owner"), "ops");
    ExpectNoPosition(relaxed);

    const std::string strict = Path("strict" + std::to_string(n++));
    std::istringstream content2("data");
    // Added to the same list, so the strict run differs from the relaxed one only in this setting
    // and gets the same answer from the same fake.
    options.push_back(WithStrictPositionRequired(true));
    auto f = WriteFile(ctx_, strict, content2, {}, options);
    ASSERT_FALSE(f);
    if (c.strict_error != nullptr) {
      EXPECT_EQ(f.error().what(), c.strict_error);
    } else {
      EXPECT_EQ(f.error().what().rfind(
                    "error writing position attributes: error getting current position: error unmarshalling get "
                    "position response: ",
                    0),
                0u)
          << f.error().what();
    }
    // The strict failure comes after the content was written, so both the target and the working
    // name have to be checked for leftovers.
    EXPECT_FALSE(fs::exists(strict));
    EXPECT_FALSE(fs::exists(Path(".strict" + std::to_string(n - 1))));
  }
}

// ---------------------------------------------------------------------------
// WritePositionAttributes

TEST_F(GeolocateTest, PositionedFileIsLeftAloneUnlessOverwriting) {
  const std::string path = Path("scan.laz");
  Put(path, "points");
  // Leaves all eight keys on the file, which is the state the next call has to recognize.
  ASSERT_TRUE(WritePositionAttributes(ctx_, path, {WithServiceCaller(FakeMapService::Answering(kOdomPosition))}));
  const auto stamp = Attr(path, "timestamp");
  ASSERT_TRUE(stamp);

  // Differs from kOdom in most values, so a wrong overwrite would show. 1e21 and 0.0000001 also
  // check that no exponent reaches the attributes.
  auto moved = FakeMapService::Answering(
      R"({"id":"base","parent":"map","rot":{"x":0,"y":0,"z":0.25,"w":0.75},"pos":{"x":1e21,"y":0.0000001,"z":-3}})");
  ASSERT_TRUE(WritePositionAttributes(ctx_, path, {WithServiceCaller(moved)}));
  EXPECT_EQ(moved->calls(), 0u) << "a positioned file does not ask for the position";
  ExpectPosition(path, kOdom);

  // The same fake again: its count goes from 0 to 1, so the one request belongs to the overwriting
  // call.
  ASSERT_TRUE(WritePositionAttributes(ctx_, path, {WithServiceCaller(moved), WithOverwrite(true)}));
  EXPECT_EQ(moved->calls(), 1u);
  ExpectPosition(path, {{"frame-id", "map"},
                        {"x", "1000000000000000000000"},
                        {"y", "0.0000001"},
                        {"z", "-3"},
                        {"qx", "0"},
                        {"qy", "0"},
                        {"qz", "0.25"},
                        {"qw", "0.75"}});
  EXPECT_EQ(Attr(path, "timestamp"), stamp) << "a timestamp is never changed";
}

TEST_F(GeolocateTest, ExistingTimestampIsKept) {
  const std::string path = Path("image.jpg");
  Put(path, "jpeg");
  // Planted before the call, so the lookup of the timestamp succeeds and the step that would set
  // the current time is skipped.
  ASSERT_TRUE(files::ExtendedAttributeSet(path, "timestamp", "123", files::NoReservedKeys));
  ASSERT_TRUE(WritePositionAttributes(ctx_, path, {WithServiceCaller(FakeMapService::Answering(kOdomPosition))}));
  EXPECT_EQ(Attr(path, "timestamp"), "123");
  ExpectPosition(path, kOdom);
}

TEST_F(GeolocateTest, EmptyParentFrameLeavesTheFileUnpositioned) {
  const std::string path = Path("audio.wav");
  Put(path, "riff");
  // All the other values are still written. Only frame-id is absent, because setting it to the
  // empty parent removes it.
  auto map = FakeMapService::Answering(R"({"id":"base","parent":"","rot":{"w":1},"pos":{"x":4}})");
  ASSERT_TRUE(WritePositionAttributes(ctx_, path, {WithServiceCaller(map)}));
  EXPECT_FALSE(Attr(path, "frame-id")) << "an empty value removes the attribute";
  EXPECT_EQ(Attr(path, "x"), "4");
  EXPECT_EQ(Attr(path, "qw"), "1");
  ASSERT_TRUE(WritePositionAttributes(ctx_, path, {WithServiceCaller(map)}));
  // One absent key makes the file count as unpositioned, so the second call does not stop early
  // and the total is two.
  EXPECT_EQ(map->calls(), 2u) << "not positioned, so the position is asked for again";
}

TEST_F(GeolocateTest, WritePositionAttributesOfMissingFileFails) {
  auto s = WritePositionAttributes(ctx_, Path("missing"), {});
  ASSERT_FALSE(s);
  // Reading the timestamp of a missing file fails and is taken as "none set"; the attempt to set
  // one then gives this error, before any position is asked for.
  EXPECT_EQ(s.error().what().rfind("error setting timestamp file attribute: error setting timestamp attribute; path: " +
                                       Path("missing") + ": ",
                                   0),
            0u)
      << s.error().what();
}

// ---------------------------------------------------------------------------
// RenameFile

TEST_F(GeolocateTest, RenameFileMovesThroughTheHiddenName) {
  const std::string source = Path("capture.tmp");
  const std::string target = Path("capture.bin");
  Put(source, "captured");
  auto map = FakeMapService::Answering(kOdomPosition);
  bool hidden_during_call = false;
  // Looks at the directory from inside the service call: the file must have left its source for
  // the hidden name and not yet have reached the target.
  map->OnCall([&] { hidden_during_call = fs::exists(Path(".capture.bin")) && !fs::exists(target); });

  auto s = RenameFile(ctx_, source, target, {{"robot", "rover7"}}, {WithServiceCaller(map)});
  ASSERT_TRUE(s) << s.error().what();
  EXPECT_TRUE(hidden_during_call);
  EXPECT_FALSE(fs::exists(source));
  EXPECT_FALSE(fs::exists(Path(".capture.bin")));
  EXPECT_EQ(ReadFile(target), "captured");
  EXPECT_EQ(Attr(target, "robot"), "rover7");
  ExpectPosition(target, kOdom);
}

TEST_F(GeolocateTest, RenameFileMovesBackWhenAttributesFail) {
  const std::string source = Path("capture.tmp");
  const std::string target = Path("capture.bin");
  Put(source, "captured");
  // The move to ".capture.bin" succeeds first and the reserved key fails after it, so this
  // exercises the move back and not a failed rename.
  auto s = RenameFile(ctx_, source, target, {{"modified_time", "now"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what().rfind("error writing file attributes: ", 0), 0u) << s.error().what();
  EXPECT_EQ(ReadFile(source), "captured");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(Path(".capture.bin")));

  // Strict position without a position service: moved back as well.
  auto strict = RenameFile(ctx_, source, target, {}, {WithStrictPositionRequired(true)});
  // Possible only because the first rollback put source back; this run fails in the later position
  // step, and the file must return from there too.
  ASSERT_FALSE(strict);
  EXPECT_EQ(ReadFile(source), "captured");
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(GeolocateTest, RenameFileOfMissingSourceFails) {
  auto s = RenameFile(ctx_, Path("missing"), Path("target"), {});
  ASSERT_FALSE(s);
  // The message names the hidden target, since the first rename goes to that name and not to
  // "target" itself.
  EXPECT_EQ(s.error().what().rfind(
                "error renaming file from: " + Path("missing") + ", to: " + Path(".target") + ": ", 0),
            0u)
      << s.error().what();
}

// ---------------------------------------------------------------------------
// Number texts

TEST(GeolocateNumberTest, PlainShortestDecimal) {
  struct Case {
    double v;
    const char* text;
  };
  // Covers both sides of the range where common formats switch to an exponent, a fraction without
  // a finite decimal form, and the special values. 1.0 / 3 needs sixteen digits to read back to
  // the same double.
  const std::vector<Case> cases = {
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.0000001, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {2, "2"},
      {-0.25, "-0.25"},
      {0, "0"},
      {123456789.125, "123456789.125"},
      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    // Compares texts and not numbers, which lets the NaN row work, as NaN is not equal to itself.
    EXPECT_EQ(internal::FormatAttributeNumber(c.v), c.text);
  }
  // The longest plain forms still read back exactly.
  for (double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()}) {
    // The largest double has 309 digits in plain form and the smallest puts its first nonzero
    // digit more than 300 places after the point, so a short fixed buffer would not hold either.
    const std::string text = internal::FormatAttributeNumber(v);
    EXPECT_EQ(text.find('e'), std::string::npos);
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    // Exact equality is intended: the text has to identify the very same double, not one close to
    // it.
    EXPECT_EQ(back, v);
  }
}

}  // namespace
}  // namespace tarvo::geolocate
