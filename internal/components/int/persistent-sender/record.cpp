#include "internal/components/int/persistent-sender/record.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "corelib/core/clock.h"
#include "corelib/duration/duration.h"
#include "corelib/url/url.h"

namespace tarvo::kinds::persistent_sender {

namespace {

constexpr std::string_view kKeyAlphabet = "0123456789abcdefghijklmnopqrstuv";
constexpr std::uint32_t kCounterMask = 0xFFFFFF;

// Three bytes that tell this machine from others: a hash of its machine ID,
// else of its host name.
std::array<std::uint8_t, 3> MachineBytes() {
  std::string id;
  if (std::ifstream in("/etc/machine-id"); in) {
    std::getline(in, id);
  }
  if (id.empty()) {
    char host[256] = {};
    if (::gethostname(host, sizeof(host) - 1) == 0) {
      id = host;
    }
  }
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : id) {
    hash = (hash ^ c) * 16777619u;
  }
  return {static_cast<std::uint8_t>(hash >> 16), static_cast<std::uint8_t>(hash >> 8),
          static_cast<std::uint8_t>(hash)};
}

// The text of an optional member that must be text when present.
bool ReadText(const nlohmann::json& entry, const char* key, std::string& out) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) {
    return true;
  }
  if (!it->is_string()) {
    return false;
  }
  out = it->get<std::string>();
  return true;
}

}  // namespace

Result<SourceAndDataIDs> parseSourceAndDataIDs(std::string_view endpoint) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (;;) {
    const auto slash = endpoint.find('/', from);
    pieces.push_back(endpoint.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) {
      break;
    }
    from = slash + 1;
  }
  if (pieces.size() < 3) {
    return Fail("source had incorrect number of segments, expected at least 3 but got: {}", pieces.size());
  }
  SourceAndDataIDs ids;
  ids.sourceId = std::string(pieces[1]);
  std::string_view rest = endpoint.substr(pieces[0].size() + 1 + pieces[1].size() + 1);
  ids.dataId = std::string(rest.substr(0, rest.find('?')));
  return ids;
}

Result<std::string> withStreamID(std::string_view topic, std::string_view streamId) {
  auto parsed = url::Parse(topic);
  if (!parsed) {
    return Fail(std::move(parsed.error()));
  }
  auto values = url::ParseQuery(parsed->RawQuery);
  values[kStreamKey] = {std::string(streamId)};
  const std::string_view base = topic.substr(0, topic.find_first_of("?#"));
  return std::string(base) + "?" + url::EncodeQuery(values);
}

Result<std::vector<streamDefinition>> ReadStreams(const nlohmann::json& configitems) {
  std::vector<streamDefinition> streams;
  for (const auto& [id, stream] : configitems.items()) {
    streamDefinition def;
    def.ID = id;
    if (!stream.is_object()) {
      return Fail("stream {}: the definition is not an object", id);
    }
    if (auto name = stream.find("name"); name != stream.end() && name->is_string()) {
      def.Name = name->get<std::string>();
    }
    const nlohmann::json* data = stream.contains("data") ? &stream["data"] : nullptr;
    if (data == nullptr || data->is_null()) {
      // A stream without topics: nothing to subscribe.
      streams.push_back(std::move(def));
      continue;
    }
    if (!data->is_array()) {
      return Fail("stream {}: data is not a list", id);
    }
    for (const auto& entry : *data) {
      if (!entry.is_object()) {
        return Fail("stream {}: a data entry is not an object", id);
      }
      std::string source_id;
      std::string data_id;
      std::string type;
      std::string entry_id;
      if (!ReadText(entry, "sourceId", source_id) || !ReadText(entry, "dataId", data_id) ||
          !ReadText(entry, "type", type) || !ReadText(entry, "id", entry_id)) {
        return Fail("stream {}: a data entry has a field of the wrong type", id);
      }
      std::uint64_t frequency = 0;
      if (auto f = entry.find("frequency"); f != entry.end() && !f->is_null()) {
        if (f->is_number_unsigned() || (f->is_number_integer() && f->get<std::int64_t>() >= 0)) {
          frequency = f->get<std::uint64_t>();
        } else if (f->is_number_float() && f->get<double>() >= 0 && f->get<double>() < 1.8e19 &&
                   std::trunc(f->get<double>()) == f->get<double>()) {
          // A whole number written as a float (500.0).
          frequency = static_cast<std::uint64_t>(f->get<double>());
        } else {
          return Fail("stream {}: frequency is not a whole number of milliseconds", id);
        }
      }
      def.Data.push_back({id, "/" + source_id + "/" + data_id, type, frequency});
    }
    streams.push_back(std::move(def));
  }
  return streams;
}

