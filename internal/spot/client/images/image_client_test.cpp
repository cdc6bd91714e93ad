// The image client against the robot double with two image services.
#include "internal/spot/client/images/image_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/directory.pb.h"
#include "bosdyn/api/image.pb.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "internal/spot/client/directory/directory_client.h"
#include "internal/spot/client/test_robot.h"
#include "spotapi/authorities.h"
#include "testing/spot/robot_double_perception.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using bosdyn::api::GetImageRequest;
using bosdyn::api::Image;
using bosdyn::api::ImageSource;
using tarvo::testing::kGetImage;
using tarvo::testing::kListImageSources;
using tarvo::testing::kListServiceEntries;
using tarvo::testing::LogEntriesWith;
using tarvo::testing::RobotDouble;
using tarvo::testing::RobotPerception;
using tarvo::testing::ScriptedImageService;
using tarvo::testing::VisualSource;

// The directory name of the second service, and so the prefix of its sources' full names.
constexpr char kCam[] = "spot-cam-image";

std::vector<std::string> Names(const std::vector<ImageSource>& sources) {
  std::vector<std::string> names;
  for (const auto& s : sources) {
    names.push_back(s.name());
  }
  // Sorted so that the tests compare which sources are there and do not depend on the order of the
  // services.
  std::sort(names.begin(), names.end());
  return names;
}

// The robot's own service "image" and a camera payload's second one at its
// own authority; among their sources a depth one, one without JPEG and one
// whose name holds a "/".
class ImageClientTest : public testing::LoggedInRobot {
 protected:
  void SetUp() override {
    LoggedInRobot::SetUp();
    ASSERT_FALSE(HasFailure());
    ImageSource depth = VisualSource("frontleft_depth", false);
    // Only the type is changed, so this source tests the filter on visual sources.
    depth.set_image_type(ImageSource::IMAGE_TYPE_UNKNOWN);
    ImageSource raw = VisualSource("raw", true);
    // Offers RGB but no image format at all, so it has to be dropped for want of JPEG despite its
    // colour.
    raw.clear_image_formats();
    // This entry gets a name and an authority but no type, which the client logs and skips. The
    // next one has a type of another service and is skipped without a log entry.
    bosdyn::api::ServiceEntry untyped;
    untyped.set_name("mystery");
    untyped.set_authority("mystery.spot-api.tarvo");
    bosdyn::api::ServiceEntry other;
    other.set_name("keepalive");
    other.set_type("bosdyn.api.KeepaliveService");
    other.set_authority("keepalive.spot-api.tarvo");
    ImageSource pinhole = VisualSource("frontleft_fisheye", true);
    // Sets an empty camera model, so that the JSON test can tell a source with a model from one
    // without.
    pinhole.mutable_pinhole();
    // Tests rely on these positions: services_[0] is the robot's own service and its sources[3] is
    // "back". In each service the first source offers RGB and the last one does not.
    services_ = {
        {"image", std::string(spotapi::kImageAuthority), {pinhole, depth, raw, VisualSource("back", false)}},
        {kCam, std::string(spotapi::kSpotCamAuthority), {VisualSource("ptz", true), VisualSource("pano/left", false)}},
    };
    perception_ = std::make_unique<RobotPerception>(*robot_);
    // The directory has to be scripted before NewImageClient below, which lists it and dials at
    // once.
    perception_->ImageServices(services_, {untyped, other});
    auto directory = NewDirectoryClient(nullptr, Dial(), log_);
    ASSERT_TRUE(directory.has_value()) << directory.error().what();
    directory_ = std::move(*directory);
    directory_->SetRedialClient(NewRedialClient([] {}, log_));
    auto client = NewImageClient(directory_.get(), Dial(), log_);
    ASSERT_TRUE(client.has_value()) << client.error().what();
    client_ = std::move(*client);
    // A redial that does nothing; the test of unauthenticated answers puts a counting one in its
    // place.
    client_->SetRedialClient(NewRedialClient([] {}, log_));
  }

