/*
 * Spreads source listings and image requests over one gRPC stub per image service, and feeds two
 * periodic tasks with the results. Dial and each source listing fill the service map from the
 * directory; GetImages only reads it, so a service has to be dialled by one of those two before
 * images can be had from it. Listings also record which sources offer RGB, and that record decides
 * the pixel format of later image requests. The free functions at the end publish image bytes as
 * telemetry and advertise one topic per listed source.
 */
#include "internal/spot/client/images/image_client.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <grpcpp/channel.h>

#include "bosdyn/api/directory.pb.h"
#include "bosdyn/api/image.grpc.pb.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/mutex.h"
#include "corelib/core/weak.h"
#include "internal/shared/integration/service_call.h"
#include "internal/spot/client/client-base/client_base.h"
#include "internal/spot/common/grpc_call.h"
#include "internal/spot/common/spot_json.h"
#include "spotapi/authorities.h"

namespace tarvo::spot {

const ErrorKind ErrNoImageSourcesProvided("no image sources provided");
const ErrorKind ErrNoImagesReturned("no images returned");

namespace {

using bosdyn::api::ImageService;

// One dialled image service. Its stub never changes; a redial replaces the
// whole entry, and calls still running keep the old one (and its channel)
// until they end.
struct ImageServiceClient {
  // Handed to CallUnary beside the stub of the same entry, so calls to different services do not
  // share a lock.
  core::SharedMutex lock;
  std::unique_ptr<ImageService::Stub> stub;
};

// The full name of a source of a service.
std::string FullName(const std::string& service, const std::string& source) {
  // With service "image" and source "back" this gives "back"; with "spot-cam-image" and
  // "pano/left" it gives "spot-cam-image/pano/left". GetImages undoes it by splitting at the first
  // slash, so a service name must not hold one.
  return service == spotapi::kImageServiceName ? source : service + "/" + source;
}

// Its two locks are never held together: a listing lets go of services_lock_ before it records
// colours, and GetImages looks colours up before it takes services_lock_. Keep it so, and no lock
// order has to be agreed on.
class DefaultImageClient final : public ClientBase<ImageClient> {
 public:
  // Leaves the service map empty; NewImageClient calls Dial on the finished object before handing
  // it out.
  DefaultImageClient(DirectoryClient* directory, DialFunc dial, logging::Logger log)
      : ClientBase(std::move(dial)),
        directory_(std::move(directory)),
        log_(std::move(log)),
        log_suppressor_(types::NewSuppression()) {}

  // Service calls under way end before anything they use goes.
  ~DefaultImageClient() override { weak_.Invalidate(); }

  void OfferServices(integration::Face& face) override {
    // The handler reaches the client through a weak handle and brings its own error text for a
    // call that comes when the client is gone.
    OfferService(face, this, kGetImageSourcesService, EmptyRequestDocument(), EmptyResponseDocument(),
                 CallHandler(weak_.GetWeak(), &DefaultImageClient::CbGetImageSources,
                             "error getting image sources; err: image client is gone"));
  }

  Status Dial() override {
    {
      // Waits for running listings and image calls, which hold this lock as readers. It is
      // released before the dialling, because DialImageService takes it again for each entry. In
      // between, GetImages can find the map empty or half filled and answers with an unknown
      // service. The recorded colour sources are kept.
      core::WriterLock held(services_lock_);
      services_.clear();
    }
    return DialImageServices();
  }

