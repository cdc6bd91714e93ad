/*
 * Polls a radio through the interfaces it is given and keeps the latest good values in one cache
 * behind a reader-writer lock. A poll reads the link status first and stops if that fails;
 * otherwise the refresh steps run in turn, and a failing step leaves its old value without
 * stopping the others. Radio calls and parsing happen with the lock released, and results are
 * swapped in under a short write lock, so a snapshot does not wait for the radio. Online and Wi-Fi
 * freshness are worked out from the age of the last success when the snapshot is taken.
 */
#include "internal/doodlelabs/reader/reader.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/core.h>
#include <re2/re2.h>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/float_cast.h"
#include "corelib/strings/strings.h"

namespace tarvo::doodlelabs {

namespace {

constexpr logging::Level kWarnLevel = 3;
constexpr logging::Level kTraceLevel = 6;

// The groups are originator, seconds since last seen, quality, next hop and an optional interface.
// A line with "0.420s (255)" and "[wlan0]" gives "0.420", "255" and "wlan0"; without brackets the
// interface is empty. The pattern is compiled once, on first use.
const re2::RE2& OriginatorLine() {
  static const re2::RE2 re(
      R"(^\s*\*?\s*([0-9a-fA-F:]{17})\s+([0-9.]+)s\s+\(\s*(\d+)\)\s+([0-9a-fA-F:]{17})\b(?:\s*\[\s*([^\]\s]*)\s*\])?)");
  return re;
}

const re2::RE2& MainInterface() {
  static const re2::RE2 re(R"(MainIF/MAC:\s*(\S+)/[0-9a-fA-F:]{17})");
  return re;
}

const re2::RE2& RouteDevice() {
  static const re2::RE2 re(R"(\bdev\s+(\S+))");
  return re;
}

// Accepts lower case alone, so the caller has to lower the text first.
const re2::RE2& MACAddress() {
  static const re2::RE2 re(R"(^([0-9a-f]{2}:){5}[0-9a-f]{2}$)");
  return re;
}

// The views point into the text and are valid just as long as it lives. A final newline adds no
// empty line, but inner ones count: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) {
      break;
    }
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    // The cast is needed because isspace is undefined for negative char values, which bytes above
    // 127 can be.
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])) != 0) {
      ++i;
    }
    const std::size_t start = i;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])) == 0) {
      ++i;
    }
    if (i > start) {
      out.push_back(line.substr(start, i - start));
    }
  }
  return out;
}

std::string_view Trimmed(const std::string& s) { return strings::Trim(s); }

}  // namespace

// The list is captured first so that a failure of batctl becomes the script's exit code; in a
// pipeline it would be hidden. The closing exit 0 is needed because the loop ends with a non-zero
// status when the last interface has no address.
const char* const hardInterfacesScript = R"(ifs=$(batctl if) || exit $?
printf '%s\n' "$ifs" | while read -r name rest; do
  name=${name%:}
  [ -n "$name" ] || continue
  addr=$(cat "/sys/class/net/$name/address" 2>/dev/null)
  [ -n "$addr" ] && printf '%s %s\n' "$name" "$addr"
done
exit 0
)";

