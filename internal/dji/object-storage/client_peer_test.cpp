// The store client against a real S3 store on loopback (s3rver behind a front
// that checks each signature with an independent signer): buckets and their
// lifecycle, objects under awkward keys, missing objects, cut downloads,
// paged listings, presigned URLs fetched with curl, and TLS.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/core/context.h"
#include "corelib/core/manual_clock.h"
#include "internal/dji/object-storage/objectstorage.h"
#include "internal/dji/shared/fake_component_test_util.h"
#include "testing/dji/s3_peer.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_cert.h"

namespace tarvo::dji::objectstorage {
namespace {

using nlohmann::json;
using dji::testing::S3Peer;

constexpr const char* kKeyID = "agent-key";
constexpr const char* kSecret = "agent-secret";

// Reads in binary so that bytes compare exactly. A file that cannot be opened gives an empty
// string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Directory iteration has no defined order, so the names are sorted to compare with a fixed list.
// The directory must exist or the iterator throws; the tests get it by calling Local first.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Runs curl on the URL; its HTTP status and the body.
std::pair<int, std::string> Curl(const std::string& url, const std::string& dir) {
  // Each call writes to the same output file, so the body is read back before the next call can
  // replace it.
  const std::string body = dir + "/curl.out";
  // The quotes keep the shell from splitting the URL at "&", and -g stops curl from expanding
  // brackets and braces in it. The body goes to a file, which leaves the status code as the only
  // text on the pipe; the doubled braces are fmt's escape for single ones.
  const std::string cmd = fmt::format("curl -s -g -o '{}' -w '%{{http_code}}' '{}'", body, url);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    return {0, ""};
  }
  // One byte fewer than the buffer is read, which is ample for a three-digit status. The string is
  // built from the count read, so a curl that prints nothing gives status 0.
  char buf[16] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  return {std::atoi(std::string(buf, n).c_str()), ReadFile(body)};
}

// Each test gets its own temporary directory and a running peer that accepts one key pair. Clients
// are built on demand by MakeClient, which reads the endpoint from the peer, so the peer has to be
// up first. A test that needs a session token or TLS resets the peer and calls StartPeer again
// before making its clients.
class ObjectStoragePeer : public ::testing::Test {
 protected:
  void SetUp() override { StartPeer({}, ""); }

  void StartPeer(const std::string& token, const std::string& tls_dir) {
    // The peer's data sits in its own subdirectory, apart from the downloads under "local", so
    // listings of that directory see only what the client wrote.
    S3Peer::Options opts{.dir = dir_.path() + "/peer", .keys = {{kKeyID, kSecret, token}}};
    if (!tls_dir.empty()) {
      opts.cert_file = tls_dir + "/cert.pem";
      opts.key_file = tls_dir + "/key.pem";
    }
    auto peer = S3Peer::Start(opts);
    ASSERT_TRUE(peer.has_value()) << peer.error().what();
    peer_ = std::move(*peer);
  }

  // The defaults give a client the standard peer accepts: the right secret, no token, plain HTTP.
  // A test overrides just the argument it is about, such as a wrong secret. A failed New marks the
  // test as failed and yields a null pointer.
  std::shared_ptr<Client> MakeClient(std::string secret = kSecret, std::string token = "", bool secure = false,
                                     std::string roots = "", std::string region = "us-east-1") {
    auto cfg = std::make_shared<Config>();
    cfg->Endpoint = peer_->endpoint();
    cfg->Secure = secure;
    cfg->Region = std::move(region);
    cfg->RootCAsPEM = std::move(roots);
    cfg->PrivateCredentials->KeyID = kKeyID;
    cfg->PrivateCredentials->KeySecret = std::move(secret);
    cfg->PrivateCredentials->SessionToken = std::move(token);
    auto client = New(cmpt_, cfg);
    EXPECT_TRUE(client.has_value());
    return client ? *client : nullptr;
  }

  // The bucket's stored rule, "" for none; a query the peer does not answer
  // fails the test with its reason.
  std::string Rule(const std::string& bucket) {
    auto rule = peer_->Lifecycle(bucket);
    if (!rule) {
      // The failure is recorded here because the empty string returned next also means "no rule";
      // without it, a test expecting no rule would pass on a query that failed.
      ADD_FAILURE() << rule.error().what();
      return {};
    }
    return *rule;
  }

