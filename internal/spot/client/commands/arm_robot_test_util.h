// The command client of command_robot_test_util.h with an image client on the
// double's cameras ("camera1" with a pinhole model, "fisheye" without, both
// 640 x 480) and the double's manipulation service, for the arm tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bosdyn/api/image.pb.h"
#include "internal/spot/client/commands/command_client.h"
#include "internal/spot/client/commands/command_robot_test_util.h"
#include "internal/spot/client/directory/directory_client.h"
#include "internal/spot/client/images/image_client.h"
#include "spotapi/authorities.h"
#include "testing/spot/robot_double_manipulation.h"
#include "testing/spot/robot_double_perception.h"

namespace tarvo::spot::testing {

using tarvo::testing::kGetImage;
using tarvo::testing::ManipulationModel;
using tarvo::testing::RobotPerception;

// An image client whose cameras answer no image at all.
class NoImages final : public ImageClient {
 public:
  void OfferServices(integration::Face&) override {}
  Status Dial() override { return Ok(); }
  Result<std::vector<bosdyn::api::ImageSource>> GetImageSources(const Context&) override {
    return std::vector<bosdyn::api::ImageSource>{};
  }
  Result<std::vector<bosdyn::api::ImageResponse>> GetImages(const Context&, const std::vector<std::string>&) override {
    return std::vector<bosdyn::api::ImageResponse>{};
  }
  void SetRedialClient(std::shared_ptr<RedialClient>) override {}
  Status VerifyCallbacks() const override { return Ok(); }
};

class ArmTest : public CommandTest {
 protected:
  // The command client goes before the image clients it uses.
  ~ArmTest() override { client_.reset(); }

  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_FALSE(HasFailure());
    bosdyn::api::ImageSource camera = tarvo::testing::VisualSource("camera1", false);
    camera.mutable_pinhole();
    perception_ = std::make_unique<RobotPerception>(*robot_);
    perception_->ImageServices(
        {{"image", std::string(spotapi::kImageAuthority), {camera, tarvo::testing::VisualSource("fisheye", false)}}});
    manipulation_ = ManipulationModel::Install(*robot_);
    auto directory = NewDirectoryClient(nullptr, Dial(), log_);
    ASSERT_TRUE(directory.has_value()) << directory.error().what();
    directory_ = std::move(*directory);
    directory_->SetRedialClient(NewRedialClient([] {}, log_));
    auto images = NewImageClient(directory_.get(), Dial(), log_);
    ASSERT_TRUE(images.has_value()) << images.error().what();
    images_ = std::move(*images);
    images_->SetRedialClient(NewRedialClient([] {}, log_));
    BuildWith(images_.get());
  }

  // A new command client on the same time and lease clients with images.
  void BuildWith(ImageClient* images, DialFunc dial = nullptr) {
    auto client = NewCommandClient(time_.get(), lease_.get(), images, dial ? dial : Dial(), log_);
    ASSERT_TRUE(client.has_value()) << client.error().what();
    client_ = std::move(*client);
    WireClientToModel();
  }

  std::unique_ptr<RobotPerception> perception_;
  std::shared_ptr<ManipulationModel> manipulation_;
  std::unique_ptr<DirectoryClient> directory_;
  std::unique_ptr<ImageClient> images_;
  // For a client built with no images.
  NoImages no_images_;
};

}  // namespace tarvo::spot::testing