  Result<std::vector<bosdyn::api::ImageSource>> GetImageSources(const Context& ctx) override {
    // Each listing asks the directory first, so services that are new or were lost by a failed
    // Dial join the map here. If the directory or a dial fails, no service is asked at all.
    if (auto dialled = DialImageServices(); !dialled) {
      return Fail(std::move(dialled.error()));
    }
    // The local shared pointer keeps this redial client alive for the calls below, which get only
    // the raw pointer.
    const std::shared_ptr<RedialClient> redial = Redial();
    std::vector<std::pair<std::string, bosdyn::api::ListImageSourcesResponse>> answers;
    {
      // Answers are only collected under this lock and worked on after it is released. The map is
      // walked in name order, so "image" is asked before "spot-cam-image".
      core::ReaderLock held(services_lock_);
      for (const auto& [name, client] : services_) {
        auto answer = CallUnary(ctx, client->lock, client->stub, &ImageService::Stub::ListImageSources,
                                bosdyn::api::ListImageSourcesRequest(), redial.get());
        // One failing service must not hide the cameras of the others. If all of them fail, the
        // result is an empty list and not an error.
        if (!answer) {
          log_.error("error listing image sources with specified image service",
                     {{"err", answer.error()}, {"serviceName", name}});
          continue;
        }
        answers.emplace_back(name, std::move(*answer));
      }
    }
    std::vector<bosdyn::api::ImageSource> sources;
    for (auto& [service, answer] : answers) {
      if (log_suppressor_->Do(service)) {
        log_.trace("image sources returned for given image service", {{"serviceName", service}});
      }
      for (auto& source : *answer.mutable_image_sources()) {
        // A source has to pass both tests: a visual one without JPEG is dropped, and so is a JPEG
        // one of another image type.
        if (source.image_type() != bosdyn::api::ImageSource::IMAGE_TYPE_VISUAL ||
            std::find(source.image_formats().begin(), source.image_formats().end(),
                      bosdyn::api::Image::FORMAT_JPEG) == source.image_formats().end()) {
          continue;
        }
        // Renamed before the colour check, because IsColorSource looks sources up by full name.
        // Two services may each have a source "left", and only the full names tell them apart.
        source.set_name(FullName(service, source.name()));
        for (const int pixel_format : source.pixel_formats()) {
          // A source without RGB is still listed; it is just not recorded as a colour source.
          if (pixel_format != bosdyn::api::Image::PIXEL_FORMAT_RGB_U8) {
            continue;
          }
          {
            core::WriterLock held(color_sources_lock_);
            color_sources_.insert(source.name());
          }
          // The prefix keeps these keys apart from the plain service names given to the same
          // suppressor above.
          if (log_suppressor_->Do("colorSupport_" + source.name())) {
            log_.trace("color image source found", {{"source", source.name()}});
          }
        }
        // Moved last, since the steps above still read the name.
        sources.push_back(std::move(source));
      }
    }
    return sources;
  }

  Result<std::vector<bosdyn::api::ImageResponse>> GetImages(const Context& ctx,
                                                             const std::vector<std::string>& names) override {
    if (names.empty()) {
      return Fail(Error(ErrNoImageSourcesProvided));
    }
    // The sources of each service, services in the order they are first
    // named and sources in the order given.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (const std::string& name : names) {
      const std::size_t slash = name.find('/');
      std::string service = slash == std::string::npos ? std::string(spotapi::kImageServiceName) : name.substr(0, slash);
      std::string source = slash == std::string::npos ? name : name.substr(slash + 1);
      // "/back" splits into an empty service and "back", which is then asked of the robot's own
      // service just like plain "back".
      if (service.empty()) {
        service = spotapi::kImageServiceName;
      }
      // The names "frontleft_fisheye", "spot-cam-image/ptz", "back" become image:
      // frontleft_fisheye, back and spot-cam-image: ptz. The images therefore come back grouped by
      // service, not in the order of the names. A name given twice is asked for twice.
      auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == service; });
      if (group == groups.end()) {
        groups.emplace_back(std::move(service), std::vector<std::string>{});
        // Taken anew because emplace_back may move the vector's storage and leave the old iterator
        // dangling.
        group = std::prev(groups.end());
      }
      group->second.push_back(std::move(source));
    }

    // The pointers refer to the service names inside groups, which must not change from here on.
    std::vector<std::pair<const std::string*, bosdyn::api::GetImageRequest>> requests;
    for (const auto& [service, sources] : groups) {
      bosdyn::api::GetImageRequest request;
      for (const std::string& source : sources) {
        auto* image = request.add_image_requests();
        image->set_image_source_name(source);
        image->set_quality_percent(kImageQualityPercent);
        image->set_image_format(bosdyn::api::Image::FORMAT_JPEG);
        // For a source that no listing has recorded the pixel format stays unset. That holds for
        // all sources until the first listing, as dialling alone records no colours.
        if (IsColorSource(FullName(service, source))) {
          image->set_pixel_format(bosdyn::api::Image::PIXEL_FORMAT_RGB_U8);
        }
      }
      requests.emplace_back(&service, std::move(request));
    }