  // Creates the download directory as a side effect, so a test can list it even when the download
  // it was named for wrote nothing.
  std::string Local(const std::string& name) {
    const std::string d = dir_.path() + "/local";
    std::filesystem::create_directories(d);
    return d + "/" + name;
  }

  // Members are destroyed in reverse order, so the peer goes before the temporary directory it
  // keeps its data in.
  tarvo::testing::TempDir dir_;
  testing::FakeComponent cmpt_;
  std::unique_ptr<S3Peer> peer_;
  Context ctx_ = Context::Background();
};

TEST_F(ObjectStoragePeer, OpenBucketCreatesOnceWithTheOneExpiryRule) {
  auto client = MakeClient();
  ASSERT_TRUE(client->OpenBucket(ctx_, "media", 30).has_value());
  const std::string rule = Rule("media");
  EXPECT_NE(rule.find("<ID>expire-objects</ID>"), std::string::npos) << rule;
  EXPECT_NE(rule.find("<Status>Enabled</Status>"), std::string::npos) << rule;
  EXPECT_NE(rule.find("<Expiration><Days>30</Days></Expiration>"), std::string::npos) << rule;
  EXPECT_EQ(rule.find("<Prefix>"), std::string::npos) << rule;
  // The search for a second rule starts one character past the first, so finding nothing means
  // there is no other.
  EXPECT_EQ(rule.find("<Rule>", rule.find("<Rule>") + 1), std::string::npos) << "one rule: " << rule;

  // An existing bucket is left as it is, whatever the days.
  peer_->Clear();
  // The log was cleared just before, so it holds what this second opening sent: a single HEAD,
  // with no create and no lifecycle write. The stored rule therefore stays at 30 days although 7
  // were asked for.
  ASSERT_TRUE(client->OpenBucket(ctx_, "media", 7).has_value());
  EXPECT_EQ(Rule("media"), rule);
  const auto requests = peer_->Requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0]["method"], "HEAD");

  // Zero days is valid and means a bucket without a rule, while a negative count is an error.
  ASSERT_TRUE(client->OpenBucket(ctx_, "nolife", 0).has_value());
  EXPECT_EQ(Rule("nolife"), "");

  auto negative = client->OpenBucket(ctx_, "negative", -1);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().what(), "failed to set object expiration days: invalid object expiry days");
}

TEST_F(ObjectStoragePeer, OpenersOfOneBucketAtOnceAllSucceed) {
  // The managers of one component open their buckets on their own tasks,
  // and two of them may share a bucket.
  auto client = MakeClient();
  // Every round uses a new bucket name, so the four openers race on the creation each time and not
  // on a bucket that already exists.
  for (int round = 0; round < 4; ++round) {
    const std::string bucket = fmt::format("shared-{}", round);
    std::atomic<int> failed{0};
    {
      // The threads join when this vector leaves the inner block, so the counter is final and the
      // bucket name still alive when the checks below run.
      std::vector<std::jthread> openers;
      for (int i = 0; i < 4; ++i) {
        openers.emplace_back([&] {
          if (!client->OpenBucket(ctx_, bucket, 30).has_value()) {
            ++failed;
          }
        });
      }
    }
    EXPECT_EQ(failed.load(), 0) << bucket;
    EXPECT_NE(Rule(bucket).find("<Days>30</Days>"), std::string::npos) << bucket;
  }
}

TEST_F(ObjectStoragePeer, AnOpeningWhoseRunEndsDuringTheCreateStillSetsTheRule) {
  // A bucket made without its rule would keep none: the next opening finds
  // it and leaves it as it is. The run ends while the store holds the create.
  auto client = MakeClient();
  // The delay applies once, to the first matching PUT, which is the create. Holding it for a
  // second gives the other thread time to see the request in the log and end the run while the
  // create is unanswered.
  peer_->Fault({{"method", "PUT"}, {"contains", "/cut-short"}, {"action", "delay"}, {"ms", 1000}, {"times", 1}});
  auto [run, end_run] = WithCancel(ctx_);
  // The watcher has to start before OpenBucket, which blocks this thread until the create is
  // answered.
  std::jthread stopper([&, end = end_run] {
    EXPECT_TRUE(tarvo::testing::Eventually([&] {
      for (const auto& r : peer_->Requests()) {
        if (r["method"] == "PUT" && r["path"] == "/cut-short") {
          return true;
        }
      }
      return false;
    }, tarvo::testing::kTestWait));
    end();
  });
  // This call gets the cancellable run, not the fixture's context, and must succeed even though
  // that run ends under it.
  ASSERT_TRUE(client->OpenBucket(run, "cut-short", 30).has_value());
  stopper.join();
  // Shows that the run really was ended, so the rule found below was not set by an ordinary,
  // uninterrupted opening.
  EXPECT_TRUE(run.done());
  EXPECT_NE(Rule("cut-short").find("<Days>30</Days>"), std::string::npos);
}