  // The GetImage requests each authority received, in order.
  std::vector<std::pair<std::string, GetImageRequest>> ImageRequests() const {
    // Covers the calls since the robot double was set up, so a test with several rounds has to
    // remember how many there were before.
    std::vector<std::pair<std::string, GetImageRequest>> out;
    for (const auto& call : robot_->Calls(kGetImage)) {
      GetImageRequest request;
      EXPECT_TRUE(call.Request(request));
      out.emplace_back(call.authority, request);
    }
    return out;
  }

  std::unique_ptr<RobotPerception> perception_;
  std::vector<ScriptedImageService> services_;
  std::unique_ptr<DirectoryClient> directory_;
  // Declared after directory_ and so destroyed before it, as the client keeps a plain pointer to
  // the directory client.
  std::unique_ptr<ImageClient> client_;
};

// The advertiser registers the topic of every listed source that is still
// to be advertised, once, and a failed listing only costs that period.
TEST_F(ImageClientTest, TheSourceAdvertiserRegistersEachNewSourceOnceAndOutlivesAFailedListing) {
  ScopedManualClock clock;
  std::set<std::string> claimed = {"image_sources/back"};  // advertised before
  std::vector<TopicSchema> advertised;
  // The poll runs the two callbacks while the test reads the same containers, so both sides take
  // this mutex.
  core::Mutex mu;
  const auto claim = [&](const std::string& topic) {
    const core::MutexLock held(mu);
    // The insertion succeeds only for a topic not yet in the set, which is just what a claim has
    // to answer.
    return claimed.insert(topic).second;
  };
  const auto advertise = [&](const TopicSchema& topic) {
    const core::MutexLock held(mu);
    advertised.push_back(topic);
  };
  const auto count = [&] {
    const core::MutexLock held(mu);
    return advertised.size();
  };
  const auto start = clock.steady_now();
  auto poll = NewImageSourcesPoll(Context::Background(), client_.get(), claim, advertise, 60s, log_);
  // Time may move only once the poll waits for its deadline; otherwise the step could pass before
  // there is a timer to fire.
  ASSERT_TRUE(clock.WaitForArmed(start + 60s));
  clock.Advance(60s);
  // Four sources are listed and "image_sources/back" was claimed beforehand, which leaves three.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return count() == 3; }));
  {
    const core::MutexLock held(mu);
    std::vector<std::string> names;
    for (const auto& topic : advertised) {
      names.push_back(topic.name);
      EXPECT_EQ(topic.body, nlohmann::json({{"type", "string"}})) << topic.name;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"image_sources/frontleft_fisheye", "image_sources/spot-cam-image/pano/left",
                                               "image_sources/spot-cam-image/ptz"}));
  }
  // The entry is written after the claim, so the source claimed beforehand leaves none.
  EXPECT_EQ(LogEntriesWith(*log_out_, "advertising spot image source").size(), 3u);

  // The next listing fails: logged, nothing registered, the poll goes on.
  robot_->Answer(kListServiceEntries, RobotDouble::Reply::Error(14, "directory down"));
  ASSERT_TRUE(clock.WaitForArmed(start + 120s));
  clock.Advance(60s);
  // The directory is asked before any image service, so its failure fails the whole listing and
  // does not merely shorten it.
  ASSERT_TRUE(tarvo::testing::Eventually(
      [&] { return LogEntriesWith(*log_out_, "error advertising spot image sources").size() == 1; }));
  // The same failure is logged once by AdvertiseImageSources and once by the poll around it.
  EXPECT_EQ(LogEntriesWith(*log_out_, "error getting image sources").size(), 1u);
  EXPECT_EQ(count(), 3u);
  // A third deadline shows that the poll has outlived the failed pass.
  EXPECT_TRUE(clock.WaitForArmed(start + 180s));
  // Stopped while the clock and the containers used by the callbacks still exist.
  poll->stop();
}