// Lines that do not fit the pattern, such as headings, are skipped, as are those with unusable
// numbers, so one bad line does not cost the rest.
neighborMap parseOriginatorDirectLinks(std::string_view output, const logging::Logger& log) {
  neighborMap out;
  for (const auto line : Lines(output)) {
    std::string orig;
    std::string seen;
    std::string tq;
    std::string hop;
    std::string outIF;
    if (!re2::RE2::PartialMatch(line, OriginatorLine(), &orig, &seen, &tq, &hop, &outIF)) {
      continue;
    }
    // Lower case makes the two addresses comparable and gives a node one key however its address
    // is written.
    orig = strings::ToLower(orig);
    if (orig != strings::ToLower(hop)) {
      continue;  // reached through another node
    }
    char* end = nullptr;
    // strtoll reports overflow through errno but does not clear it on success, so an old ERANGE
    // would drop a good line. The pattern limits the text to digits, not their number.
    errno = 0;
    const long long quality = std::strtoll(tq.c_str(), &end, 10);
    if (end != tq.c_str() + tq.size() || errno == ERANGE) {
      continue;
    }
    errno = 0;
    const double seconds = std::strtod(seen.c_str(), &end);
    // The pattern also lets "1.2.3" through; strtod stops at the second dot, so the end check
    // rejects it.
    if (end != seen.c_str() + seen.size() || errno == ERANGE) {
      continue;
    }
    // Rounded, not cut: "0.420" becomes 420 even if the product falls slightly below it. A value
    // that does not convert drops the line.
    const auto msecs = core::FloatToInt<std::int64_t>(std::round(seconds * 1000));
    if (!msecs) {
      continue;
    }
    const directNeighbor neighbor{.DirectTQ = quality,
                                  .LastSeenMsecs = *msecs,
                                  .OutgoingIF = outIF};
    const auto [it, inserted] = out.emplace(orig, neighbor);
    if (inserted) {
      continue;
    }
    // Heard directly over two interfaces: the better link wins, the earlier
    // line on a tie.
    const directNeighbor kept = neighbor.DirectTQ > it->second.DirectTQ ? neighbor : it->second;
    // Both picks are copies made before the entry is overwritten. With 200 stored and 230 read,
    // kept is the new link, and dropped must still hold the 200 for the log.
    const directNeighbor dropped = neighbor.DirectTQ > it->second.DirectTQ ? it->second : neighbor;
    it->second = kept;
    log.debug("neighbour direct-reachable over two interfaces", {{"neighbor", orig},
                                                                 {"kept_if", kept.OutgoingIF},
                                                                 {"kept_tq", kept.DirectTQ},
                                                                 {"discarded_if", dropped.OutgoingIF},
                                                                 {"discarded_tq", dropped.DirectTQ}});
  }
  return out;
}

std::string parseMainInterface(std::string_view output) {
  std::string name;
  if (re2::RE2::PartialMatch(output, MainInterface(), &name)) {
    return name;
  }
  return {};
}

// A line must be exactly a name and an address. If a name comes twice, the later address replaces
// the earlier one.
hardIfMap parseHardInterfaceMACs(std::string_view output) {
  hardIfMap out;
  for (const auto line : Lines(output)) {
    const auto words = Words(line);
    if (words.size() != 2) {
      continue;
    }
    const std::string mac = strings::ToLower(words[1]);
    // The all-zero address has a valid form but identifies no interface, so it is refused
    // separately.
    if (!re2::RE2::FullMatch(mac, MACAddress()) || mac == "00:00:00:00:00:00") {
      continue;
    }
    out[std::string(words[0])] = mac;
  }
  return out;
}