TEST_F(ObjectStoragePeer, OpenBucketReportsEachFailingStep) {
  auto client = MakeClient();
  // Only PUT is refused, so the existence check passes and the create is the step that fails. The
  // error names that step, then the store's code and message.
  peer_->Fault({{"method", "PUT"}, {"contains", "/refused"}, {"action", "refuse"}, {"status", 409},
                {"code", "BucketAlreadyExists"}, {"message", "taken"}});
  auto refused = client->OpenBucket(ctx_, "refused", 30);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "failed to create bucket: BucketAlreadyExists: taken");

  // With a wrong secret the first request, the existence check, already fails, so the error
  // carries that step's prefix and not the create's.
  auto wrong = MakeClient("not-the-secret");
  auto denied = wrong->OpenBucket(ctx_, "other", 30);
  ASSERT_FALSE(denied.has_value());
  // A HEAD answer has no body: the status is all there is.
  EXPECT_EQ(denied.error().what(), "failed to check if bucket exists: the store answered with status 403");
}

TEST_F(ObjectStoragePeer, ObjectsRoundTripUnderExactlyTheirKeys) {
  auto client = MakeClient();
  ASSERT_TRUE(client->OpenBucket(ctx_, "media", 0).has_value());
  // Each key breaks a careless encoder in its own way: "?" would start a query, "#" a fragment,
  // "/" has to stay a separator, and the last key mixes UTF-8 bytes, a plus sign and a literal
  // "%2F" that must not turn into a slash.
  const std::vector<std::string> keys = {"x?y", "a b#c", "dir/sub/file.jpg", "caf\xc3\xa9+%2F"};
  for (const auto& key : keys) {
    auto put = client->PutObject(ctx_, "media", key, "bytes of " + key, {});
    ASSERT_TRUE(put.has_value()) << key << ": " << put.error().what();
    EXPECT_EQ(put->Size, static_cast<std::int64_t>(("bytes of " + key).size()));
  }
  std::vector<std::string> listed;
  ASSERT_TRUE(client->ListObjects(ctx_, "media", {}, [&](const ObjectInfo& info) {
    listed.push_back(info.Key);
    return true;
  }).has_value());
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  // Strings compare by unsigned byte, which matches the store's key order: "a b#c", the UTF-8 key,
  // "dir/sub/file.jpg", "x?y".
  EXPECT_EQ(listed, sorted);

  for (const auto& key : keys) {
    auto info = client->StatObject(ctx_, "media", key, {});
    ASSERT_TRUE(info.has_value()) << key << ": " << info.error().what();
    EXPECT_EQ(info->Size, static_cast<std::int64_t>(("bytes of " + key).size()));
    // The same local name serves all keys, so from the second key on the download also has to
    // replace an existing file completely.
    const std::string path = Local("f");
    ASSERT_TRUE(client->FGetObject(ctx_, "media", key, path, {}).has_value()) << key;
    EXPECT_EQ(ReadFile(path), "bytes of " + key);
  }
  // The path of "x?y" carries the "?" as data.
  bool seen = false;
  for (const auto& r : peer_->Requests()) {
    seen = seen || r["path"] == "/media/x%3Fy";
    // Covers the whole log since the peer started, so the bucket opening, the writes and the
    // listing must carry a valid signature too, not just the downloads.
    EXPECT_TRUE(r["auth"].get<bool>()) << r.dump();
  }
  EXPECT_TRUE(seen);

  ASSERT_TRUE(client->RemoveObject(ctx_, "media", "x?y", {}).has_value());
  auto gone = client->StatObject(ctx_, "media", "x?y", {});
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().is(ErrObjectNotFound));
}