TEST_F(ImageClientTest, ListsTheJpegVisualSourcesOfEveryImageServiceUnderOneNamingScheme) {
  auto sources = client_->GetImageSources(Context::Background());
  ASSERT_TRUE(sources.has_value()) << sources.error().what();
  // Six sources are scripted; "frontleft_depth" and "raw" are filtered out. The slash inside
  // "pano/left" is kept behind the service prefix.
  EXPECT_EQ(Names(*sources), (std::vector<std::string>{"back", "frontleft_fisheye", "spot-cam-image/pano/left",
                                                       "spot-cam-image/ptz"}));
  // Each service was asked at the authority of its directory entry.
  std::vector<std::string> asked;
  for (const auto& call : robot_->Calls(kListImageSources)) {
    EXPECT_EQ(call.answered_code, 0) << call.authority;
    asked.push_back(call.authority);
  }
  std::sort(asked.begin(), asked.end());
  // Each authority appears once, so neither service was asked twice for the one listing.
  EXPECT_EQ(asked, (std::vector<std::string>{std::string(spotapi::kImageAuthority),
                                             std::string(spotapi::kSpotCamAuthority)}));
  // An entry without a type is no image service, and says so.
  const auto untyped = LogEntriesWith(*log_out_, "unable to convert service type into entry type for service");
  // No exact count is expected: the dial in SetUp and the listing above each walk the directory,
  // and each logs the entry.
  ASSERT_FALSE(untyped.empty());
  EXPECT_EQ(untyped[0].value("service", ""), "mystery");
}

TEST_F(ImageClientTest, GetImagesAsksEachServiceForItsOwnSourcesAndNamesTheAnswersInFull) {
  // Before any listing no pixel format is asked; after one, RGB for the
  // sources that offered it.
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "after a listing" : "before any listing");
    if (listed) {
      // The dial in SetUp asks no service for its sources, so this is the first time colours are
      // recorded.
      ASSERT_TRUE(client_->GetImageSources(Context::Background()).has_value());
    }
    // The calls of the first round stay on record, so the second round looks only at those after
    // this count.
    const std::size_t before = robot_->Calls(kGetImage).size();
    // The names alternate between the services, so the grouping has something to sort out.
    auto images = client_->GetImages(Context::Background(),
                                      {"frontleft_fisheye", "spot-cam-image/ptz", "back", "spot-cam-image/pano/left"});
    ASSERT_TRUE(images.has_value()) << images.error().what();
    std::vector<std::string> names;
    for (const auto& image : *images) {
      names.push_back(image.source().name());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"back", "frontleft_fisheye", "spot-cam-image/pano/left",
                                               "spot-cam-image/ptz"}));

    const auto requests = ImageRequests();
    // Four names of two services make two requests, not four.
    ASSERT_EQ(requests.size(), before + 2);
    for (std::size_t i = before; i < requests.size(); ++i) {
      const auto& [authority, request] = requests[i];
      const bool own = authority == spotapi::kImageAuthority;
      ASSERT_TRUE(own || authority == spotapi::kSpotCamAuthority) << authority;
      ASSERT_EQ(request.image_requests_size(), 2) << authority;
      // Inside a request the sources keep the order in which they were named, although the other
      // service's names stood between them.
      const std::vector<std::string> expected =
          own ? std::vector<std::string>{"frontleft_fisheye", "back"} : std::vector<std::string>{"ptz", "pano/left"};
      for (int j = 0; j < 2; ++j) {
        const auto& image = request.image_requests(j);
        EXPECT_EQ(image.image_source_name(), expected[j]);
        EXPECT_EQ(image.quality_percent(), 50.0);
        EXPECT_EQ(image.image_format(), Image::FORMAT_JPEG);
        // The first source of each service offers RGB.
        const auto colour = listed && j == 0 ? Image::PIXEL_FORMAT_RGB_U8 : Image::PIXEL_FORMAT_UNKNOWN;
        // Only the first source after a listing is asked in RGB. "back" and "pano/left" do not
        // offer it, so their format stays unset in both rounds.
        EXPECT_EQ(image.pixel_format(), colour) << image.image_source_name();
      }
    }
    // Each answer is the image of its own service.
    for (const auto& image : *images) {
      // Works because no source of the robot's own service has a slash in its name here.
      const bool own = image.source().name().find('/') == std::string::npos;
      // The image data starts with the authority that served it, so an answer named after the
      // wrong service would show up.
      EXPECT_TRUE(image.shot().image().data().starts_with(own ? spotapi::kImageAuthority : spotapi::kSpotCamAuthority))
          << image.shot().image().data();
    }
  }
}

