/*
 * Takes the component through configure, start, stop and destruction. A start parses the
 * configured XML, or the embedded set through parseFallback when that fails, and builds from it
 * the dialect, then the node, then the mission queue. The three are published together as link_,
 * which control messages and uploads reach through currentLink. linkMu_ guards that hand-over, so
 * a stop can withdraw the link first, then end the tasks, and close the node last.
 */
#include "internal/components/int/mavlink/component.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/control.h"
#include "internal/shared/filehelpers/filehelpers.h"
#include "mavwire/commands/dialgen/libgen/libgen.h"
#include "mavwire/definitions/definitions.h"

namespace tarvo::kinds::mavlink {

C::C(std::string project, std::string callsign)
    : LifecycleComponent(kKind, types::v1::LifecycleOptions()
                                    .Logs("starting mavlink controller", "", "stopping mavlink controller...",
                                          "stopped mavlink controller")
                                    .StartedByKind()),
      face_(*this, nullptr, std::move(project), std::move(callsign)) {}

// Covers a component destroyed without OnStop; after a stop the worker, upload group and node are
// already null and skipped. Tasks end before the node they use is closed.
C::~C() {
  if (worker_) {
    worker_->stop();
  }
  std::unique_ptr<core::TaskGroup> uploads;
  {
    const core::MutexLock lock(linkMu_);
    // Moved out under the lock but stopped after it is released, so the wait for an upload never
    // holds linkMu_.
    uploads = std::move(uploads_);
  }
  if (incomingMissionMessage_) {
    incomingMissionMessage_->close();
  }
  if (uploads) {
    uploads->stop();
  }
  if (n_) {
    n_->Close();
  }
  if (!fallbackDir_.empty()) {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(fallbackDir_, ec);
  }
}

Status C::OnConfigure(const types::v1::ComponentConfig& config) {
  const Status read = ReadSettings(config.Settings.get(), Log, config_);
  // The name is applied even when ReadSettings failed; its status is still what the caller gets.
  if (!config_.name.empty()) {
    SetInstanceName(config_.name);
  }
  return read;
}

Result<libgen::Definitions> C::parseFallback(const Context& ctx, const Error& cause) {
  Log.warn("failed to parse MAVLink XML definitions; trying default path instead", {{"error", cause}});
  const std::string_view common = mavwire::CommonDefinitions();
  if (common.empty()) {
    return Fail(Error("failed to read embedded MAVLink XML definitions", Error("the embedded file is empty")));
  }
  // A directory of the component's own: the shared temporary directory is
  // anybody's, and a name planted there must not redirect the write.
  if (fallbackDir_.empty()) {
    const std::string temp = dependency::Get<types::Paths>(ctx)->Temp();
    std::error_code ec;
    std::filesystem::create_directories(temp, ec);
    std::string pattern = (std::filesystem::path(temp) / "tarvo-mavlink-XXXXXX").string();
    // mkdtemp fills in the X's in place and creates a new directory open to its owner only. A
    // failed create_directories above shows up here as the error.
    if (::mkdtemp(pattern.data()) == nullptr) {
      // Saved first, since formatting the message may change errno.
      const int err = errno;
      return Fail(Error("failed to write embedded MAVLink XML definitions",
                        Error(fmt::format("mkdtemp {}: {}", pattern, std::strerror(err)))));
    }
    // Set only on success, so a failed attempt is retried at the next fallback, while later ones
    // reuse the directory.
    fallbackDir_ = pattern;
  }
  const std::string file = (std::filesystem::path(fallbackDir_) / kFallbackFile).string();
  std::size_t offset = 0;
  filehelpers::AtomicWriteOptions options;
  options.mode = 0644;
  options.remove_temporary_on_failure = true;
  const Status written = filehelpers::WriteFileAtomically(
      file,
      [&](char* buf, std::size_t n) -> Result<std::size_t> {
        // Hands out the text piece by piece: 10000 bytes with a 4096-byte buffer give 4096, 4096,
        // 1808, then 0.
        const std::size_t k = std::min(n, common.size() - offset);
        std::memcpy(buf, common.data() + offset, k);
        offset += k;
        return k;
      },
      options);
  if (!written) {
    return Fail(Error("failed to write embedded MAVLink XML definitions", written.error()));
  }
  auto defs = libgen::XMLToFields(file, {fallbackDir_});
  if (!defs) {
    return Fail(Error("failed to parse MAVLink XML definitions", defs.error()));
  }
  // Changes the includes but not xmlPath, so a restart without a new configuration tries the
  // configured file again, now with this directory.
  config_.xmlIncludes = {fallbackDir_};
  return defs;
}

Status C::OnStart(const Context& ctx) {
  unknownMessages_.clear();
  auto defs = libgen::XMLToFields(config_.xmlPath, config_.xmlIncludes);
  if (!defs) {
    defs = parseFallback(ctx, defs.error());
    if (!defs) {
      return std::unexpected(std::move(defs.error()));
    }
  }
  auto d = mavwire::NewDialectRT(static_cast<std::uint64_t>(defs->version), std::move(defs->definitions));
  if (!d) {
    return Fail(Error("failed to create runtime MAVLink dialect", d.error()));
  }
  dRT_ = std::move(*d);
  // A copy, so config_ keeps its node settings for the next start.
  mavwire::node::NodeConf conf = config_.nConf;
  conf.D = dRT_;
  auto n = mavwire::node::NewNode(std::move(conf));
  if (!n) {
    return Fail(Error("failed to create MAVLink node", n.error()));
  }
  n_ = std::shared_ptr<mavwire::node::Node>(std::move(*n));
  // Made anew at each start because OnStop closes the old one.
  incomingMissionMessage_ = std::make_shared<MissionQueue>(0);
  // Before the event task reports the component running.
  {
    const core::MutexLock lock(linkMu_);
    link_ = std::make_shared<const Link>(Link{n_, dRT_, incomingMissionMessage_});
    uploads_ = std::make_unique<core::TaskGroup>(Context::Background(), "mavlink-upload");
    uploading_ = false;
  }
  worker_ = std::make_unique<core::TaskGroup>(Context::Background(), "mavlink-events");
  if (Status spawned = worker_->spawn("mavlink-events", [this](const Context& task) { doEvents(task); }); !spawned) {
    {
      // Undoes the publication before closing the node, so no new control message picks up a link
      // to it.
      const core::MutexLock lock(linkMu_);
      link_.reset();
      uploads_.reset();
    }
    n_->Close();
    n_.reset();
    return spawned;
  }
  face_.SetLogger(Log);
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  return Ok();
}

void C::OnStop() {
  // No control message takes the link from here on.
  std::unique_ptr<core::TaskGroup> uploads;
  {
    const core::MutexLock lock(linkMu_);
    link_.reset();
    uploads = std::move(uploads_);
  }
  // The stop handshake: the event task ends at its next wait.
  if (worker_) {
    worker_->stop();
    worker_.reset();
  }
  // An upload waiting for the vehicle ends at once; it still has the node
  // for its last acknowledgements.
  if (incomingMissionMessage_) {
    incomingMissionMessage_->close();
  }
  if (uploads) {
    uploads->stop();
  }
  if (n_) {
    n_->Close();
    n_.reset();
  }
  // Cleared only now that the event task, which uses the set, has ended.
  unknownMessages_.clear();
}

// Returns a counted reference: a caller that got it before a stop keeps the node object alive,
// though OnStop may close it meanwhile.
std::shared_ptr<const C::Link> C::currentLink() {
  const core::MutexLock lock(linkMu_);
  return link_;
}

Status C::Subscribe(const std::string& source) {
  return SubscribeDefinedSource(State() == types::v1::ComponentStarted, kKind, source, Log);
}

void C::Unsubscribe(const std::string& source) {
  UnsubscribeDefinedSource(State() == types::v1::ComponentStarted, source, Log);
}

}  // namespace tarvo::kinds::mavlink