TEST_F(ObjectStoragePeer, MissingObjectsAreTheOneSentinelAndLeaveNoFile) {
  auto client = MakeClient();
  ASSERT_TRUE(client->OpenBucket(ctx_, "media", 0).has_value());
  auto stat = client->StatObject(ctx_, "media", "nothing", {});
  ASSERT_FALSE(stat.has_value());
  EXPECT_TRUE(stat.error().is(ErrObjectNotFound));
  EXPECT_EQ(stat.error().what(), "The specified key does not exist.");
  auto get = client->GetObject(ctx_, "media", "nothing", {});
  ASSERT_FALSE(get.has_value());
  EXPECT_TRUE(get.error().is(ErrObjectNotFound));
  auto fget = client->FGetObject(ctx_, "media", "nothing", Local("target"), {});
  ASSERT_FALSE(fget.has_value());
  EXPECT_TRUE(fget.error().is(ErrObjectNotFound)) << fget.error().what();
  // Local created the directory while the call's arguments were built, so this lists an existing,
  // empty one. It also rules out a partial file left under some other name.
  EXPECT_TRUE(Listing(dir_.path() + "/local").empty());
}

TEST_F(ObjectStoragePeer, RefusedKeysNeverReachTheStore) {
  auto client = MakeClient();
  peer_->Clear();
  // Dot segments could be folded away into a different path, and a line break could end a header
  // early. The bucket is not created first, since no request is meant to be sent.
  for (const std::string& key : {std::string("a/../b"), std::string(".."), std::string("a\r\nHost: x")}) {
    auto stat = client->StatObject(ctx_, "media", key, {});
    ASSERT_FALSE(stat.has_value());
    EXPECT_TRUE(stat.error().is(ErrInvalidObjectKey));
    EXPECT_FALSE(client->FGetObject(ctx_, "media", key, Local("t"), {}).has_value());
    EXPECT_FALSE(client->PutObject(ctx_, "media", key, "x", {}).has_value());
    EXPECT_FALSE(client->PresignedGetObject(ctx_, "media", key, std::chrono::seconds(60), {}).has_value());
  }
  EXPECT_TRUE(peer_->Requests().empty());
}

TEST_F(ObjectStoragePeer, ACutDownloadLeavesNothingUnderTheTargetName) {
  auto client = MakeClient();
  ASSERT_TRUE(client->OpenBucket(ctx_, "media", 0).has_value());
  ASSERT_TRUE(client->PutObject(ctx_, "media", "big", std::string(1 << 20, 'b'), {}).has_value());
  // The cut applies to one GET, so the retry further down is served normally without removing the
  // fault.
  peer_->Fault({{"method", "GET"}, {"contains", "/media/big"}, {"action", "cut"}, {"times", 1}});
  const std::string target = Local("big.jpg");
  auto cut = client->FGetObject(ctx_, "media", "big", target, {});
  ASSERT_FALSE(cut.has_value());
  // The whole directory is checked, not just the target name, so a leftover temporary file would
  // fail the test as well.
  EXPECT_TRUE(Listing(dir_.path() + "/local").empty());
  // The next attempt gets it whole.
  ASSERT_TRUE(client->FGetObject(ctx_, "media", "big", target, {}).has_value());
  EXPECT_EQ(ReadFile(target), std::string(1 << 20, 'b'));
  EXPECT_EQ(Listing(dir_.path() + "/local"), std::vector<std::string>{"big.jpg"});
}

TEST_F(ObjectStoragePeer, OpenObjectsReadRanges) {
  auto client = MakeClient();
  ASSERT_TRUE(client->OpenBucket(ctx_, "media", 0).has_value());
  ASSERT_TRUE(client->PutObject(ctx_, "media", "digits", "0123456789", {}).has_value());
  auto obj = client->GetObject(ctx_, "media", "digits", {});
  ASSERT_TRUE(obj.has_value()) << obj.error().what();
  char buf[8] = {};
  // ReadAt takes the buffer, the length and the offset: 4 bytes from offset 3 of "0123456789" are
  // "3456".
  auto n = (*obj)->ReadAt(buf, 4, 3);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "3456");
  // Only three bytes remain after offset 7, so asking for 8 is a successful short read.
  n = (*obj)->ReadAt(buf, 8, 7);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "789");
  // Offset 10 equals the size: reading there succeeds with zero bytes and is not an error.
  n = (*obj)->ReadAt(buf, 8, 10);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0U);
  // Two back from the end is position 8, so the Read that follows returns "89" and stops there.
  ASSERT_TRUE((*obj)->Seek(-2, SEEK_END).has_value());
  n = (*obj)->Read(buf, 8);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "89");
  auto info = (*obj)->Stat();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Size, 10);
}

