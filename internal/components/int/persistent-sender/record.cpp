/*
 * Turns a JSON stream configuration into subscription sources, splits an endpoint into its source
 * and data IDs, and estimates record sizes. ReadStreams validates the configuration and builds
 * each topic's source; StreamSource later adds the query to it, relying on the frequency limit
 * ReadStreams has checked. withStreamID sets the same stream key on a topic that may already have
 * a query. The functions share no mutable state, so the only required order is ReadStreams before
 * StreamSource.
 */
#include "internal/components/int/persistent-sender/record.h"

#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "corelib/core/float_cast.h"
#include "corelib/duration/duration.h"
#include "corelib/url/url.h"

namespace tarvo::kinds::persistent_sender {

namespace {

// The text of an optional member that must be text when present.
bool ReadText(const nlohmann::json& entry, const char* key, std::string& out) {
  auto it = entry.find(key);
  // Null counts as absent: out keeps the caller's value, and the result is still true.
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
    // The text after the last slash is a piece too, even when empty, so "/a/" gives three pieces
    // and passes the check below with an empty data ID.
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
  // Three pieces guarantee two slashes, so this offset stays within the endpoint. For "/a/b/c?x"
  // it is 0 + 1 + 1 + 1 = 3, leaving "b/c?x", and the cut at "?" gives "b/c".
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
  // The path is copied from the topic as written, not from the parsed form. Cutting at "#" as well
  // drops any fragment.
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
    // Unlike the text fields of a data entry, a name of another type is ignored and leaves Name
    // empty.
    if (auto name = stream.find("name"); name != stream.end() && name->is_string()) {
      def.Name = name->get<std::string>();
    }
    // The contains test must come first, because operator[] on a const JSON object must not be
    // given a missing key.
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
      // One bad field fails the whole read, so callers never get a partial list.
      if (!ReadText(entry, "sourceId", source_id) || !ReadText(entry, "dataId", data_id) ||
          !ReadText(entry, "type", type) || !ReadText(entry, "id", entry_id)) {
        return Fail("stream {}: a data entry has a field of the wrong type", id);
      }
      std::uint64_t frequency = 0;
      if (auto f = entry.find("frequency"); f != entry.end() && !f->is_null()) {
        // A non-negative number may be held as a signed integer, so both forms are accepted. A
        // negative one matches neither branch and fails.
        if (f->is_number_unsigned() || (f->is_number_integer() && f->get<std::int64_t>() >= 0)) {
          // Comparing back as a double rejects a value the conversion changed, so 500.5 fails.
          frequency = f->get<std::uint64_t>();
        } else if (const auto whole = f->is_number_float() ? core::FloatToInt<std::uint64_t>(f->get<double>())
                                                             : std::nullopt;
                   whole && static_cast<double>(*whole) == f->get<double>()) {
          // A whole number written as a float (500.0).
          frequency = *whole;
        } else {
          return Fail("stream {}: frequency is not a whole number of milliseconds", id);
        }
        // Checked for integers and floats alike, so the milliseconds later built from it also fit
        // a nanosecond count.
        if (frequency > kLongestFrequency) {
          return Fail("stream {}: frequency is past the longest interval, {} ms", id, kLongestFrequency);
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
  // Zero means no interval, so the "int" key is left out entirely.
  if (data.frequency != 0) {
    query["int"] = {duration::Format(std::chrono::milliseconds(data.frequency))};
  }
  return data.source + "?" + url::EncodeQuery(query);
}

std::size_t EstimateRecordSize(std::string_view dataId, std::string_view payload, std::string_view streamId,
                               std::string_view sourceId, std::string_view callsign, std::string_view project,
                               const std::map<std::string, std::string>& meta) {
  // Sizes are bytes, not characters. Texts of 100 bytes with one meta entry "k" to "vv" give 100 +
  // 264 + 3 = 367.
  std::size_t size = dataId.size() + payload.size() + streamId.size() + sourceId.size() + callsign.size() +
                     project.size() + 264;
  for (const auto& [key, value] : meta) {
    size += key.size() + value.size();
  }
  return size;
}

}  // namespace tarvo::kinds::persistent_sender
