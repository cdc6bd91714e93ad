/*
 * Turns one SBF block into a JSON record with a header, a timestamp and a body, and holds the
 * block checksum and the two time conversions that go with it. DeserializeSBFData reads the fixed
 * first 14 bytes, looks up the block number in a table and hands the same cursor to the reader
 * found there. Readers depend on the order of their reads, since each one moves that cursor on.
 * They do not report errors themselves: the cursor's state is checked once at the end, and a
 * failed one leaves the result without a record.
 */
#include "internal/gnss/sbf.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/float_text.h"
#include "corelib/strings/strings.h"
#include "internal/gnss/cursor.h"

namespace tarvo::gnss {

namespace {

using nlohmann::json;

// Where the body starts: sync bytes 2, crc 2, id 2, length 2, tow 4 and wnc 2 make 14.
constexpr std::size_t kBodyOffset = 14;

std::string BodyBase64(std::span<const std::uint8_t> bytes) {
  return strings::Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// n bytes taken whole as text, zero bytes included, made valid UTF-8.
std::string Text(Cursor& c, std::size_t n) {
  const auto bytes = c.Take(n);
  return canonical_json::ToValidUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Gives a JSON array of numbers, so six address bytes come out as six integers and not as text.
json Numbers(Cursor& c, std::size_t n) {
  json out = json::array();
  for (const auto b : c.Take(n)) {
    out.push_back(b);
  }
  return out;
}

// N entries, each starting `stride` bytes after the previous one whatever
// the reader took of it.
json Entries(Cursor& c, std::size_t n, std::size_t stride, const std::function<json(Cursor&)>& read) {
  // Made an array from the start, so that no entries gives [] and not null.
  json out = json::array();
  std::size_t start = c.position();
  // The count comes from the block itself; checking ok() ends the loop at the first entry that
  // runs past the data.
  for (std::size_t i = 0; i < n && c.ok(); ++i) {
    c.Seek(start);
    out.push_back(read(c));
    start += stride;
  }
  // Leaves the cursor behind the last entry's full stride, including bytes the reader did not
  // take. With n = 2 and a stride of 12 from position 20, the entries start at 20 and 32 and the
  // cursor ends at 44. ChannelStatus relies on this to find its next satellite.
  c.Seek(start);
  return out;
}

json DOP(Cursor& c) {
  json r;
  r["nrsv"] = c.U8();
  c.Skip(1);
  r["pdop"] = c.U16();
  r["tdop"] = c.U16();
  r["hdop"] = c.U16();
  r["vdop"] = c.U16();
  // A float widened directly to double would print 0.1f as 0.10000000149011612. F32 fields
  // therefore go through this conversion, while F64 fields are stored as read.
  r["hpl"] = strings::ShortestFloatAsDouble(c.F32());
  r["vpl"] = strings::ShortestFloatAsDouble(c.F32());
  return r;
}

// PVTCartesian and PVTGeodetic share one layout under other names.
json PVT(Cursor& c, unsigned revision, bool geodetic) {
  json r;
  r["mode"] = c.U8();
  r["error"] = c.U8();
  r[geodetic ? "latitude" : "x"] = c.F64();
  r[geodetic ? "longitude" : "y"] = c.F64();
  r[geodetic ? "height" : "z"] = c.F64();
  r["undulation"] = strings::ShortestFloatAsDouble(c.F32());
  r[geodetic ? "vn" : "vx"] = strings::ShortestFloatAsDouble(c.F32());
  r[geodetic ? "ve" : "vy"] = strings::ShortestFloatAsDouble(c.F32());
  r[geodetic ? "vu" : "vz"] = strings::ShortestFloatAsDouble(c.F32());
  r["cog"] = strings::ShortestFloatAsDouble(c.F32());
  r["rxclkbias"] = c.F64();
  r["rxclkdrift"] = strings::ShortestFloatAsDouble(c.F32());
  r["timesystem"] = c.U8();
  r["datum"] = c.U8();
  r["nrsv"] = c.U8();
  r["wacorrinfo"] = c.U8();
  r["referenceid"] = c.U16();
  r["meancorrage"] = c.U16();
  r["signalinfo"] = c.U32();
  r["alertflag"] = c.U8();
  // Later revisions append fields to the layout. For an older one the missing fields are set to 0
  // without a read, so the record has the same keys for every revision and the cursor does not run
  // past a shorter block. Revision 1, for example, reads nrbases and pppinfo and gives 0 for the
  // four after them.
  const bool one = revision >= 1;
  const bool two = revision >= 2;
  r["nrbases"] = one ? c.U8() : 0;
  r["pppinfo"] = one ? c.U16() : 0;
  r["latency"] = two ? c.U16() : 0;
  r["haccuracy"] = two ? c.U16() : 0;
  r["vaccuracy"] = two ? c.U16() : 0;
  r["misc"] = two ? c.U8() : 0;
  return r;
}

json SatVisibility(Cursor& c) {
  const std::size_t n = c.U8();
  const std::size_t stride = c.U8();
  json r;
  r["satellites"] = Entries(c, n, stride, [](Cursor& s) {
    json e;
    e["svid"] = s.U8();
    e["freqnr"] = s.U8();
    e["azimuth"] = s.U16();
    e["elevation"] = s.I16();
    e["riseset"] = s.U8();
    e["satelliteinfo"] = s.U8();
    return e;
  });
  return r;
}

// Satellites vary in length: each has a part of sb1 bytes followed by its own number of state
// entries of sb2 bytes. Entries, with its one fixed stride, can serve only the inner list, so the
// outer one is walked by hand.
json ChannelStatus(Cursor& c) {
  const std::size_t n = c.U8();
  const std::size_t sb1 = c.U8();
  const std::size_t sb2 = c.U8();
  c.Skip(3);
  json sats = json::array();
  std::size_t start = c.position();
  for (std::size_t i = 0; i < n && c.ok(); ++i) {
    c.Seek(start);
    json e;
    e["svid"] = c.U8();
    e["freqnr"] = c.U8();
    c.Skip(2);
    e["azimuthriseset"] = c.U16();
    e["healthstatus"] = c.U16();
    e["elevation"] = c.I8();
    const std::size_t n2 = c.U8();
    e["rxchannel"] = c.U8();
    c.Skip(1);
    // Goes by the block's own size for the satellite part, so bytes added to it beyond the 12 read
    // here are skipped.
    c.Seek(start + sb1);
    e["stateinfo"] = Entries(c, n2, sb2, [](Cursor& s) {
      json st;
      st["antenna"] = s.U8();
      s.Skip(1);
      st["trackingstatus"] = s.U16();
      st["pvtstatus"] = s.U16();
      st["pvtinfo"] = s.U16();
      return st;
    });
    // Entries has left the cursor after the last state, which is where the next satellite begins.
    // With sb1 = 12, sb2 = 8 and two states, that is 28 bytes after this one's start.
    start = c.position();
    sats.push_back(std::move(e));
  }
  json r;
  r["satinfos"] = std::move(sats);
  return r;
}

json ReceiverStatus(Cursor& c) {
  json r;
  r["cpuload"] = c.U8();
  r["exterror"] = c.U8();
  r["uptime"] = c.U32();
  r["rxstate"] = c.U32();
  r["rxerror"] = c.U32();
  // Count and stride stand before two more fixed fields, so they are kept until the entries are
  // reached.
  const std::size_t n = c.U8();
  const std::size_t stride = c.U8();
  r["cmdcount"] = c.U8();
  r["temperature"] = c.U8();
  r["agcstate"] = Entries(c, n, stride, [](Cursor& s) {
    json e;
    e["frontendid"] = s.U8();
    e["gain"] = s.I8();
    e["samplevar"] = s.U8();
    e["blankingstate"] = s.U8();
    return e;
  });
  return r;
}

json RTCMDatum(Cursor& c) {
  json r;
  r["sourcecrs"] = Text(c, 32);
  r["targetcrs"] = Text(c, 32);
  r["datum"] = c.U8();
  r["heighttype"] = c.U8();
  r["qualityind"] = c.U8();
  return r;
}

// Each known type takes 24 bytes, skipping what it does not use: type 3 reads 2 and skips 22, type
// 20 reads 8 and skips 16.
json Measurement(Cursor& c, unsigned type) {
  json m;
  switch (type) {
    case 0:
      m["accelertionx"] = c.F64();
      m["accelertiony"] = c.F64();
      m["accelertionz"] = c.F64();
      return m;
    case 1:
      m["angularratex"] = c.F64();
      m["angularratey"] = c.F64();
      m["angularratez"] = c.F64();
      return m;
    case 3:
      m["sensortemperature"] = c.I16();
      c.Skip(22);
      return m;
    case 4:
      m["velocityx"] = strings::ShortestFloatAsDouble(c.F32());
      m["velocityy"] = strings::ShortestFloatAsDouble(c.F32());
      m["velocityz"] = strings::ShortestFloatAsDouble(c.F32());
      m["stddevx"] = strings::ShortestFloatAsDouble(c.F32());
      m["stddevy"] = strings::ShortestFloatAsDouble(c.F32());
      m["stddevz"] = strings::ShortestFloatAsDouble(c.F32());
      return m;
    case 20:
      m["zerovelocityflag"] = c.F64();
      c.Skip(16);
      return m;
    default:
      // An unknown type becomes JSON null and takes no bytes; Entries still finds the next
      // measurement by its stride.
      return nullptr;
  }
}

json ExtSensorMeas(Cursor& c) {
  const std::size_t n = c.U8();
  const std::size_t stride = c.U8();
  json r;
  r["measurements"] = Entries(c, n, stride, [](Cursor& s) {
    json e;
    e["source"] = s.U8();
    e["sensormodel"] = s.U8();
    const unsigned type = s.U8();
    e["type"] = type;
    e["obsinfo"] = s.U8();
    e["measurement"] = Measurement(s, type);
    return e;
  });
  return r;
}

json IPStatus(Cursor& c) {
  json r;
  r["macaddress"] = Numbers(c, 6);
  r["ipaddress"] = Numbers(c, 16);
  r["gateway"] = Numbers(c, 16);
  r["netmask"] = c.U8();
  r["hostname"] = Text(c, 32);
  return r;
}

json QualityInd(Cursor& c) {
  const std::size_t n = c.U8();
  c.Skip(1);
  json values = json::array();
  // This list has no stride in the block: the values are two bytes each and follow one another
  // directly.
  for (std::size_t i = 0; i < n && c.ok(); ++i) {
    values.push_back(c.U16());
  }
  json r;
  r["indicators"] = std::move(values);
  return r;
}

json BatteryStatus(Cursor& c, unsigned revision) {
  const std::size_t n = c.U8();
  const std::size_t stride = c.U8();
  json r;
  r["extsupply"] = c.U8();
  c.Skip(3);
  r["batteries"] = Entries(c, n, stride, [revision](Cursor& s) {
    json e;
    e["chargelevel"] = s.U8();
    e["status"] = s.U8();
    e["remainingtime"] = s.U16();
    // Entries of revision 0 have no voltage or current; both are given as 0, and nothing is read
    // for them.
    e["voltage"] = revision >= 1 ? s.U16() : 0;
    e["current"] = revision >= 1 ? s.I16() : 0;
    return e;
  });
  return r;
}

json InputLink(Cursor& c) {
  const std::size_t n = c.U8();
  const std::size_t stride = c.U8();
  json r;
  r["inputstats"] = Entries(c, n, stride, [](Cursor& s) {
    json e;
    e["cd"] = s.U8();
    e["type"] = s.U8();
    e["ageoflastmessage"] = s.U16();
    e["nrbytesreceived"] = s.U32();
    e["nrbytesaccepted"] = s.U32();
    e["nrmsgreceived"] = s.U32();
    e["nrmsgaccepted"] = s.U32();
    return e;
  });
  return r;
}

json RFStatus(Cursor& c) {
  const std::size_t n = c.U8();
  const std::size_t stride = c.U8();
  json r;
  r["flags"] = c.U8();
  c.Skip(3);
  r["rfbands"] = Entries(c, n, stride, [](Cursor& s) {
    json e;
    e["frequency"] = s.U32();
    e["bandwidth"] = s.U16();
    e["info"] = s.U8();
    return e;
  });
  return r;
}

// Reads one float per key in the order of the list, so the list is the wire layout: swapping two
// keys swaps their values. It does not set the order in the output, as nlohmann::json sorts its
// keys.
json Floats(Cursor& c, json r, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    r[key] = strings::ShortestFloatAsDouble(c.F32());
  }
  return r;
}

json PosCovGeodetic(Cursor& c) {
  json r;
  r["mode"] = c.U8();
  r["error"] = c.U8();
  return Floats(c, std::move(r),
                {"cov_latlat", "cov_lonlon", "cov_hgthgt", "cov_bb", "cov_latlon", "cov_lathgt", "cov_latb",
                 "cov_lonhgt", "cov_lonb", "cov_hb"});
}

json ReceiverTime(Cursor& c) {
  json r;
  // Signed bytes, published as they come, so a field that is not available shows as -128 here.
  // ConvertReceiverTimeToDateTime is what replaces that value.
  for (const char* key : {"utcyear", "utcmonth", "utcday", "utchour", "utcmin", "utcsec", "deltals"}) {
    r[key] = c.I8();
  }
  r["synclevel"] = c.U8();
  return r;
}

json DiffCorrIn(Cursor& c) {
  json r;
  r["mode"] = c.U8();
  r["source"] = c.U8();
  return r;
}

json AttEuler(Cursor& c) {
  json r;
  r["nrsv"] = c.U8();
  r["error"] = c.U8();
  r["mode"] = c.U16();
  c.Skip(2);
  return Floats(c, std::move(r), {"heading", "pitch", "roll", "pitchdot", "rolldot", "headingdot"});
}

json AttCovEuler(Cursor& c) {
  c.Skip(1);
  json r;
  r["error"] = c.U8();
  return Floats(c, std::move(r),
                {"cov_headhead", "cov_pitchpitch", "cov_rollroll", "cov_headpitch", "cov_headroll", "cov_pitchroll"});
}

json BaseStation(Cursor& c) {
  json r;
  r["basestationid"] = c.U16();
  r["basetype"] = c.U8();
  r["source"] = c.U8();
  r["datum"] = c.U8();
  c.Skip(1);
  r["x"] = c.F64();
  r["y"] = c.F64();
  r["z"] = c.F64();
  return r;
}

// One row of the table: the block number without its revision, the name given to the block, and
// the reader for its body. The reader is called with the cursor already at the body.
struct SbfDecoder {
  std::uint16_t number;
  const char* name;
  std::function<json(Cursor&, unsigned revision)> read;
};

const std::vector<SbfDecoder>& SbfDecoders() {
  // Built once, on first use, which the language makes thread-safe. Rows are searched in order, so
  // a number listed twice would use its first row.
  static const std::vector<SbfDecoder> decoders = {
      {4001, "dop", [](Cursor& c, unsigned) { return DOP(c); }},
      {4006, "pvtcartesian", [](Cursor& c, unsigned rev) { return PVT(c, rev, false); }},
      {4007, "pvtgeodetic", [](Cursor& c, unsigned rev) { return PVT(c, rev, true); }},
      {4012, "satvisibility", [](Cursor& c, unsigned) { return SatVisibility(c); }},
      {4013, "channelstatus", [](Cursor& c, unsigned) { return ChannelStatus(c); }},
      {4014, "receiverstatus", [](Cursor& c, unsigned) { return ReceiverStatus(c); }},
      {4049, "rtcmdatum", [](Cursor& c, unsigned) { return RTCMDatum(c); }},
      {4050, "extsensormeas", [](Cursor& c, unsigned) { return ExtSensorMeas(c); }},
      {4058, "ipstatus", [](Cursor& c, unsigned) { return IPStatus(c); }},
      {4082, "qualityind", [](Cursor& c, unsigned) { return QualityInd(c); }},
      {4083, "batterystatus", [](Cursor& c, unsigned rev) { return BatteryStatus(c, rev); }},
      {4090, "inputlink", [](Cursor& c, unsigned) { return InputLink(c); }},
      {4092, "rfstatus", [](Cursor& c, unsigned) { return RFStatus(c); }},
      {5906, "poscovgeodetic", [](Cursor& c, unsigned) { return PosCovGeodetic(c); }},
      {5914, "receivertime", [](Cursor& c, unsigned) { return ReceiverTime(c); }},
      {5919, "diffcorrin", [](Cursor& c, unsigned) { return DiffCorrIn(c); }},
      {5938, "atteuler", [](Cursor& c, unsigned) { return AttEuler(c); }},
      {5939, "attcoveuler", [](Cursor& c, unsigned) { return AttCovEuler(c); }},
      {5949, "basestation", [](Cursor& c, unsigned) { return BaseStation(c); }},
  };
  return decoders;
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar;
// months outside 1 to 12 carry into the year, days outside the month into
// the next or previous ones.
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Brings the month into 1 to 12. Division truncates towards zero, so negative months need their
  // own rounding: month 0 becomes December of the year before, month 13 January of the year after.
  m -= 1;
  y += m >= 0 ? m / 12 : -((11 - m) / 12);
  m = ((m % 12) + 12) % 12 + 1;
  // Years are counted from March here, which puts the leap day at the very end of the year;
  // January and February belong to the year before.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Days from 1 March to the first of the month: 0 for March, 31 for April, 306 for January.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 is the count for 1970-01-01 itself: 4 * 146097 +
  // 135080 - 719468 = 0. The day is added last and unbounded, which is what lets it run over into
  // other months.
  return era * 146097 + doe - 719468 + (d - 1);
}

}  // namespace

// Fills the table for a CRC-16 with polynomial 0x1021, highest bit first: each entry is what one
// byte leaves after its eight shifts. Entry 1 is shifted up to 0x8000 and then out, leaving
// 0x1021.
SbfCrc::SbfCrc() {
  for (unsigned i = 0; i < 256; ++i) {
    auto crc = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    table_[i] = crc;
  }
}

// Starts at 0 and applies no final XOR, so an empty span gives 0 and the single byte 0x01 gives
// 0x1021.
std::uint16_t SbfCrc::operator()(std::span<const std::uint8_t> bytes) const {
  std::uint16_t crc = 0;
  for (const auto d : bytes) {
    crc = static_cast<std::uint16_t>(table_[((crc >> 8) ^ d) & 0xff] ^ (crc << 8));
  }
  return crc;
}

// Expects the block from its first sync byte on. The reads up to the timestamp follow the wire
// order and must all be made before a body reader gets the cursor.
SbfBlock DeserializeSBFData(std::span<const std::uint8_t> block) {
  Cursor c(block, 0);
  json header;
  header["sync1"] = c.U8();
  header["sync2"] = c.U8();
  header["crc"] = c.U16();
  const std::uint16_t id = c.U16();
  header["id"] = id;
  header["length"] = c.U16();
  json timestamp;
  timestamp["tow"] = c.U32();
  timestamp["wnc"] = c.U16();

  SbfBlock out;
  // The id packs two values: the low 13 bits are the number, the top 3 the revision. 0x2fa7 is
  // block 4007 in revision 1.
  out.number = id & 0x1fff;
  out.revision = static_cast<std::uint8_t>(id >> 13);
  json message;
  message["header"] = std::move(header);
  message["timestamp"] = std::move(timestamp);
  const SbfDecoder* decoder = nullptr;
  for (const auto& d : SbfDecoders()) {
    if (d.number == out.number) {
      decoder = &d;
      break;
    }
  }
  if (decoder != nullptr) {
    out.name = decoder->name;
    message["data"] = decoder->read(c, out.revision);
  } else {
    // A block without a reader is still published, under its number as the name and with its body
    // in base64. The size test keeps the unsigned subtraction from wrapping on a block shorter
    // than 14 bytes.
    out.name = std::to_string(out.number);
    message["data"] = BodyBase64(c.Take(block.size() > kBodyOffset ? block.size() - kBodyOffset : 0));
  }
  // A read that failed anywhere drops the whole record, so half-read values are not published.
  // Number, revision and name are set all the same, so callers must look at the record before
  // using it.
  if (c.ok()) {
    out.record = std::make_shared<const json>(std::move(message));
  }
  return out;
}

UnixTime ConvertGPSTimestampToDateTime(std::uint32_t tow, std::uint16_t wnc) {
  constexpr std::int64_t kGpsEpoch = 315964800;  // 1980-01-06T00:00:00Z
  // The week is widened to 64 bits first, because 32-bit seconds would overflow from week 3551 on.
  // tow is in milliseconds: week 2000 with tow 1500 gives 1525564801 s and 500000000 ns.
  return {kGpsEpoch + std::int64_t{wnc} * 7 * 86400 + tow / 1000, static_cast<std::int32_t>(tow % 1000) * 1000000};
}

UnixTime ConvertReceiverTimeToDateTime(std::int8_t year, std::int8_t month, std::int8_t day, std::int8_t hour,
                                       std::int8_t minute, std::int8_t second) {
  constexpr std::int8_t kNotAvailable = -128;
  // Years count from 2000. Missing fields fall back to year 0, month 1, day 1 and time 0, each on
  // its own.
  const std::int64_t y = year == kNotAvailable ? 0 : std::int64_t{year} + 2000;
  const std::int64_t mo = month == kNotAvailable ? 1 : month;
  const std::int64_t d = day == kNotAvailable ? 1 : day;
  const std::int64_t h = hour == kNotAvailable ? 0 : hour;
  const std::int64_t mi = minute == kNotAvailable ? 0 : minute;
  const std::int64_t s = second == kNotAvailable ? 0 : second;
  // Values past their range carry over, so second 60 becomes the first second of the next minute.
  // For 24, 2, 29, 12, 0, 0 the day count is 19782 and the result 1709208000.
  return {DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s, 0};
}

}  // namespace tarvo::gnss