TEST_F(ImageClientTest, ANameWithAnEmptyServicePartIsASourceOfTheRobotsOwnService) {
  // Without this listing no colour would be known, and the last expectation could not hold.
  ASSERT_TRUE(client_->GetImageSources(Context::Background()).has_value());
  auto images = client_->GetImages(Context::Background(), {"/frontleft_fisheye"});
  ASSERT_TRUE(images.has_value()) << images.error().what();
  ASSERT_EQ(images->size(), 1u);
  // The answer carries the plain name, without the leading slash of the request.
  EXPECT_EQ((*images)[0].source().name(), "frontleft_fisheye");
  const auto requests = ImageRequests();
  ASSERT_EQ(requests.size(), 1u);
  // The one request went to the robot's own service, although the name had a slash in it.
  EXPECT_EQ(requests[0].first, spotapi::kImageAuthority);
  ASSERT_EQ(requests[0].second.image_requests_size(), 1);
  EXPECT_EQ(requests[0].second.image_requests(0).image_source_name(), "frontleft_fisheye");
  // Its colour, as listed.
  EXPECT_EQ(requests[0].second.image_requests(0).pixel_format(), Image::PIXEL_FORMAT_RGB_U8);
}

TEST_F(ImageClientTest, GetImagesFailsWholeOnBadNamesAndFailingServicesAndSendsNothingForBadNames) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    // Changes the robot double for this case; a null script leaves the services as SetUp described
    // them.
    std::function<void(RobotDouble&)> script;
    std::string error;
    // The GetImage calls expected at both services together, which shows how far the client got
    // before it failed.
    std::size_t calls;
  };
  // The second case names a known service first and still expects no call, because all services
  // are looked up before the first one is asked.
  const std::vector<Case> cases = {
      {"no names", {}, nullptr, "no image sources provided", 0},
      {"a service the robot does not list", {"back", "nope/x"}, nullptr, "unknown image service: nope", 0},
      {"a service that answers no image",
       {"back"},
       [](RobotDouble& r) {
         r.Handle(kGetImage, nullptr);
         r.Answer(kGetImage, bosdyn::api::GetImageResponse());
       },
       "no images returned",
       1},
      {"a service that fails",
       {"back", "spot-cam-image/ptz"},
       [](RobotDouble& r) {
         // The robot's own service is named first and answers well, then the camera fails. So two
         // calls are made, and the image already received is not returned.
         r.Handle(kGetImage, [](const RobotDouble::Call& call) {
           if (call.authority == spotapi::kSpotCamAuthority) {
             return RobotDouble::Reply::Error(14, "camera offline");
           }
           bosdyn::api::GetImageResponse ok;
           ok.add_image_responses()->mutable_source()->set_name("back");
           return RobotDouble::Reply::Of(ok);
         });
       },
       "rpc error: code = Unavailable desc = camera offline",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Scripts the services afresh, so that a case does not inherit what the one before it changed.
    perception_->ImageServices(services_);
    if (c.script) {
      c.script(*robot_);
    }
    const std::size_t before = robot_->Calls(kGetImage).size();
    auto images = client_->GetImages(Context::Background(), c.names);
    ASSERT_FALSE(images.has_value());
    EXPECT_EQ(images.error().what(), c.error);
    // The difference is compared, since the calls of earlier cases stay on record.
    EXPECT_EQ(robot_->Calls(kGetImage).size() - before, c.calls);
  }
  // The empty call is matched by its error kind too, not only by its text.
  EXPECT_TRUE(client_->GetImages(Context::Background(), {}).error().is(ErrNoImageSourcesProvided));
}