    const std::shared_ptr<RedialClient> redial = Redial();
    std::vector<bosdyn::api::ImageResponse> images;
    // Held until the return, so the raw client pointers collected below stay valid during the
    // calls and a Dial started meanwhile waits for them.
    core::ReaderLock held(services_lock_);
    // Every service is known before any is asked, so a call with a name the
    // robot does not serve sends nothing.
    std::vector<ImageServiceClient*> clients;
    for (const auto& [service, request] : requests) {
      const auto found = services_.find(*service);
      if (found == services_.end()) {
        return Fail("unknown image service: {}", *service);
      }
      clients.push_back(found->second.get());
    }
    // The services are asked one after the other. The first failure ends the call and drops the
    // images already received from earlier services.
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const std::string& service = *requests[i].first;
      ImageServiceClient& client = *clients[i];
      auto answer = CallUnary(ctx, client.lock, client.stub, &ImageService::Stub::GetImage,
                              std::move(requests[i].second), redial.get());
      if (!answer) {
        return Fail(std::move(answer.error()));
      }
      // Tested per service, so one empty answer fails the call even when another service has sent
      // images.
      if (answer->image_responses().empty()) {
        return Fail(Error(ErrNoImagesReturned));
      }
      for (auto& response : *answer->mutable_image_responses()) {
        // Without this test mutable_source would create a source in a response that came without
        // one.
        if (response.has_source()) {
          response.mutable_source()->set_name(FullName(service, response.source().name()));
        }
        images.push_back(std::move(response));
      }
    }
    return images;
  }

  Status VerifyCallbacks() const override { return VerifyDialled(); }

 private:
  bool IsColorSource(const std::string& full_name) {
    core::ReaderLock held(color_sources_lock_);
    return color_sources_.contains(full_name);
  }

  // Dials every image service of the directory that is not dialled yet, in
  // the directory's order; the first failure ends it.
  Status DialImageServices() {
    // Tested before the directory is asked, so a client without a dial function sends nothing.
    if (!HasDial()) {
      return Fail("nil dialFunc");
    }
    // Not the caller's context: a listing the caller gave up on still
    // completes the service map for the next call.
    auto [listing, cancel] = WithTimeout(Context::Background(), kImageDirectoryTimeout);
    auto entries = directory_->ListServiceEntries(listing);
    // Called before the result is looked at, so the context is released on the error path too.
    cancel();
    if (!entries) {
      return Fail(std::move(entries.error()), "error listing image service entries");
    }
    for (const bosdyn::api::ServiceEntry& entry : entries->service_entries()) {
      // An entry whose type is not set is logged and passed over; it does not fail the dial.
      if (entry.service_type_case() != bosdyn::api::ServiceEntry::kType) {
        log_.error("unable to convert service type into entry type for service", {{"service", entry.name()}});
        continue;
      }
      if (entry.type() != kImageServiceType) {
        continue;
      }
      // Services dialled before the failing one stay in the map and can be used.
      if (auto dialled = DialImageService(entry); !dialled) {
        return Fail(std::move(dialled.error()), "error dialing image service: {}", entry.name());
      }
    }
    return Ok();
  }

  Status DialImageService(const bosdyn::api::ServiceEntry& entry) {
    // Taken for one entry at a time, so image calls can run between two dials. Lookup and
    // insertion share the lock, so two listings running at once do not dial the same service
    // twice.
    core::WriterLock held(services_lock_);
    // A known name is left as it is, even if its entry now gives another authority; only Dial,
    // which clears the map first, picks that up.
    if (services_.contains(entry.name())) {
      return Ok();
    }
    log_.debug("dialing spot image service client...", {{"authority", entry.authority()}, {"service", entry.name()}});
    auto channel = Connection(entry.authority());
    // A failed connection leaves the map without this name, so the next listing tries it again.
    if (!channel) {
      log_.error("error creating connection to image server", {{"err", channel.error()}});
      return Fail(std::move(channel.error()));
    }
    auto client = std::make_shared<ImageServiceClient>();
    client->stub = ImageService::NewStub(*channel);
    services_[entry.name()] = std::move(client);
    log_.debug("successfully dialed spot image service client");
    return Ok();
  }

  // Runs the same listing as a direct caller, under the context of the service call. Each path
  // ends in exactly one Fail or Answer.
  void CbGetImageSources(const integration::ServiceCall& call) {
    auto sources = GetImageSources(call.Ctx());
    if (!sources) {
      call.Fail("error getting image sources; err: " + sources.error().what());
      return;
    }
    auto json = MarshalJSONArrayOf(*sources);
    if (!json) {
      call.Fail("failed to marshal response into JSON; err: " + json.error().what());
      return;
    }
    call.Answer(std::move(*json));
  }

  // Borrowed and used by every dial and listing, so it has to outlive the client.
  DirectoryClient* const directory_;
  const logging::Logger log_;
  const std::shared_ptr<types::Suppression> log_suppressor_;

  // The image services by directory name. Written while it is reset and
  // while one service is dialled; read for the whole of every call.
  core::SharedMutex services_lock_;
  std::map<std::string, std::shared_ptr<ImageServiceClient>> services_ TARVO_GUARDED_BY(services_lock_);

  // The full names of the sources seen offering RGB; it only grows.
  core::SharedMutex color_sources_lock_;
  std::set<std::string> color_sources_ TARVO_GUARDED_BY(color_sources_lock_);

  // Last: its handles are invalidated first (see the destructor).
  core::WeakFactory<DefaultImageClient> weak_{this};
};

}  // namespace