std::string StreamSource(const streamDataDefinition& data) {
  url::Values query;
  query[kStreamKey] = {data.streamID};
  if (data.frequency != 0) {
    query["int"] = {duration::Format(std::chrono::milliseconds(data.frequency))};
  }
  return data.source + "?" + url::EncodeQuery(query);
}

std::size_t EstimateRecordSize(std::string_view dataId, std::string_view payload, std::string_view streamId,
                               std::string_view sourceId, std::string_view callsign, std::string_view project,
                               const std::map<std::string, std::string>& meta) {
  std::size_t size = dataId.size() + payload.size() + streamId.size() + sourceId.size() + callsign.size() +
                     project.size() + 264;
  for (const auto& [key, value] : meta) {
    size += key.size() + value.size();
  }
  return size;
}

RecordKeys::RecordKeys() {
  const auto machine = MachineBytes();
  const auto pid = static_cast<std::uint32_t>(::getpid());
  machineAndProcess_ = {machine[0], machine[1], machine[2], static_cast<std::uint8_t>(pid >> 8),
                        static_cast<std::uint8_t>(pid)};
  std::random_device random;
  counter_ = random() & kCounterMask;
}

RecordKeys::RecordKeys(std::array<std::uint8_t, 5> machineAndProcess, std::uint32_t counter)
    : machineAndProcess_(machineAndProcess), counter_(counter & kCounterMask) {}

std::string RecordKeys::Encode(const std::array<std::uint8_t, 12>& id) {
  std::string out;
  out.reserve(20);
  // 96 bits, five at a time from the most significant: 19 whole groups, and
  // a 20th of the last bit followed by four zero bits.
  for (int bit = 0; bit < 100; bit += 5) {
    unsigned value = 0;
    for (int i = 0; i < 5; ++i) {
      const int b = bit + i;
      const unsigned set = b < 96 ? (id[b / 8] >> (7 - b % 8)) & 1u : 0u;
      value = (value << 1) | set;
    }
    out += kKeyAlphabet[value];
  }
  return out;
}

std::string RecordKeys::Make(std::uint32_t seconds, std::uint32_t counter) const {
  return Encode({static_cast<std::uint8_t>(seconds >> 24), static_cast<std::uint8_t>(seconds >> 16),
                 static_cast<std::uint8_t>(seconds >> 8), static_cast<std::uint8_t>(seconds), machineAndProcess_[0],
                 machineAndProcess_[1], machineAndProcess_[2], machineAndProcess_[3], machineAndProcess_[4],
                 static_cast<std::uint8_t>(counter >> 16), static_cast<std::uint8_t>(counter >> 8),
                 static_cast<std::uint8_t>(counter)});
}

std::string RecordKeys::Next() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(core::WallClock::now().time_since_epoch());
  const core::MutexLock lock(mu_);
  std::uint32_t seconds = static_cast<std::uint32_t>(now.count());
  std::uint32_t counter = counter_;
  if (made_) {
    counter = (counter_ + 1) & kCounterMask;
    // Never behind the last key: a clock stepped back keeps the last second,
    // and a counter that wrapped within that second moves to the next one.
    if (seconds <= lastSeconds_) {
      seconds = lastSeconds_;
      if (counter < counter_) {
        ++seconds;
      }
    }
  }
  made_ = true;
  counter_ = counter;
  lastSeconds_ = seconds;
  return Make(seconds, counter);
}

}  // namespace tarvo::kinds::persistent_sender