TEST_F(ImageClientTest, AFailingServiceIsLeftOutOfTheListing) {
  robot_->Handle(kListImageSources, [this](const RobotDouble::Call& call) {
    // Both services are asked through the same method, so the authority is what tells them apart.
    if (call.authority == spotapi::kSpotCamAuthority) {
      return RobotDouble::Reply::Error(14, "camera offline");
    }
    bosdyn::api::ListImageSourcesResponse ok;
    *ok.add_image_sources() = services_[0].sources[3];
    return RobotDouble::Reply::Of(ok);
  });
  auto sources = client_->GetImageSources(Context::Background());
  // The listing succeeds although a service failed; the failure shows only in the log and in the
  // shorter result.
  ASSERT_TRUE(sources.has_value()) << sources.error().what();
  EXPECT_EQ(Names(*sources), std::vector<std::string>{"back"});
  const auto failed = LogEntriesWith(*log_out_, "error listing image sources with specified image service");
  ASSERT_EQ(failed.size(), 1u);
  // The entry names the service by its directory name, not by its authority.
  EXPECT_EQ(failed[0].value("serviceName", ""), kCam);

  // Every service failing still lists: nothing.
  robot_->Answer(kListImageSources, RobotDouble::Reply::Error(14, "offline"));
  robot_->Handle(kListImageSources, nullptr);
  sources = client_->GetImageSources(Context::Background());
  // The directory still answers and the services are already dialled, so the listing itself has
  // nothing to fail on.
  ASSERT_TRUE(sources.has_value()) << sources.error().what();
  EXPECT_TRUE(sources->empty());
}

TEST_F(ImageClientTest, AfterAFailedRedialOnlyASuccessfulListingBringsTheServicesBack) {
  // Dial clears the service map before it asks the directory, so this failure leaves the client
  // without any service.
  robot_->Answer(kListServiceEntries, RobotDouble::Reply::Error(14, "directory down"));
  auto dialled = client_->Dial();
  ASSERT_FALSE(dialled.has_value());
  EXPECT_TRUE(dialled.error().what().starts_with("error listing image service entries: rpc error: code = Unavailable"))
      << dialled.error().what();
  // GetImages dials nothing itself; it finds no "image" in the empty map and fails before sending
  // a request.
  auto images = client_->GetImages(Context::Background(), {"back"});
  ASSERT_FALSE(images.has_value());
  EXPECT_EQ(images.error().what(), "unknown image service: image");
  EXPECT_TRUE(robot_->Calls(kGetImage).empty());

  // A listing fails as long as the directory does.
  auto sources = client_->GetImageSources(Context::Background());
  // Unlike a failing image service, a failing directory fails the listing as a whole.
  ASSERT_FALSE(sources.has_value());
  EXPECT_TRUE(sources.error().what().starts_with("error listing image service entries: ")) << sources.error().what();

  // The services come back with the directory, also for a caller that has
  // already given up: the directory is listed under a context of its own.
  perception_->ImageServices(services_);
  auto [gone, cancel] = WithCancel(Context::Background());
  // Cancelled before the listing starts, so the calls to the image services, which use this
  // context, fail and those services are left out.
  cancel();
  sources = client_->GetImageSources(gone);
  ASSERT_TRUE(sources.has_value()) << sources.error().what();
  EXPECT_TRUE(sources->empty()) << "no service was asked for its sources";
  // Both services answer without another Dial, so the listing above filled the map even though it
  // returned no source.
  images = client_->GetImages(Context::Background(), {"back", "spot-cam-image/ptz"});
  ASSERT_TRUE(images.has_value()) << images.error().what();
  EXPECT_EQ(images->size(), 2u);
}