Result<std::unique_ptr<ImageClient>> NewImageClient(DirectoryClient* directory, DialFunc dial,
                                                    logging::Logger log) {
  // Tested here because the dial below dereferences the pointer.
  if (directory == nullptr) {
    return Fail("nil directoryClient");
  }
  auto client = std::make_unique<DefaultImageClient>(std::move(directory), std::move(dial), std::move(log));
  if (auto dialled = client->Dial(); !dialled) {
    return Fail(std::move(dialled.error()));
  }
  return std::unique_ptr<ImageClient>(std::move(client));
}

TopicSchema ImageSourceTopic(std::string_view source) {
  // The source "spot-cam-image/ptz" gets the topic "image_sources/spot-cam-image/ptz".
  return {std::string(kImageSourcesTopicPrefix) + std::string(source), schema_parts::Type("string")};
}

void PublishImages(const Context& ctx, ImageClient& images, const std::vector<std::string>& sources,
                   SpotSourcer& sourcer, types::Suppression& suppression, const logging::Logger& log) {
  // GetImages treats an empty list as an error, which would be logged in each pass while nobody
  // wants an image.
  if (sources.empty()) {
    return;
  }
  auto answers = images.GetImages(ctx, sources);
  if (!answers) {
    log.error("error getting images", {{"err", answers.error()}});
    return;
  }
  for (const auto& response : *answers) {
    // Already the full name, since GetImages renames the answers; the topic thus matches the one
    // ImageSourceTopic builds for a listed source.
    const std::string& name = response.source().name();
    if (response.status() == bosdyn::api::ImageResponse::STATUS_OK) {
      sourcer.SendTelemetryMessage(std::string(kImageSourcesTopicPrefix) + name,
                                   types::NewTelemetryMessage(types::NewValuePayload(types::Bytes(response.shot().image().data()))));
    } else if (suppression.DoWithTimeout(name, kImageStatusLogWindow)) {
      // The window is kept per source name, so one bad camera does not silence the report of
      // another.
      log.error("not ok status received for image source",
                {{"source", name}, {"status", bosdyn::api::ImageResponse::Status_Name(response.status())}});
    }
  }
}

std::unique_ptr<core::PeriodicTask> NewImagesPoll(const Context& ctx, ImageClient* images,
                                                  ImageSourcesFunc sources, SpotSourcer& sourcer,
                                                  std::chrono::nanoseconds period, logging::Logger log) {
  // The suppression is made once and shared by the passes; one made in each pass would forget its
  // windows. The client and the sourcer are only referred to, so both must outlive the task.
  auto pass = [images, sources = std::move(sources), &sourcer, log,
               suppression = std::shared_ptr(types::NewSuppression())](const Context& c) {
    // The source list is asked for in each pass, so a change of subscriptions takes effect with
    // the next one.
    PublishImages(c, *images, sources(), sourcer, *suppression, log);
  };
  return std::make_unique<core::PeriodicTask>(ctx, "pollImages",
                                              std::chrono::duration_cast<core::SteadyClock::duration>(period),
                                              std::move(pass),
                                              core::PeriodicTask::Options{.end = [log] { log.debug("exiting get image loop"); }});
}

Status AdvertiseImageSources(const Context& ctx, ImageClient& images, const ClaimTopicFunc& claim,
                             const AdvertiseTopicFunc& advertise, const logging::Logger& log) {
  // This listing does more than name topics: it dials services absent from the map and records the
  // RGB sources, both of which later GetImages calls rely on.
  auto sources = images.GetImageSources(ctx);
  if (!sources) {
    log.error("error getting image sources", {{"err", sources.error()}});
    return Fail(std::move(sources.error()));
  }
  for (const auto& source : *sources) {
    const TopicSchema declared = ImageSourceTopic(source.name());
    // Claiming marks the topic, so a source seen in an earlier pass is skipped here and advertised
    // only once.
    if (!claim(declared.name)) {
      continue;
    }
    log.trace("advertising spot image source", {{"topic", declared.name}});
    advertise(declared);
  }
  return Ok();
}

std::unique_ptr<core::PeriodicTask> NewImageSourcesPoll(const Context& ctx, ImageClient* images,
                                                        ClaimTopicFunc claim, AdvertiseTopicFunc advertise,
                                                        std::chrono::nanoseconds period, logging::Logger log) {
  auto pass = [images, claim = std::move(claim), advertise = std::move(advertise), log](const Context& c) {
    // A failed listing leaves two log entries, one from AdvertiseImageSources and this one. The
    // error stops here, so the task goes on.
    if (auto advertised = AdvertiseImageSources(c, *images, claim, advertise, log); !advertised) {
      log.error("error advertising spot image sources", {{"err", advertised.error()}});
    }
  };
  return std::make_unique<core::PeriodicTask>(ctx, "spot-image-sources",
                                              std::chrono::duration_cast<core::SteadyClock::duration>(period),
                                              std::move(pass));
}

}  // namespace tarvo::spot