TEST_F(ObjectStoragePeer, ListingFollowsContinuationTokensInKeyOrder) {
  auto client = MakeClient();
  ASSERT_TRUE(client->OpenBucket(ctx_, "many", 0).has_value());
  constexpr int kCount = 2500;
  std::vector<std::string> keys;
  for (int i = 0; i < kCount; ++i) {
    // 7919 shares no factor with 2500, so the products visit every number from 0 to 2499 once, in
    // scattered order: 0, 419, 838 and so on. The zero padding makes byte order equal numeric
    // order, which the sorted comparison below relies on.
    keys.push_back(fmt::format("k/{:05}", (i * 7919) % kCount));
  }
  // Eight writers at once: the client is shared.
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < 8; ++w) {
      writers.emplace_back([&, w] {
        // Each writer starts at its own index and steps by 8, so the writers split the keys with
        // no overlap: writer 0 takes 0, 8, 16, writer 1 takes 1, 9, 17.
        for (int i = w; i < kCount; i += 8) {
          if (!client->PutObject(ctx_, "many", keys[static_cast<std::size_t>(i)], "x", {})) {
            ++failures;
          }
        }
      });
    }
  }
  ASSERT_EQ(failures.load(), 0);
  std::vector<std::string> listed;
  ASSERT_TRUE(client->ListObjects(ctx_, "many", {.Prefix = "k/"}, [&](const ObjectInfo& info) {
    listed.push_back(info.Key);
    return true;
  }).has_value());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(listed, keys);
  int pages = 0;
  for (const auto& r : peer_->Requests()) {
    pages += r["method"] == "GET" && r["query"].contains("list-type") ? 1 : 0;
  }
  // S3 returns at most 1000 keys a page, so 2500 keys take pages of 1000, 1000 and 500.
  EXPECT_EQ(pages, 3);
}

TEST_F(ObjectStoragePeer, PresignedUrlsWorkUntilTheyExpireAndOnlyAsSigned) {
  ScopedManualClock clock;
  auto client = MakeClient();
  ASSERT_TRUE(client->OpenBucket(ctx_, "media", 0).has_value());
  ASSERT_TRUE(client->PutObject(ctx_, "media", "a b#c", "presigned bytes", {}).has_value());
  auto url = client->PresignedGetObject(ctx_, "media", "a b#c", std::chrono::seconds(60), {});
  ASSERT_TRUE(url.has_value()) << url.error().what();
  EXPECT_EQ(Curl(*url, dir_.path()), std::make_pair(200, std::string("presigned bytes")));

  // One byte of the signature changed.
  std::string forged = *url;
  char& last = forged.back();
  // Picks a digit that differs from the present one whatever it is, so the URL keeps its length
  // and form and only the signature's value is wrong.
  last = last == '0' ? '1' : '0';
  EXPECT_EQ(Curl(forged, dir_.path()).first, 403);

  // Signed two minutes ago for one minute.
  clock.JumpWallClock(-std::chrono::minutes(2));
  // The clock is set back just for the signing and restored at once. The URL is dated 120 seconds
  // ago and valid for 60, so it ran out a minute ago.
  auto old = client->PresignedGetObject(ctx_, "media", "a b#c", std::chrono::seconds(60), {});
  clock.JumpWallClock(std::chrono::minutes(2));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(Curl(*old, dir_.path()).first, 403);

  // The bounds just outside the valid range: zero, and one second more than the 604800 seconds of
  // seven days. The longest allowed lifetime itself is used below and works.
  for (auto bad : {std::chrono::seconds(0), std::chrono::seconds(604801)}) {
    auto refused = client->PresignedGetObject(ctx_, "media", "a b#c", bad, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().what(), "invalid presign lifetime");
  }
  auto week = client->PresignedGetObject(ctx_, "media", "a b#c", std::chrono::seconds(604800),
                                         {{"purpose", "a check"}});
  ASSERT_TRUE(week.has_value());
  // The space in the value has to be written as "%20", the form that signature version 4 signs,
  // and not as a plus sign.
  EXPECT_NE(week->find("purpose=a%20check"), std::string::npos) << *week;
  EXPECT_EQ(Curl(*week, dir_.path()).first, 200);
  // The extra parameter is signed: another value is refused.
  std::string changed = *week;
  // 17 is the length of "purpose=a%20check". The new value is as long and as well formed, so only
  // the signature can give the change away.
  changed.replace(changed.find("purpose=a%20check"), 17, "purpose=a%20chock");
  EXPECT_EQ(Curl(changed, dir_.path()).first, 403);
}

