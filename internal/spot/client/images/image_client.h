// The robot's cameras: every image service its directory lists (the robot's
// own service "image" and any further service of the image type, each dialled
// at the authority of its directory entry), their image sources and JPEG
// images from any set of them in one call.
//
// Source names: a source of the service "image" keeps its own name; a source
// S of another image service V is named "V/S". Listings and image answers
// carry these names, and GetImages takes them (split at the first "/", so
// "V/a/b" is the source "a/b" of V).
//
// Only visual sources that offer JPEG are listed. Images are asked as JPEG at
// quality 50, in RGB only for the sources a listing has seen offering it.
//
// Dial forgets every service and dials those the directory lists now; after a
// failed redial GetImages answers "unknown image service: <name>" for the
// services it could not dial until a source listing has dialled them.
//
// It offers "image_sources/getImageSources". The images of the subscribed
// sources are published on "image_sources/<source>" (NewImagesPoll), and
// their topics advertised as the robot lists them (NewImageSourcesPoll).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/periodic.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/directory/directory_client.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/services/services.h"
#include "internal/spot/client/spot-sourcer/spot_sourcer.h"
#include "internal/spot/common/topic_schema.h"

namespace bosdyn::api {
class ImageResponse;
class ImageSource;
}  // namespace bosdyn::api

namespace tarvo::types {
class Suppression;
}  // namespace tarvo::types

namespace tarvo::spot {

inline constexpr std::string_view kGetImageSourcesService = "image_sources/getImageSources";
// The directory type of an image service.
inline constexpr std::string_view kImageServiceType = "bosdyn.api.ImageService";
// Images are asked as JPEG of this quality (percent).
inline constexpr double kImageQualityPercent = 50.0;
// The directory listing that finds the image services has its own limit,
// whatever the caller's context.
inline constexpr std::chrono::seconds kImageDirectoryTimeout{5};
// The topic of an image source is this prefix and its full name.
inline constexpr std::string_view kImageSourcesTopicPrefix = "image_sources/";
// A bad image status is logged at most once per source in this window.
inline constexpr std::chrono::seconds kImageStatusLogWindow{10};
// The topic of the source (its JPEG images).
TopicSchema ImageSourceTopic(std::string_view source);

// "no image sources provided": GetImages without a name.
extern const ErrorKind ErrNoImageSourcesProvided;
// "no images returned": a service answered without any image.
extern const ErrorKind ErrNoImagesReturned;

class ImageClient {
 public:
  virtual ~ImageClient() = default;

  // Offers "image_sources/getImageSources".
  virtual void OfferServices(integration::Face& face) = 0;
  // Forgets every image service, then dials those the directory lists.
  virtual Status Dial() = 0;
  // The JPEG-capable visual sources of every image service that answers, under
  // their full names; a service that fails is left out.
  virtual Result<std::vector<bosdyn::api::ImageSource>> GetImageSources(const Context& ctx) = 0;
  // One image answer per source asked, sources named as GetImageSources names
  // them. Any service that fails or answers no image fails the whole call.
  virtual Result<std::vector<bosdyn::api::ImageResponse>> GetImages(const Context& ctx,
                                                                     const std::vector<std::string>& names) = 0;
  virtual void SetRedialClient(std::shared_ptr<RedialClient> redial) = 0;
  virtual Status VerifyCallbacks() const = 0;
};

// Dials at once through the directory; a dial error makes no client.
Result<std::unique_ptr<ImageClient>> NewImageClient(DirectoryClient* directory, DialFunc dial,
                                                    logging::Logger log);

// One pass of the images' poll: the images of the sources, each on its
// topic; a source whose answer is not OK is logged ("not ok status received
// for image source") at most once per kImageStatusLogWindow (suppression
// keeps the windows), a failed call once per pass ("error getting images").
// Nothing is asked for no source.
void PublishImages(const Context& ctx, ImageClient& images, const std::vector<std::string>& sources,
                   SpotSourcer& sourcer, types::Suppression& suppression, const logging::Logger& log);

// The names of the sources whose images are wanted now.
using ImageSourcesFunc = std::function<std::vector<std::string>()>;

// Every period, one pass of PublishImages for the sources named then; once
// ctx ends, "exiting get image loop" (debug). The sourcer outlives the poll.
std::unique_ptr<core::PeriodicTask> NewImagesPoll(const Context& ctx, ImageClient* images,
                                                  ImageSourcesFunc sources, SpotSourcer& sourcer,
                                                  std::chrono::nanoseconds period, logging::Logger log);

// Whether the topic is still to be advertised, marking it advertised.
using ClaimTopicFunc = std::function<bool(const std::string& topic)>;
// Registers a topic with its schema.
using AdvertiseTopicFunc = std::function<void(const TopicSchema& topic)>;

// Advertises the topic of every image source the robot lists that claim
// lets through ("advertising spot image source", trace, before each), in
// the listing's order; a failed listing is logged ("error getting image
// sources") and returned.
Status AdvertiseImageSources(const Context& ctx, ImageClient& images, const ClaimTopicFunc& claim,
                             const AdvertiseTopicFunc& advertise, const logging::Logger& log);

// Every period, AdvertiseImageSources; a failure is logged ("error
// advertising spot image sources") and the next period tries again.
std::unique_ptr<core::PeriodicTask> NewImageSourcesPoll(const Context& ctx, ImageClient* images,
                                                        ClaimTopicFunc claim, AdvertiseTopicFunc advertise,
                                                        std::chrono::nanoseconds period, logging::Logger log);

}  // namespace tarvo::spot
