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
// sources are published on "image_sources/<source>" (PublishImages).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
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

  // Adds "image_sources/getImageSources".
  virtual void BootstrapServiceDefinitions(const UIDFunc& uid, const AddServiceFunc& add) = 0;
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
Result<std::shared_ptr<ImageClient>> NewImageClient(std::shared_ptr<DirectoryClient> directory, DialFunc dial,
                                                    logging::Logger log);

// One pass of the images' poll: the images of the sources, each on its
// topic; a source whose answer is not OK is logged ("not ok status received
// for image source") at most once per kImageStatusLogWindow (suppression
// keeps the windows), a failed call once per pass ("error getting images").
// Nothing is asked for no source.
void PublishImages(const Context& ctx, ImageClient& images, const std::vector<std::string>& sources,
                   SpotSourcer& sourcer, types::Suppression& suppression, const logging::Logger& log);

}  // namespace tarvo::spot
