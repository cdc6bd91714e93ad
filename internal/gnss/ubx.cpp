/*
 * Turns one UBX message into a JSON record of header, data and footer, and checks message
 * checksums. Decoding runs on a single cursor: the header gives class and id, the table
 * kUbxDecoders picks a reader for that pair, and the reader takes the payload from the same cursor
 * before the footer is read. A pair that is not in the table keeps its payload as base64. The
 * checksum test is a separate call, which decoding neither makes nor depends on.
 */
#include "internal/gnss/ubx.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib/strings/float_text.h"
#include "corelib/strings/strings.h"
#include "internal/gnss/cursor.h"

namespace tarvo::gnss {

namespace {

using nlohmann::json;

// Two sync bytes, class, id and a two-byte length come before the payload.
constexpr std::size_t kPayloadOffset = 6;

// JSON strings have to be valid UTF-8, which arbitrary payload bytes are not, hence base64.
std::string PayloadBase64(std::span<const std::uint8_t> bytes) {
  return strings::Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A wire value converted to floating point and multiplied by the scale, at
// single precision.
double Scaled(double wire, double scale) { return strings::ShortestFloatAsDouble(static_cast<float>(wire * scale)); }

// Each read advances the cursor, so the order of the statements is the wire layout: 4 + 1 + 1 + 1
// + 1 + 4 + 4 = 16 bytes.
json NavStatus(Cursor& c) {
  json r;
  r["itow"] = c.U32();
  r["gpsfix"] = c.U8();
  r["flags"] = c.U8();
  r["fixstat"] = c.U8();
  r["flags2"] = c.U8();
  r["timetofirstfix"] = c.U32();
  r["millisecondssincestartup"] = c.U32();
  return r;
}

json NavDop(Cursor& c) {
  json r;
  r["itow"] = c.U32();
  // The keys stand in wire order; moving one would give its value to another. A wire value of 150
  // becomes 1.5.
  for (const char* key : {"gdop", "pdop", "tdop", "vdop", "hdop", "ndop", "edop"}) {
    r[key] = Scaled(c.U16(), 0.01);
  }
  return r;
}

json NavVelNED(Cursor& c) {
  json r;
  r["itow"] = c.U32();
  r["veln"] = Scaled(c.I32(), 1);
  r["vele"] = Scaled(c.I32(), 1);
  r["veld"] = Scaled(c.I32(), 1);
  r["speed"] = Scaled(c.U32(), 1);
  r["groundspeed"] = Scaled(c.U32(), 1);
  r["heading"] = Scaled(c.I32(), 1e-5);
  r["speedaccuracy"] = Scaled(c.U32(), 1);
  r["headingaccuracy"] = Scaled(c.U32(), 1e-5);
  return r;
}

json NavHPPosLLH(Cursor& c) {
  json r;
  r["version"] = c.U8();
  c.Skip(2);
  r["flags"] = c.U8();
  r["itow"] = c.U32();
  const double lon = c.I32();
  const double lat = c.I32();
  const double height = c.I32();
  const double hmsl = c.I32();
  const double lon_hp = c.I8();
  const double lat_hp = c.I8();
  const double height_hp = c.I8();
  const double hmsl_hp = c.I8();
  const double h_acc = c.U32();
  const double v_acc = c.U32();
  // The high-precision part counts hundredths of the main unit of 1e-7 degrees: 225000000 with 50
  // gives 22.50000005. The result stays a double, since a float near 22.5 moves in steps of about
  // 2e-6 degrees, some 0.2 m.
  r["longitude"] = (lon + 0.01 * lon_hp) * 1e-7;
  r["latitude"] = (lat + 0.01 * lat_hp) * 1e-7;
  r["height"] = (height + 0.1 * height_hp) * 0.001;
  r["heightabovemeansealevel"] = (hmsl + 0.1 * hmsl_hp) * 0.001;
  r["horizontalaccuracy"] = strings::ShortestFloatAsDouble(static_cast<float>(h_acc * 0.1 * 0.001));
  r["verticalaccuracy"] = strings::ShortestFloatAsDouble(static_cast<float>(v_acc * 0.1 * 0.001));
  return r;
}

json NavTimeUTC(Cursor& c) {
  json r;
  r["itow"] = c.U32();
  r["timeaccuracy"] = c.U32();
  r["nanoseconds"] = c.I32();
  r["year"] = c.U16();
  for (const char* key : {"month", "day", "hour", "minute", "second", "validityflags"}) {
    r[key] = c.U8();
  }
  return r;
}

json NavSat(Cursor& c) {
  json r;
  r["itow"] = c.U32();
  r["version"] = c.U8();
  const std::size_t n = c.U8();
  c.Skip(2);
  // Starts as an array so that a count of 0 gives [] and not null. The loop also stops once the
  // cursor fails, so a count larger than the data does not run on.
  json sats = json::array();
  for (std::size_t i = 0; i < n && c.ok(); ++i) {
    json e;
    e["gnssid"] = c.U8();
    e["svid"] = c.U8();
    e["carriertonoiseratio"] = c.U8();
    e["elevation"] = c.I8();
    e["azimuth"] = c.I16();
    e["pseudorangeresidual"] = Scaled(c.I16(), 0.1);
    e["flags"] = c.U32();
    sats.push_back(std::move(e));
  }
  r["satellites"] = std::move(sats);
  return r;
}

json NavEOE(Cursor& c) {
  json r;
  r["itow"] = c.U32();
  return r;
}

json RxmRTCM(Cursor& c) {
  json r;
  r["version"] = c.U8();
  r["flags"] = c.U8();
  r["subtype"] = c.U16();
  r["referencestationid"] = c.U16();
  r["messagetype"] = c.U16();
  return r;
}

json Ack(Cursor& c) {
  json r;
  r["classid"] = c.U8();
  r["messageid"] = c.U8();
  return r;
}

json MonSpan(Cursor& c) {
  json r;
  r["version"] = c.U8();
  const std::size_t n = c.U8();
  c.Skip(2);
  json blocks = json::array();
  for (std::size_t i = 0; i < n && c.ok(); ++i) {
    json e;
    e["spectrum"] = PayloadBase64(c.Take(256));
    e["span"] = c.U32();
    e["resolution"] = c.U32();
    e["center"] = c.U32();
    e["programmablegainamplifier"] = c.U8();
    c.Skip(3);
    blocks.push_back(std::move(e));
  }
  r["rfblocks"] = std::move(blocks);
  return r;
}

struct UbxDecoder {
  std::uint8_t message_class;
  std::uint8_t id;
  const char* name;
  json (*read)(Cursor&);
};

// The name becomes part of the topic, as in "parsed/ubx/navstatus", so changing one moves its
// topic. The two acknowledgements share a reader and differ by name only.
constexpr UbxDecoder kUbxDecoders[] = {
    {0x01, 0x03, "navstatus", NavStatus}, {0x01, 0x04, "navdop", NavDop},
    {0x01, 0x12, "navvelned", NavVelNED}, {0x01, 0x14, "navhpposllh", NavHPPosLLH},
    {0x01, 0x21, "navtimeutc", NavTimeUTC}, {0x01, 0x35, "navsat", NavSat},
    {0x01, 0x61, "naveoe", NavEOE},       {0x02, 0x32, "rxmrtcm", RxmRTCM},
    {0x05, 0x01, "ackack", Ack},          {0x05, 0x00, "acknak", Ack},
    {0x0A, 0x31, "monspan", MonSpan},
};

}  // namespace

// Two running sums modulo 256 over class, id, length and payload, without the sync bytes. For 05
// 01 02 00 06 01 they end at 0F and 38. A message too short for its stated length plus the two
// checksum bytes fails before any byte is read.
bool IsValidChecksum(std::span<const std::uint8_t> message, std::uint16_t payload_length) {
  const std::size_t end = kPayloadOffset + std::size_t{payload_length};
  if (message.size() < end + 2) {
    return false;
  }
  std::uint8_t a = 0;
  std::uint8_t b = 0;
  for (std::size_t i = 2; i < end; ++i) {
    a = static_cast<std::uint8_t>(a + message[i]);
    b = static_cast<std::uint8_t>(b + a);
  }
  return a == message[end] && b == message[end + 1];
}

UbxMessage DeserializeUBXData(std::span<const std::uint8_t> message) {
  Cursor c(message, 0);
  json header;
  header["synca"] = c.U8();
  header["syncb"] = c.U8();
  UbxMessage out;
  out.message_class = c.U8();
  out.id = c.U8();
  header["class"] = out.message_class;
  header["id"] = out.id;
  const std::uint16_t length = c.U16();
  header["length"] = length;

  json record;
  record["header"] = std::move(header);
  const UbxDecoder* decoder = nullptr;
  for (const auto& d : kUbxDecoders) {
    if (d.message_class == out.message_class && d.id == out.id) {
      decoder = &d;
      break;
    }
  }
  if (decoder != nullptr) {
    out.name = decoder->name;
    // The reader must consume its payload exactly, reserved bytes included, because the footer is
    // read from wherever it stops.
    record["data"] = decoder->read(c);
  } else {
    // Both numbers are decimal: class 0x0A with id 0x04 is named "10_4".
    out.name = std::to_string(out.message_class) + "_" + std::to_string(out.id);
    record["data"] = PayloadBase64(c.Take(length));
  }
  json footer;
  footer["cka"] = c.U8();
  footer["ckb"] = c.U8();
  record["footer"] = std::move(footer);
  // After a failed read the record is left unset, while name, class and id are still filled in, so
  // a caller has to test the record before using it.
  if (c.ok()) {
    out.record = std::make_shared<const json>(std::move(record));
  }
  return out;
}

}  // namespace tarvo::gnss