Result<std::vector<std::string>> parseSubmodels(const fileExecResult& result) {
  if (result.code != 0) {
    // The error text comes from stderr, or from stdout when stderr is blank, so that the message
    // still says something.
    const std::string_view err = Trimmed(result.stderr_);
    return Fail("read submodels: exit code {}: {}", result.code, err.empty() ? Trimmed(result.stdout_) : err);
  }
  std::vector<std::string> out;
  for (const auto raw : Lines(result.stdout_)) {
    const std::string_view line = strings::Trim(raw);
    // A prefix test, so numbered keys count too: sub_model1="RM-915v4-2KM-XW" gives
    // RM-915v4-2KM-XW. File order and repeats are kept.
    if (!line.starts_with("sub_model")) {
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    const std::string_view value = strings::Trim(line.substr(eq + 1), "\"' ");
    if (!value.empty()) {
      out.emplace_back(value);
    }
  }
  if (out.empty()) {
    return Fail("no submodels found in FES config");
  }
  return out;
}

double scaleVoltage(double raw, double divisor) {
  if (divisor == 0) {
    return raw;
  }
  // With a divisor of 20.2, a raw 250 is 12.376..., times 100 rounds to 1238, and the result is
  // 12.38.
  return std::round(raw / divisor * 100) / 100;
}

// The model is held by reference and the seams as plain pointers, so they must outlive the reader.
// Values count as fresh for three intervals: polling every 5 s, the radio stays online until 15 s
// after its last good answer.
deviceReader::deviceReader(deviceReaderSeams seams, const models::DeviceModel& model,
                           std::chrono::steady_clock::duration interval, logging::Logger log, std::string wifiDevice,
                           std::string wifiPathTarget)
    : seams_(seams),
      model_(model),
      interval_(interval),
      staleThreshold_(3 * interval),
      log_(std::move(log)),
      suppress_(types::NewSuppression()),
      wifiDevice_(std::move(wifiDevice)),
      wifiPathTarget_(std::move(wifiPathTarget)) {}

std::unique_ptr<core::PeriodicTask> deviceReader::start(const Context& ctx) {
  // The task captures this, so the reader must outlive the returned task.
  return std::make_unique<core::PeriodicTask>(ctx, "radio-poll", interval_, [this](const Context& c) { poll(c); });
}

// One read lock covers the whole copy, so its fields belong together. The maps and bands are
// shared by pointer, which keeps the copy cheap.
deviceState deviceReader::state() const {
  core::ReaderLock lock(stateLock_);
  const auto now = core::SteadyClock::now();
  deviceState s;
  s.link = cachedLS_;
  s.board = cachedBS_;
  // hasValue_ is needed because the default time point could look recent on a clock that started
  // shortly before. wasOnline_ plays no part, so one failed poll does not turn the radio offline.
  s.online = hasValue_ && now - lastSuccess_ <= staleThreshold_;
  s.mac = mac_;
  s.bands = bands_;
  s.neighbors = neighbors_;
  s.hardIfs = hardIfs_;
  s.mainIF = mainIF_;
  s.wifiLink = cachedWifi_;
  s.wifiFresh = hasWifi_ && now - wifiLastSuccess_ <= staleThreshold_;
  return s;
}

void deviceReader::failed(const std::string& key, std::string_view message, const Error& error) {
  suppress_->DoLogAtLevel(log_, key, kWarnLevel, kTraceLevel).Msg(message, {{"error", error}});
}

// Called after a success, so it has to stay silent unless Done reports the key as open. The key
// must be the same one that was given to failed.
void deviceReader::recovered(const std::string& key, std::string_view message) {
  if (!suppress_->Done(key)) {
    suppress_->Reset(key);
    log_.warn(message);
  }
}

void deviceReader::poll(const Context& ctx) {
  // The link status decides whether the radio answers, so without its reader the other steps do
  // not run either.
  if (seams_.statusReader == nullptr) {
    return;
  }
  log_.trace("polling radio");
  auto link = seams_.statusReader->readLinkStatus(ctx);
  if (!link) {
    failed("poll-failed", "radio poll failed", link.error());
    core::WriterLock lock(stateLock_);
    // Cached values and the last success time stay; this just makes the next good poll count as a
    // return.
    wasOnline_ = false;
    return;
  }
  recovered("poll-failed", "radio poll recovered");
  log_.trace("radio poll succeeded");
  {
    core::WriterLock lock(stateLock_);
    // Read before it is overwritten below. It starts false, so the first good poll takes the same
    // path as a return.
    const bool previous = wasOnline_;
    cachedLS_ = std::move(*link);
    hasValue_ = true;
    lastSuccess_ = core::SteadyClock::now();
    wasOnline_ = true;
    if (!previous) {
      // Back online: the radio may have changed; read these again.
      mac_.clear();
      bands_.reset();
      // Zero makes refreshHardInterfaces read again later in this same poll instead of waiting for
      // its turn. Snapshots taken earlier keep their own reference to the old bands.
      hardIfPolls_ = 0;
    }
  }
  // Runs after the block above, because the cleared MAC and bands are what makes this step read
  // them again.
  refreshDeviceInfo(ctx);
  refreshBoardStatus(ctx);
  refreshNeighbors(ctx);
  refreshHardInterfaces(ctx);
  refreshWifiLink(ctx);
}

// Reads just what is still unset, so after one success these values cost no more radio calls until
// the radio returns from an outage. A failed MAC read does not hold back the bands.
void deviceReader::refreshDeviceInfo(const Context& ctx) {
  bool needMAC = false;
  bool needBands = false;
  {
    core::ReaderLock lock(stateLock_);
    needMAC = mac_.empty() && seams_.infoReader != nullptr;
    needBands = bands_ == nullptr && seams_.executor != nullptr;
  }
  if (needMAC) {
    auto mac = seams_.infoReader->readDeviceMAC(ctx);
    if (!mac) {
      log_.debug("failed to read radio MAC (will retry)", {{"error", mac.error()}});
    } else {
      log_.info("read radio MAC", {{"mac", *mac}});
      core::WriterLock lock(stateLock_);
      mac_ = std::move(*mac);
    }
  }
  if (!needBands) {
    return;
  }
  auto submodels = readSubmodels(ctx);
  if (!submodels) {
    log_.debug("failed to read radio submodels (will retry)", {{"error", submodels.error()}});
    return;
  }
  auto bands = model_.BuildBandDefinitions(*submodels);
  // The bands stay null, so the submodels are read and tried again at the next poll.
  if (!bands) {
    log_.warn("failed to build band definitions; bands remain unset",
              {{"error", bands.error()}, {"submodels", logging::RawJson{canonical_json::LenientDump(nlohmann::json(*submodels))}}});
    return;
  }
  nlohmann::json names = nlohmann::json::array();
  for (const auto& b : *bands) {
    names.push_back(b.Submodel);
  }
  log_.info("discovered radio bands", {{"submodels", logging::RawJson{canonical_json::LenientDump(names)}}});
  core::WriterLock lock(stateLock_);
  bands_ = std::make_shared<const std::vector<models::BandDefinition>>(std::move(*bands));
}

Result<std::vector<std::string>> deviceReader::readSubmodels(const Context& ctx) {
  // A shell is needed for the $(...) substitution that forms the file name. A non-zero exit is not
  // an error of the call itself; parseSubmodels turns it into one.
  auto result = seams_.executor->fileExec(ctx, "/bin/sh",
                                          {"-c", "cat /usr/share/.doodlelabs/fes/$(fes_model.sh get parent)"});
  if (!result) {
    return Fail(std::move(result.error()), "read submodels");
  }
  return parseSubmodels(*result);
}

void deviceReader::refreshBoardStatus(const Context& ctx) {
  if (seams_.boardReader == nullptr) {
    return;
  }
  auto board = seams_.boardReader->readBoardStatus(ctx);
  if (!board) {
    failed("board-status-failed", "board status read failed", board.error());
    return;
  }
  recovered("board-status-failed", "board status read recovered");
  core::WriterLock lock(stateLock_);
  // The voltage is scaled before it is cached, so snapshots do not carry the raw reading.
  cachedBS_ = boardStatus{.Temperature = board->Temperature,
                          .InputVoltage = scaleVoltage(board->InputVoltage, model_.VINDivisor)};
}

void deviceReader::refreshNeighbors(const Context& ctx) {
  if (seams_.executor == nullptr) {
    return;
  }
  // With -n batctl prints addresses instead of host names, which the pattern for originator lines
  // depends on.
  auto result = seams_.executor->fileExec(ctx, "batctl", {"o", "-n"});
  if (!result) {
    failed("neighbors-failed", "neighbors read failed", result.error());
    return;
  }
  // A command that ran counts as recovered even if it exits non-zero; that case is logged at debug
  // and keeps the old neighbours.
  recovered("neighbors-failed", "neighbors read recovered");
  if (result->code != 0) {
    log_.debug("batctl o non-zero exit", {{"code", result->code}, {"stderr", std::string(Trimmed(result->stderr_))}});
    return;
  }
  auto neighbors = std::make_shared<const neighborMap>(parseOriginatorDirectLinks(result->stdout_, log_));
  const std::string mainIF = parseMainInterface(result->stdout_);
  core::WriterLock lock(stateLock_);
  // An empty map is stored too, because having no direct neighbours is a valid answer. The main
  // interface below keeps its former name when the output does not give one.
  neighbors_ = std::move(neighbors);
  if (!mainIF.empty()) {
    mainIF_ = mainIF;
  }
}

void deviceReader::refreshHardInterfaces(const Context& ctx) {
  if (seams_.executor == nullptr) {
    return;
  }
  {
    // A write lock, since the counter changes. Count 0 reads and 1 to 11 return early, then it
    // wraps to 0. It advances before the command runs, so a failed read waits for the next turn,
    // or for the radio's return.
    core::WriterLock lock(stateLock_);
    const int taken = hardIfPolls_;
    hardIfPolls_ = (hardIfPolls_ + 1) % kHardInterfaceEvery;
    if (taken != 0) {
      return;
    }
  }
  auto result = seams_.executor->fileExec(ctx, "/bin/sh", {"-c", hardInterfacesScript});
  if (!result) {
    failed("hard-interfaces-failed", "hard interfaces read failed", result.error());
    return;
  }
  recovered("hard-interfaces-failed", "hard interfaces read recovered");
  if (result->code != 0) {
    log_.debug("batctl if non-zero exit", {{"code", result->code}, {"stderr", std::string(Trimmed(result->stderr_))}});
    return;
  }
  auto parsed = parseHardInterfaceMACs(result->stdout_);
  // Unlike an empty neighbour list, this is taken as a useless answer, so the cached interfaces
  // are kept.
  if (parsed.empty()) {
    log_.debug("batctl if listed no usable hard interfaces; keeping cached set");
    return;
  }
  auto fresh = std::make_shared<const hardIfMap>(std::move(parsed));
  core::WriterLock lock(stateLock_);
  hardIfs_ = std::move(fresh);
}

void deviceReader::refreshWifiLink(const Context& ctx) {
  if (seams_.wifiReader == nullptr || wifiDevice_.empty()) {
    return;
  }
  auto link = seams_.wifiReader->readWifiLink(ctx, wifiDevice_);
  if (!link) {
    failed("wifi-link-failed", "wifi link read failed", link.error());
    return;
  }
  recovered("wifi-link-failed", "wifi link read recovered");
  // The route is an extra: when the lookup fails or names no device, the link is still cached.
  // Output with "dev wlan0" sets active_path to wlan0.
  if (seams_.executor != nullptr && !wifiPathTarget_.empty()) {
    auto route = seams_.executor->fileExec(ctx, "/sbin/ip", {"route", "get", wifiPathTarget_});
    if (!route) {
      log_.debug("route lookup failed; active_path will be null", {{"error", route.error()}});
    } else {
      std::string dev;
      if (re2::RE2::PartialMatch(route->stdout_, RouteDevice(), &dev)) {
        link->active_path = dev;
      }
    }
  }
  core::WriterLock lock(stateLock_);
  cachedWifi_ = std::move(*link);
  hasWifi_ = true;
  // Kept apart from lastSuccess_, so failing Wi-Fi reads make the link stale after three intervals
  // while the radio itself stays online.
  wifiLastSuccess_ = core::SteadyClock::now();
}

}  // namespace tarvo::doodlelabs
