/*
 * Plays the file against the clock and publishes its fragments. Run opens the stream and spawns
 * Work, which repeats ReadOnePass until the context ends, a pass fails or looping is off. A pass
 * collects the initialisation segment and timescales from the boxes it meets, then pairs each
 * "moof" with the next box, waits until it is due and sends both. That state is local to the pass,
 * so each loop begins afresh. Subscribe and Unsubscribe only change the subscriber list, which the
 * pass consults per fragment.
 */
#include "internal/components/int/video-file/component.h"

#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/saturating.h"
#include "corelib/core/task.h"
#include "internal/components/int/video-file/boxes.h"
#include "internal/shared/message-types/mp4/mp4.h"
#include "internal/shared/schema/document.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::kinds::video_file {

namespace {

std::string Schema(const Context& ctx, const std::string& topic) {
  using namespace schema;
  // Both parts are binary, so the JSON form carries them as base64 strings.
  const auto part = JsonString().WithContentEncoding("base64").WithContentMediaType("video/mp4");
  return NewTelemetrySchema(ctx, topic, JsonObject().WithProperty("init", part).WithProperty("media", part))->Render();
}

}  // namespace

const settings::Spec<Settings>& SettingsSpec() {
  // Built once, on the first call, and shared by reference afterwards. The empty default for the
  // path is accepted here and refused by Run.
  static const settings::Spec<Settings> spec{
      settings::String("name", &Settings::name).Default("video-file").Describe("The instance name.")
          .OnMissing(settings::Policy::kSilent),
      settings::String("path", &Settings::path).Default("").Describe("The fragmented MP4 file to play.")
          .OnMissing(settings::Policy::kSilent),
      settings::String("topic", &Settings::topic).Default("video").Describe("The topic to publish on.")
          .OnMissing(settings::Policy::kSilent),
      settings::Bool("loop", &Settings::loop).Default(true).Describe("Start again at the end of the file.")
          .OnMissing(settings::Policy::kSilent),
  };
  return spec;
}

C::~C() = default;

Status C::Run(const Context& ctx) {
  if (settings_.path.empty()) {
    return Fail("path is required");
  }
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  std::ifstream file(settings_.path, std::ios::binary);
  if (!file) {
    // Unlike the missing path above, a file that can't be opened is reported as recoverable.
    return Fail(types::NewRecoverableError(Error(fmt::format("unable to open video file: {}", settings_.path))));
  }
  // The task holds a reference to `file`, so the group is declared after it and destroyed before
  // it; swapping the two would let the task outlive its stream.
  core::TaskGroup playback(ctx);
  playback.spawn([this, &file](const Context& task) { Work(task, file); });
  AddSourceDefinition(settings_.topic, Schema(ctx, settings_.topic));
  // Waits for the context, not for playback: when Work returns after an error or with looping off,
  // the component stays up with its topic defined.
  ctx.wait();
  playback.stop();
  return Ok();
}

void C::Work(const Context& ctx, std::istream& in) {
  while (!ctx.done()) {
    auto fragments = ReadOnePass(ctx, in);
    if (!fragments) {
      log_.error("video file read error; stopping playback", {{"error", fragments.error()}, {"path", settings_.path}});
      return;
    }
    // A cancelled pass also returns a count, so this test keeps a shutdown from being logged as
    // the end of the file.
    if (ctx.done()) {
      return;
    }
    if (!settings_.loop) {
      log_.info("reached end of file; loop disabled, stopping", {{"path", settings_.path}});
      return;
    }
    log_.debug("reached end of file; looping", {{"path", settings_.path}});
    // A file without fragments would otherwise be read again at once, for
    // ever.
    if (*fragments == 0 && !ctx.wait_for(kEmptyPassPause)) {
      return;
    }
  }
}