TEST_F(ObjectStoragePeer, ASessionTokenIsSentAndChecked) {
  // The first peer must be gone before the next one starts, because both use the same data
  // directory.
  peer_.reset();
  StartPeer("the-token", "");
  auto with = MakeClient(kSecret, "the-token");
  ASSERT_TRUE(with->OpenBucket(ctx_, "media", 0).has_value());
  ASSERT_TRUE(with->PutObject(ctx_, "media", "k", "v", {}).has_value());
  auto url = with->PresignedGetObject(ctx_, "media", "k", std::chrono::seconds(60), {});
  ASSERT_TRUE(url.has_value());
  // A plain fetch of the URL sends no signing headers, so the token has to travel in the query.
  EXPECT_NE(url->find("X-Amz-Security-Token=the-token"), std::string::npos);
  EXPECT_EQ(Curl(*url, dir_.path()).first, 200);
  auto without = MakeClient(kSecret, "");
  auto refused = without->PutObject(ctx_, "media", "k", "v", {});
  ASSERT_FALSE(refused.has_value());
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test; the rest of the store's message is left open.
  EXPECT_EQ(refused.error().what().rfind("InvalidToken: ", 0), 0U) << refused.error().what();
}

TEST_F(ObjectStoragePeer, SpeaksTlsToAStoreItsRootsTrust) {
  peer_.reset();
  const auto cert = tarvo::testing::MakeTestCert();
  const std::string tls = dir_.path() + "/tls";
  std::filesystem::create_directories(tls);
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // before the peer is pointed at them.
  std::ofstream(tls + "/cert.pem") << cert.cert_pem;
  std::ofstream(tls + "/key.pem") << cert.key_pem;
  StartPeer("", tls);
  // The peer's own certificate serves as the client's root, so the client trusts exactly this
  // store.
  auto trusted = MakeClient(kSecret, "", true, cert.cert_pem);
  EXPECT_EQ(trusted->Endpoint().rfind("https://127.0.0.1:", 0), 0U);
  ASSERT_TRUE(trusted->OpenBucket(ctx_, "media", 0).has_value());
  ASSERT_TRUE(trusted->PutObject(ctx_, "media", "k", "over tls", {}).has_value());
  ASSERT_TRUE(trusted->FGetObject(ctx_, "media", "k", Local("k"), {}).has_value());
  EXPECT_EQ(ReadFile(Local("k")), "over tls");
  // Without the root the store's certificate is refused.
  auto untrusted = MakeClient(kSecret, "", true, "");
  EXPECT_FALSE(untrusted->StatObject(ctx_, "media", "k", {}).has_value());
}

TEST_F(ObjectStoragePeer, ARedirectIsAnAnswerNotAPlaceToSendTheSignedRequest) {
  auto client = MakeClient();
  ASSERT_TRUE(client->OpenBucket(ctx_, "media", 0).has_value());
  ASSERT_TRUE(client->PutObject(ctx_, "media", "moved", "x", {}).has_value());
  peer_->Clear();
  // The redirect points back at the peer itself, so a client that followed it would leave a second
  // request in the log.
  peer_->Fault({{"contains", "/media/moved"}, {"action", "refuse"}, {"status", 307}, {"code", "TemporaryRedirect"},
                {"message", "elsewhere"}, {"location", "http://" + peer_->endpoint() + "/media/elsewhere"}});
  auto got = client->FGetObject(ctx_, "media", "moved", Local("moved"), {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().what(), "TemporaryRedirect: elsewhere");
  const auto requests = peer_->Requests();
  // One request means the redirect was neither followed nor retried; the clear after the setup
  // keeps the earlier calls out of this count.
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0]["path"], "/media/moved");
}

TEST_F(ObjectStoragePeer, BucketsOutsideTheFirstRegionCarryTheirLocation) {
  // S3 expects a create outside us-east-1 to name its region in the request body, a path the other
  // tests do not take because they use the default region.
  auto client = MakeClient(kSecret, "", false, "", "eu-central-1");
  ASSERT_TRUE(client->OpenBucket(ctx_, "euro", 3).has_value());
  EXPECT_NE(Rule("euro").find("<Days>3</Days>"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::dji::objectstorage