TEST_F(ImageClientTest, AServiceThatCannotBeDialledFailsTheDialByName) {
  int dials = 0;
  const DialFunc refusing = [this, &dials](std::string_view authority) -> Result<Channel> {
    // Refuses the camera only, so the counter below counts the dials that were let through.
    if (authority == spotapi::kSpotCamAuthority) {
      return Fail("no route to the camera");
    }
    ++dials;
    return auth_->Dial(authority);
  };
  auto client = NewImageClient(directory_.get(), refusing, log_);
  ASSERT_FALSE(client.has_value());
  // The text runs from the step to the cause: the service by its directory name, then the error of
  // the dial function unchanged.
  EXPECT_EQ(client.error().what(), "error dialing image service: spot-cam-image: no route to the camera");
  // The robot's own service was dialled first; the camera's failure then ended the dial and no
  // client was made.
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(LogEntriesWith(*log_out_, "error creating connection to image server").size(), 1u);

  // A null directory is refused before anything is dialled, so the working dial function makes no
  // difference.
  auto without_directory = NewImageClient(nullptr, Dial(), log_);
  ASSERT_FALSE(without_directory.has_value());
  EXPECT_EQ(without_directory.error().what(), "nil directoryClient");
}

TEST_F(ImageClientTest, AnImageLargerThanTheReceiveLimitFailsWithTheTransportsError) {
  bosdyn::api::GetImageResponse huge;
  auto* image = huge.add_image_responses();
  image->mutable_source()->set_name("back");
  // 20 × 1024 × 1024 is 20'971'520. The image data alone is one byte longer, so the message is
  // over that size whatever its other fields add.
  image->mutable_shot()->mutable_image()->set_data(std::string(20'971'520 + 1, 'x'));
  robot_->Answer(kGetImage, huge);
  robot_->Handle(kGetImage, nullptr);
  auto images = client_->GetImages(Context::Background(), {"back"});
  ASSERT_FALSE(images.has_value());
  // Only the code at the start is compared, as the description after it comes from the transport.
  EXPECT_TRUE(images.error().what().starts_with("rpc error: code = ResourceExhausted")) << images.error().what();
}

TEST_F(ImageClientTest, TheServiceAnswersTheSourcesInTheSpotJsonForm) {
  testing::AddedServices added;
  client_->OfferServices(added.face());
  ASSERT_EQ(added.order, std::vector<std::string>{"image_sources/getImageSources"});
  // The schema is kept as JSON text in the definition, so it is parsed before its id is read.
  const auto request_schema = nlohmann::json::parse(added.by_name.at("image_sources/getImageSources").Definition->Schema.RequestSchema);
  EXPECT_EQ(request_schema.value("$id", ""), "/spot/image_sources/getImageSources");

  // Only the robot's own service, so the order is fixed.
  perception_->ImageServices({services_[0]});
  // A listing only adds services, so it takes a Dial to drop the camera that SetUp has already
  // dialled.
  ASSERT_TRUE(client_->Dial().has_value());
  auto answers = added.Call("image_sources/getImageSources", "");
  ASSERT_EQ(answers.size(), 1u);
  // The call has to be closed as well as answered, with one answer in all.
  EXPECT_TRUE(added.closed);
  EXPECT_EQ(answers[0].Status, types::CallableStatusSuccess) << answers[0].Msg;
  EXPECT_EQ(answers[0].TxID, "tx-1");
  // The filtered sources are absent here too. "back" has no camera model, which is written as
  // null, and offers no RGB, so its pixel_formats are left out altogether.
  EXPECT_EQ(nlohmann::json::parse(answers[0].Payload), nlohmann::json::parse(R"([
      {"name":"frontleft_fisheye","cols":640,"rows":480,"CameraModels":{"Pinhole":{}},"image_type":1,
       "pixel_formats":[1],"image_formats":[1]},
      {"name":"back","cols":640,"rows":480,"CameraModels":null,"image_type":1,"image_formats":[1]}])"));

  robot_->Answer(kListServiceEntries, RobotDouble::Reply::Error(14, "directory down"));
  answers = added.Call("image_sources/getImageSources", "");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Status, types::CallableStatusFailed);
  // The service puts its own text before the client's error, so the failing step can still be read
  // from the message.
  EXPECT_TRUE(answers[0].Msg.starts_with("error getting image sources; err: error listing image service entries: "))
      << answers[0].Msg;
}