Result<int> C::ReadOnePass(const Context& ctx, std::istream& in) {
  // A stream in a failed state refuses to seek, so whatever an earlier pass left behind is cleared
  // before rewinding.
  in.clear();
  in.seekg(0, std::ios::end);
  const auto end = in.tellg();
  in.seekg(0, std::ios::beg);
  if (!in || end < 0) {
    return Fail(Error("failed to seek to start of file", Error("seek failed")));
  }
  // Measured once per pass: bytes appended during playback are first seen by the next pass.
  const auto file_size = static_cast<std::uint64_t>(end);
  log_.debug("starting pass", {{"path", settings_.path}});
  std::map<std::uint32_t, std::uint32_t> timescales;
  std::map<std::uint32_t, std::uint64_t> first_tfdt;
  std::optional<time::TimePoint> pass_start;
  std::string init;
  types::Metadata meta;
  int fragments = 0;
  const auto remaining = [&] {
    const auto at = in.tellg();
    // tellg gives -1 on a failed stream. Reporting 0 bytes left makes ReadNextBox return the end
    // of the file instead of wrapping to a huge count.
    return at < 0 ? 0 : file_size - static_cast<std::uint64_t>(at);
  };
  while (!ctx.done()) {
    auto box = ReadNextBox(in, remaining());
    // A box cut short at this level, a "moof" included, ends the pass normally and lets it loop.
    // Only a missing or cut box after a whole "moof" is a failure.
    if (!box && box.error().is(ErrEndOfFile)) {
      log_.debug("pass complete", {{"path", settings_.path}, {"fragments", fragments}});
      return fragments;
    }
    if (!box) {
      return Fail(box.error(), "failed to read box");
    }
    log_.trace("read box", {{"box", box->type}, {"bytes", box->data.size()}});
    if (box->type == "ftyp") {
      // Headers are appended in file order, and the result goes out with every fragment sent, so a
      // subscriber joining mid-file can still decode.
      init += box->data;
    } else if (box->type == "moov") {
      auto table = ParseMoovTrackTimescales(box->data);
      if (table.empty()) {
        log_.warn("no track timescales found in moov; fragments will use fallback", {{"fallback", kFallbackTimescale}});
      }
      for (const auto& [id, scale] : table) {
        timescales[id] = scale;
        log_.debug("parsed track timescale", {{"trackID", id}, {"timescale", scale}});
      }
      init += box->data;
      meta = {{"mimetype", std::string(mp4::kMimeType)}};
      if (mp4::ParseVideoTrackInfo(init)) {
        meta["codec"] = "H264";
      }
    } else if (box->type == "moof") {
      auto mdat = ReadNextBox(in, remaining());
      if (!mdat) {
        // The end-of-file kind is replaced by a plain error here, because a "moof" without its
        // data is a broken file and not a finished pass.
        return Fail(mdat.error().is(ErrEndOfFile) ? Error("unexpected end of file") : mdat.error(),
                    "failed to read mdat after moof");
      }
      if (mdat->type != "mdat") {
        log_.warn("expected mdat immediately after moof; skipping fragment", {{"got", mdat->type}});
        // Both boxes are already consumed, so the loop resumes with the one after them and the
        // fragment isn't counted.
        continue;
      }
      // 0 stands for an id that couldn't be read. It skips the second warning below, and such
      // fragments share one timing reference under key 0.
      std::uint32_t track = 0;
      if (auto id = MoofTrackID(box->data)) {
        track = *id;
      } else {
        log_.warn("could not parse tfhd track_id; using default timescale");
      }
      std::uint32_t timescale = kFallbackTimescale;
      if (auto it = timescales.find(track); it != timescales.end()) {
        timescale = it->second;
      } else if (track != 0) {
        log_.warn("unknown track_id in moof; using fallback timescale",
                  {{"trackID", track}, {"fallback", kFallbackTimescale}});
      }
      std::uint64_t tfdt = 0;
      if (auto t = MoofDecodeTime(box->data)) {
        tfdt = *t;
      } else {
        log_.warn("could not parse tfdt from moof; timing may be inaccurate");
      }
      // The clock starts at the first fragment rather than at the start of the pass, so time spent
      // reading headers doesn't make it late.
      if (!pass_start) {
        pass_start = time::Now();
      }
      // Each track is measured from its own first decode time, as a file may start far from 0 and
      // tracks may differ. With a first value of 900000 and a timescale of 90000, a tfdt of 909000
      // is due 100 ms after pass_start.
      if (!first_tfdt.contains(track)) {
        first_tfdt[track] = tfdt;
        log_.debug("first fragment for track; timing reference set",
                   {{"trackID", track}, {"tfdtAtStart", tfdt}, {"timescale", timescale}});
      }
      const auto offset = mp4::DecodeTimeOffset(tfdt, first_tfdt[track], timescale);
      // Due times hang on pass_start and not on the previous fragment, so delays don't add up. The
      // addition saturates because the offset comes from the file and could be too large for the
      // clock's range.
      const auto due = core::SaturatingAdd(*pass_start, std::chrono::duration_cast<time::TimePoint::duration>(offset));
      const auto wait = due - time::Now();
      log_.trace("fragment timing", {{"trackID", track}, {"tfdt", tfdt}, {"delta", offset.count()},
                                     {"sleepFor", std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count()}});
      // A fragment already late is sent at once, without a wait. A false result from wait_for
      // means the context ended, and this fragment is then neither counted nor sent.
      if (wait > std::chrono::nanoseconds::zero() && !ctx.wait_for(wait)) {
        return fragments;
      }
      // Counted before the subscriber test, so a pass nobody watched isn't mistaken for an empty
      // one, and the file keeps its pace meanwhile.
      ++fragments;
      if (!CheckForTopicSubscribers(settings_.topic)) {
        log_.trace("no subscribers; fragment skipped", {{"fragment", fragments}, {"topic", settings_.topic}});
        continue;
      }
      auto fragment = std::make_shared<mp4::Fragment>(init, box->data + mdat->data);
      const auto init_bytes = fragment->Init.size();
      const auto media_bytes = fragment->Media.size();
      SendTelemetryMessage(settings_.topic,
                           types::NewTelemetryMessage(types::NewValuePayload(types::PayloadValue(
                                                          std::shared_ptr<const types::PayloadObject>(fragment))),
                                                      meta));
      log_.trace("sent fragment", {{"fragment", fragments}, {"initBytes", init_bytes}, {"mediaBytes", media_bytes}});
    }
  }
  return fragments;
}

Status C::Subscribe(const std::string& source) {
  log_.debug("subscribe requested", {{"source", source}});
  // Only the part before '?' names the topic: "video?x=1" looks up "video". Without a '?', find
  // returns npos and substr keeps the whole string.
  const std::string topic = source.substr(0, source.find('?'));
  if (GetSourceDefinition(topic) == nullptr) {
    log_.error("can't subscribe; no such source", {{"topicName", topic}});
    return Fail("can't subscribe, no such source {}", topic);
  }
  // The full source, query included, is registered, so Unsubscribe must be given the same string.
  AddSubscriber(source);
  return Ok();
}

void C::Unsubscribe(const std::string& source) {
  log_.debug("unsubscribe requested", {{"source", source}});
  if (!CheckSubscriber(source)) {
    log_.warn("can't unsubscribe; not subscribed", {{"source", source}});
    return;
  }
  RemoveSubscriber(source);
}

}  // namespace tarvo::kinds::video_file
