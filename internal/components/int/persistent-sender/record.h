// What the persistent sender makes of routed telemetry and of its stream
// configuration: the data and source IDs of an endpoint, the sources of the
// subscriptions it makes and the size estimate of a stored record.
//
// Everything here is plain text work, without the store or the wire.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/error.h"

namespace tarvo::kinds::persistent_sender {

inline constexpr const char* kKind = "persistent-sender";
// The query key that carries a subscription's storage stream.
inline constexpr const char* kStreamKey = "lantern.id";
// The stream of the always-on diagnostics subscriptions.
inline constexpr const char* kAlwaysOnStream = "always-on";
// The always-on diagnostics topics, in the order they are subscribed.
inline constexpr std::array<const char*, 2> kAlwaysOnTopics = {
    "/diagnostics/robot/status?diff.hb=10s",
    "/diagnostics/robot/status/contributors?diff.hb=120s",
};
// The largest record (by its estimate) that is stored, and the largest
// message of a storage-pipeline call.
inline constexpr std::size_t kMaxRecordBytes = 1048576;

struct SourceAndDataIDs {
  std::string sourceId;  // the producing component
  std::string dataId;    // the topic path within it, without the query
};

// "/a/b/c?x" gives the source ID "a" and the data ID "b/c". Fails with
// "source had incorrect number of segments, expected at least 3 but got: N"
// when the endpoint has fewer than three "/"-separated pieces.
Result<SourceAndDataIDs> parseSourceAndDataIDs(std::string_view endpoint);

// The topic with its query parameter "lantern.id" set to streamId (replacing
// any value) and the query written with its keys in sorted order. Fails when
// the topic is no URI reference.
Result<std::string> withStreamID(std::string_view topic, std::string_view streamId);

// One topic of a storage stream, as read from the group "streams".
struct streamDataDefinition {
  std::string streamID;
  std::string source;  // "/" + sourceId + "/" + dataId
  std::string dataType;
  std::uint64_t frequency = 0;  // milliseconds; 0 for none
};

struct streamDefinition {
  std::string ID;
  std::string Name;
  std::vector<streamDataDefinition> Data;
};

// The longest "frequency" (an interval in milliseconds) a subscription
// holds: the most milliseconds that a count of nanoseconds does.
inline constexpr std::uint64_t kLongestFrequency = std::chrono::nanoseconds::max().count() / 1000000;

// Reads the streams of the group's "configitems" object (stream ID to
// {"name", "data": [{"sourceId", "dataId", "type", "frequency", "id"}]}).
// Fails, naming the stream, when a stream's data list does not decode: not
// a list, an entry that is not an object, a text field that is no text, or a
// frequency that is not a whole number from 0 up to kLongestFrequency.
Result<std::vector<streamDefinition>> ReadStreams(const nlohmann::json& configitems);

// The subscription source of a stream topic: its source, "?" and the query
// of "lantern.id" and, for a frequency, "int" as a duration text (keys in
// sorted order, values escaped). The frequency is one ReadStreams took (at
// most kLongestFrequency).
std::string StreamSource(const streamDataDefinition& data);

// The estimated stored size of a record: the lengths of its texts plus 264,
// plus every meta entry's key and value.
std::size_t EstimateRecordSize(std::string_view dataId, std::string_view payload, std::string_view streamId,
                               std::string_view sourceId, std::string_view callsign, std::string_view project,
                               const std::map<std::string, std::string>& meta);

}  // namespace tarvo::kinds::persistent_sender