TEST_F(ImageClientTest, ADialWaitsForTheCallsInFlightAndTheServicesAreThereAgainAfterIt) {
  ScopedManualClock clock;
  // The delay runs on the manual clock, so the call stays under way until the test moves the time.
  robot_->Delay(kGetImage, 1s);
  auto call = std::async(std::launch::async,
                         [&] { return client_->GetImages(Context::Background(), {"back", "spot-cam-image/ptz"}); });
  // One call and not two, because GetImages asks the services in turn. While it is held, GetImages
  // holds the service map as a reader.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return robot_->Held() == 1; }));
  auto dial = std::async(std::launch::async, [&] { return client_->Dial(); });
  // The dial resets the service map only once the call has let go of it.
  EXPECT_EQ(dial.wait_for(200ms), std::future_status::timeout);
  // Each of the two calls is held for a second of the test's clock, which
  // moves on until the call is done (a call is seen before its hold starts).
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    clock.Advance(1s);
    return call.wait_for(0s) == std::future_status::ready;
  }));
  // Both calls belong to the one GetImages that was under way; the waiting dial did not cut it
  // short after the first.
  EXPECT_EQ(robot_->Calls(kGetImage).size(), 2u);
  auto images = call.get();
  // The call ends with all its images, although a dial was waiting to clear the map.
  ASSERT_TRUE(images.has_value()) << images.error().what();
  EXPECT_EQ(images->size(), 2u);
  ASSERT_TRUE(dial.get().has_value());
  // Nobody moves the clock from here on, so a delayed call would not end.
  robot_->Delay(kGetImage, 0s);
  images = client_->GetImages(Context::Background(), {"back", "spot-cam-image/ptz"});
  ASSERT_TRUE(images.has_value()) << images.error().what();
  EXPECT_EQ(images->size(), 2u);
}

TEST_F(ImageClientTest, AnUnauthenticatedAnswerOfEitherCallAsksForARedial) {
  // Atomic because the redial function may run on another thread while the test reads the count.
  std::atomic<int> redials{0};
  client_->SetRedialClient(NewRedialClient([&redials] { ++redials; }, log_));
  robot_->Handle(kListImageSources, nullptr);
  // Status code 16 is Unauthenticated in gRPC, the code that makes a failed call ask for a redial.
  robot_->Answer(kListImageSources, RobotDouble::Reply::Error(16, "token expired"));
  auto sources = client_->GetImageSources(Context::Background());
  ASSERT_TRUE(sources.has_value()) << "a failing service only shrinks the listing";
  EXPECT_TRUE(sources->empty());
  // One request per service.
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return redials.load() == 2; })) << redials.load();

  robot_->Handle(kGetImage, nullptr);
  robot_->Answer(kGetImage, RobotDouble::Reply::Error(16, "token expired"));
  auto images = client_->GetImages(Context::Background(), {"back"});
  ASSERT_FALSE(images.has_value());
  // The caller still gets the original error; the redial is asked for beside it and the call is
  // not repeated.
  EXPECT_EQ(images.error().what(), "rpc error: code = Unauthenticated desc = token expired");
  // Two redials came from the listing, one per service. This call concerns only the robot's own
  // service and adds one, which makes three.
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return redials.load() == 3; })) << redials.load();
}

}  // namespace
}  // namespace tarvo::spot
