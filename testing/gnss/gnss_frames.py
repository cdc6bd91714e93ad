#!/usr/bin/env python3
"""Makes GNSS receiver streams from the published frame layouts, for the tests
of internal/gnss.

  gnss_frames.py septentrio|ublox STREAM MANIFEST

writes STREAM (the bytes a receiver would send: every SBF block and revision,
or every UBX message, interleaved with NMEA sentences, RTCM v3 frames,
command replies and garbage) and MANIFEST (JSON: one entry per frame the
stream holds, in order, with its kind, name, offset, length and the record
values it was packed from). The checks are not ours: the SBF CRC is Python's
binascii.crc_hqx (CRC-16-CCITT, initial 0), the UBX checksum, NMEA checksum
and RTCM CRC-24Q are computed here, and gpsd's lexer (gpscat) reads the
u-blox stream back in the tests.
"""

import base64
import binascii
import json
import struct
import sys

# A field: (key, struct format, value). A key of None is reserved bytes.
# The record of a layout is every keyed field with its value.


def pack(fields):
    out = b""
    record = {}
    for key, fmt, value in fields:
        if key is None:
            out += b"\x00" * struct.calcsize("<" + fmt)
            continue
        out += struct.pack("<" + fmt, value)
        record[key] = value
    return out, record


def sub_blocks(entries, stride):
    """Entries packed one after another, each padded to stride bytes."""
    out = b""
    records = []
    for fields in entries:
        raw, rec = pack(fields)
        assert len(raw) <= stride
        out += raw + b"\x00" * (stride - len(raw))
        records.append(rec)
    return out, records


def sbf_block(number, revision, body, tow=345600000, wnc=2300):
    block_id = number | (revision << 13)
    length = 14 + len(body)
    length += (-length) % 4
    rest = struct.pack("<HHIH", block_id, length, tow, wnc) + body
    rest += b"\x00" * (length - 4 - len(rest))
    crc = binascii.crc_hqx(rest[0:0] + rest[0:], 0)  # over bytes 4 to the end
    return b"$@" + struct.pack("<H", crc) + rest


def fletcher(data):
    a = b = 0
    for byte in data:
        a = (a + byte) & 0xFF
        b = (b + a) & 0xFF
    return bytes([a, b])


def ubx(cls, mid, payload):
    head = struct.pack("<BBH", cls, mid, len(payload))
    return b"\xb5\x62" + head + payload + fletcher(head + payload)


def nmea(body):
    check = 0
    for ch in body.encode():
        check ^= ch
    return ("$%s*%02X\r\n" % (body, check)).encode()


def crc24q(data):
    crc = 0
    for byte in data:
        crc ^= byte << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return crc & 0xFFFFFF


def rtcm(payload):
    frame = bytes([0xD3, (len(payload) >> 8) & 0x03, len(payload) & 0xFF]) + payload
    return frame + crc24q(frame).to_bytes(3, "big")


def rtcm_1005():
    # A station reference point: message number 1005, station 1, an ECEF
    # position; bit-packed as RTCM v3 writes it.
    bits = ""

    def put(value, width):
        nonlocal bits
        bits += format(value & ((1 << width) - 1), "0%db" % width)

    put(1005, 12)
    put(1, 12)
    put(0, 6)
    put(1, 1)
    put(0, 1)
    put(0, 1)
    put(0, 1)
    put(11000000000, 38)
    put(0, 1)
    put(0, 1)
    put(-40000000000, 38)
    put(0, 2)
    put(45000000000, 38)
    bits += "0" * ((-len(bits)) % 8)
    return rtcm(int(bits, 2).to_bytes(len(bits) // 8, "big"))


PVT_BASE = [
    ("mode", "B", 4), ("error", "B", 0),
    ("@x", "d", 4027893.5), ("@y", "d", 307045.25), ("@z", "d", 4919474.75),
    ("undulation", "f", 47.5), ("@vx", "f", 0.25), ("@vy", "f", -0.5), ("@vz", "f", 0.125),
    ("cog", "f", 90.5), ("rxclkbias", "d", 0.5), ("rxclkdrift", "f", -0.75),
    ("timesystem", "B", 0), ("datum", "B", 0), ("nrsv", "B", 17), ("wacorrinfo", "B", 1),
    ("referenceid", "H", 1234), ("meancorrage", "H", 150), ("signalinfo", "I", 0x40000003),
    ("alertflag", "B", 0),
]
PVT_REV1 = [("nrbases", "B", 1), ("pppinfo", "H", 77)]
PVT_REV2 = [("latency", "H", 20), ("haccuracy", "H", 150), ("vaccuracy", "H", 250), ("misc", "B", 3)]
PVT_NAMES = {
    False: {"@x": "x", "@y": "y", "@z": "z", "@vx": "vx", "@vy": "vy", "@vz": "vz"},
    True: {"@x": "latitude", "@y": "longitude", "@z": "height", "@vx": "vn", "@vy": "ve", "@vz": "vu"},
}


def pvt(revision, geodetic):
    fields = PVT_BASE + (PVT_REV1 if revision >= 1 else []) + (PVT_REV2 if revision >= 2 else [])
    fields = [(PVT_NAMES[geodetic].get(k, k), f, v) for k, f, v in fields]
    body, record = pack(fields)
    for key, _, _ in PVT_REV1 + PVT_REV2:
        record.setdefault(key, 0)
    return body, record


def text32(text):
    return text.encode() + b"\x00" * (32 - len(text))


def septentrio_blocks():
    """(number, revision, name, body, record) of every decoded block."""
    blocks = []

    body, rec = pack([("nrsv", "B", 12), (None, "B", 0), ("pdop", "H", 150), ("tdop", "H", 90),
                      ("hdop", "H", 110), ("vdop", "H", 130), ("hpl", "f", 1.5), ("vpl", "f", 2.25)])
    blocks.append((4001, 0, "dop", body, rec))
    for rev in (0, 1, 2):
        for number, name, geodetic in ((4006, "pvtcartesian", False), (4007, "pvtgeodetic", True)):
            body, rec = pvt(rev, geodetic)
            blocks.append((number, rev, name, body, rec))

    # SatVisibility: SBLength 12, four bytes more than the decoder reads.
    sats = [[("svid", "B", 5 + i), ("freqnr", "B", 0), ("azimuth", "H", 100 + i), ("elevation", "h", -3 + i),
             ("riseset", "B", 1), ("satelliteinfo", "B", 2)] for i in range(3)]
    raw, recs = sub_blocks(sats, 12)
    blocks.append((4012, 0, "satvisibility", struct.pack("<BB", 3, 12) + raw, {"satellites": recs}))

    # ChannelStatus: SB1Length 14 (two more than read), SB2Length 10.
    body = struct.pack("<BBB", 2, 14, 10) + b"\x00" * 3
    infos = []
    for i, n2 in enumerate((2, 1)):
        sat, rec = pack([("svid", "B", 10 + i), ("freqnr", "B", 3), (None, "H", 0), ("azimuthriseset", "H", 0x4321),
                         ("healthstatus", "H", 7), ("elevation", "b", -5), (None, "B", 0), ("rxchannel", "B", 4 + i),
                         (None, "B", 0)])
        sat = sat[:9] + bytes([n2]) + sat[10:]  # N2 in its place
        sat += b"\x00" * (14 - len(sat))
        states, srecs = sub_blocks([[("antenna", "B", j), (None, "B", 0), ("trackingstatus", "H", 0x0101 + j),
                                     ("pvtstatus", "H", 2), ("pvtinfo", "H", 9)] for j in range(n2)], 10)
        rec["stateinfo"] = srecs
        infos.append(rec)
        body += sat + states
    blocks.append((4013, 0, "channelstatus", body, {"satinfos": infos}))

    head, rec = pack([("cpuload", "B", 42), ("exterror", "B", 0), ("uptime", "I", 86400), ("rxstate", "I", 0x2c4),
                      ("rxerror", "I", 0)])
    agc, agcrecs = sub_blocks([[("frontendid", "B", i), ("gain", "b", -20 + i), ("samplevar", "B", 30),
                                ("blankingstate", "B", 0)] for i in range(2)], 4)
    rest, rest_rec = pack([("cmdcount", "B", 5), ("temperature", "B", 140)])
    rec.update(rest_rec)
    rec["agcstate"] = agcrecs
    blocks.append((4014, 0, "receiverstatus", head + struct.pack("<BB", 2, 4) + rest + agc, rec))

    body = text32("ITRF2014") + text32("ETRS89") + struct.pack("<BBB", 1, 2, 3)
    blocks.append((4049, 0, "rtcmdatum", body,
                   {"sourcecrs": "ITRF2014" + "\u0000" * 24, "targetcrs": "ETRS89" + "\u0000" * 26,
                    "datum": 1, "heighttype": 2, "qualityind": 3}))

    meas = [
        (0, [("accelertionx", "d", 0.5), ("accelertiony", "d", -9.75), ("accelertionz", "d", 0.25)]),
        (1, [("angularratex", "d", 1.5), ("angularratey", "d", 0.0), ("angularratez", "d", -2.5)]),
        (3, [("sensortemperature", "h", -12), (None, "22s", b"")]),
        (4, [("velocityx", "f", 1.5), ("velocityy", "f", 0.5), ("velocityz", "f", -0.25), ("stddevx", "f", 0.125),
             ("stddevy", "f", 0.125), ("stddevz", "f", 0.25)]),
        (20, [("zerovelocityflag", "d", 1.0), (None, "16s", b"")]),
        (9, []),
    ]
    raw = b""
    recs = []
    for i, (mtype, fields) in enumerate(meas):
        body, mrec = pack(fields)
        entry = struct.pack("<BBBB", i, 2, mtype, 0) + body
        raw += entry + b"\x00" * (28 - len(entry))
        recs.append({"source": i, "sensormodel": 2, "type": mtype, "obsinfo": 0,
                     "measurement": mrec if fields else None})
    blocks.append((4050, 0, "extsensormeas", struct.pack("<BB", len(meas), 28) + raw, {"measurements": recs}))

    mac = [0, 1, 2, 0xab, 0xcd, 0xef]
    ip = [0] * 10 + [0xff, 0xff, 192, 0, 2, 7]
    gw = [0] * 10 + [0xff, 0xff, 192, 0, 2, 1]
    body = bytes(mac) + bytes(ip) + bytes(gw) + bytes([24]) + b"rx-\xe9" + b"\x00" * 28
    blocks.append((4058, 0, "ipstatus", body,
                   {"macaddress": mac, "ipaddress": ip, "gateway": gw, "netmask": 24,
                    "hostname": "rx-\ufffd" + "\u0000" * 28}))

    body = struct.pack("<BB3H", 3, 0, 0x0a01, 0x0b02, 0x0c03)
    blocks.append((4082, 0, "qualityind", body, {"indicators": [0x0a01, 0x0b02, 0x0c03]}))

    for rev in (0, 1):
        bats = []
        for i in range(2):
            fields = [("chargelevel", "B", 80 + i), ("status", "B", 1), ("remainingtime", "H", 3600)]
            if rev >= 1:
                fields += [("voltage", "H", 16800), ("current", "h", -1500)]
            bats.append(fields)
        raw, recs = sub_blocks(bats, 8)
        for r in recs:
            r.setdefault("voltage", 0)
            r.setdefault("current", 0)
        blocks.append((4083, rev, "batterystatus", struct.pack("<BBB", 2, 8, 1) + b"\x00" * 3 + raw,
                       {"extsupply": 1, "batteries": recs}))

    raw, recs = sub_blocks([[("cd", "B", 0x21 + i), ("type", "B", 2), ("ageoflastmessage", "H", 1),
                             ("nrbytesreceived", "I", 1000 * (i + 1)), ("nrbytesaccepted", "I", 900),
                             ("nrmsgreceived", "I", 50), ("nrmsgaccepted", "I", 49)] for i in range(2)], 20)
    blocks.append((4090, 0, "inputlink", struct.pack("<BB", 2, 20) + raw, {"inputstats": recs}))

    raw, recs = sub_blocks([[("frequency", "I", 1575420000), ("bandwidth", "H", 2000), ("info", "B", 3)]], 8)
    blocks.append((4092, 0, "rfstatus", struct.pack("<BBB", 1, 8, 1) + b"\x00" * 3 + raw,
                   {"flags": 1, "rfbands": recs}))

    keys = ["cov_latlat", "cov_lonlon", "cov_hgthgt", "cov_bb", "cov_latlon", "cov_lathgt", "cov_latb",
            "cov_lonhgt", "cov_lonb", "cov_hb"]
    body, rec = pack([("mode", "B", 4), ("error", "B", 0)] + [(k, "f", 0.25 * (i + 1)) for i, k in enumerate(keys)])
    blocks.append((5906, 0, "poscovgeodetic", body, rec))

    body, rec = pack([("utcyear", "b", 26), ("utcmonth", "b", 12), ("utcday", "b", 28), ("utchour", "b", 15),
                      ("utcmin", "b", 38), ("utcsec", "b", 24), ("deltals", "b", 18), ("synclevel", "B", 2)])
    blocks.append((5914, 0, "receivertime", body, rec))

    body, rec = pack([("mode", "B", 0), ("source", "B", 1)])
    blocks.append((5919, 0, "diffcorrin", body + b"\xd3\x00\x00", rec))

    body, rec = pack([("nrsv", "B", 9), ("error", "B", 0), ("mode", "H", 2), (None, "H", 0), ("heading", "f", 271.5),
                      ("pitch", "f", -1.25), ("roll", "f", 0.5), ("pitchdot", "f", 0.0), ("rolldot", "f", 0.0),
                      ("headingdot", "f", -0.125)])
    blocks.append((5938, 0, "atteuler", body, rec))

    keys = ["cov_headhead", "cov_pitchpitch", "cov_rollroll", "cov_headpitch", "cov_headroll", "cov_pitchroll"]
    body, rec = pack([(None, "B", 0), ("error", "B", 0)] + [(k, "f", 0.5 * (i + 1)) for i, k in enumerate(keys)])
    blocks.append((5939, 0, "attcoveuler", body, rec))

    body, rec = pack([("basestationid", "H", 7), ("basetype", "B", 1), ("source", "B", 2), ("datum", "B", 0),
                      (None, "B", 0), ("x", "d", 4027893.5), ("y", "d", 307045.25), ("z", "d", 4919474.75)])
    blocks.append((5949, 0, "basestation", body, rec))

    # A number outside the table keeps its body (padding included).
    body = b"\x01\x02\x03\x04\x05\x06"
    blocks.append((4999, 1, "4999", body, None))
    return blocks


def ublox_messages():
    """(class, id, name, payload, record) of every decoded message."""
    msgs = []
    payload, rec = pack([("itow", "I", 345600000), ("gpsfix", "B", 3), ("flags", "B", 0xdd), ("fixstat", "B", 0),
                         ("flags2", "B", 8), ("timetofirstfix", "I", 25000), ("millisecondssincestartup", "I", 9000)])
    msgs.append((0x01, 0x03, "navstatus", payload, rec))
    wire = [125, 99, 150, 110, 100, 75, 50]
    payload = struct.pack("<I7H", 345600000, *wire)
    msgs.append((0x01, 0x04, "navdop", payload,
                 dict({"itow": 345600000},
                      **{k: float("%.2f" % (w / 100)) for k, w in zip(
                          ["gdop", "pdop", "tdop", "vdop", "hdop", "ndop", "edop"], wire)})))
    payload = struct.pack("<I3i2Ii2I", 345600000, 120, -35, 4, 130, 125, 9012345, 20, 150000)
    msgs.append((0x01, 0x12, "navvelned", payload,
                 {"itow": 345600000, "veln": 120.0, "vele": -35.0, "veld": 4.0, "speed": 130.0, "groundspeed": 125.0,
                  "heading": 90.12345, "speedaccuracy": 20.0, "headingaccuracy": 1.5}))
    payload = struct.pack("<B2xBI4i4b2I", 0, 0, 345600000, 80000000, 10, 56000, 9000, 0, 50, 5, -5, 145, 230)
    msgs.append((0x01, 0x14, "navhpposllh", payload, None))  # scaled values are checked by the unit tests
    payload, rec = pack([("itow", "I", 345600000), ("timeaccuracy", "I", 25), ("nanoseconds", "i", -1200),
                         ("year", "H", 2026), ("month", "B", 12), ("day", "B", 28), ("hour", "B", 15),
                         ("minute", "B", 38), ("second", "B", 24), ("validityflags", "B", 7)])
    msgs.append((0x01, 0x21, "navtimeutc", payload, rec))
    sats = []
    raw = b""
    for i in range(40):
        raw += struct.pack("<BBBbhhI", i % 7, i + 1, 30 + i % 20, 10 + i, 100 + i, -15 + i, 0x1f)
        sats.append({"gnssid": i % 7, "svid": i + 1, "carriertonoiseratio": 30 + i % 20, "elevation": 10 + i,
                     "azimuth": 100 + i, "pseudorangeresidual": float("%.1f" % ((-15 + i) / 10)), "flags": 0x1f})
    msgs.append((0x01, 0x35, "navsat", struct.pack("<IBB2x", 345600000, 1, 40) + raw,
                 {"itow": 345600000, "version": 1, "satellites": sats}))
    payload, rec = pack([("itow", "I", 345600000)])
    msgs.append((0x01, 0x61, "naveoe", payload, rec))
    payload, rec = pack([("version", "B", 2), ("flags", "B", 0), ("subtype", "H", 0), ("referencestationid", "H", 1),
                         ("messagetype", "H", 1077)])
    msgs.append((0x02, 0x32, "rxmrtcm", payload, rec))
    msgs.append((0x05, 0x01, "ackack", bytes([0x06, 0x8a]), {"classid": 6, "messageid": 0x8a}))
    msgs.append((0x05, 0x00, "acknak", bytes([0x06, 0x8b]), {"classid": 6, "messageid": 0x8b}))
    spectra = [bytes((i * j) & 0xff for j in range(256)) for i in (1, 3)]
    payload = struct.pack("<BB2x", 0, 2)
    blocks = []
    for i, spectrum in enumerate(spectra):
        payload += spectrum + struct.pack("<IIIB3x", 128000000, 500000, 1575420000 + i, 52)
        blocks.append({"spectrum": base64.b64encode(spectrum).decode(), "span": 128000000, "resolution": 500000,
                       "center": 1575420000 + i, "programmablegainamplifier": 52})
    msgs.append((0x0A, 0x31, "monspan", payload, {"version": 0, "rfblocks": blocks}))
    msgs.append((0x06, 0x8B, "6_139", b"\x00\x01\x02", base64.b64encode(b"\x00\x01\x02").decode()))
    return msgs


def septentrio_stream():
    stream = b""
    frames = []

    def add(kind, name, data, record=None, **extra):
        nonlocal stream
        entry = {"kind": kind, "name": name, "offset": len(stream), "length": len(data)}
        if record is not None:
            entry["data"] = record
        entry.update(extra)
        frames.append(entry)
        stream += data

    stream += b"\x00garbage\xff"
    for number, rev, name, body, rec in septentrio_blocks():
        block = sbf_block(number, rev, body)
        if rec is None:
            rec = base64.b64encode(block[14:]).decode()
        add("sbf", name, block, rec, number=number, revision=rev)
        if number == 4012:
            add("nmea", "GPGGA", nmea("GPGGA,153824.00,4916.4500,N,12311.1200,W,1,08,0.9,545.4,M,46.9,M,,"),
                prefix="GPGGA")
            stream += b"$Tjunk"  # "$T" and what follows are dropped
        if number == 4083:
            add("rtcm", "rtcm", rtcm_1005())
    reply1 = b"$R; ldi, DSK1\r\n  file list part one\r\n---->"
    reply2 = b"$-- part two\r\n\nCOM1>"
    add("reply", "ldi", reply1 + reply2)
    stream += b"$R; setDataInOut, COM1, auto\r\n\nCOM1>"  # another command: dropped
    add("nmea", "GNRMC", nmea("GNRMC,153824.00,A,4916.45,N,12311.12,W,0.5,54.7,281226,,,A"), prefix="GNRMC")
    return stream, frames


def ublox_stream():
    stream = b""
    frames = []

    def add(kind, name, data, record=None, **extra):
        nonlocal stream
        entry = {"kind": kind, "name": name, "offset": len(stream), "length": len(data)}
        if record is not None:
            entry["data"] = record
        entry.update(extra)
        frames.append(entry)
        stream += data

    stream += b"\x01\x02\xb5\x00"  # garbage, and a sync byte not followed by 0x62
    for cls, mid, name, payload, rec in ublox_messages():
        add("ubx", name, ubx(cls, mid, payload), rec, **{"class": cls, "id": mid})
        if name == "ackack":
            add("rtcm", "rtcm", rtcm_1005())  # at once after the acknowledgement
        if name == "navdop":
            add("nmea", "GPGGA", nmea("GPGGA,153824.00,4916.4500,N,12311.1200,W,1,08,0.9,545.4,M,46.9,M,,"),
                prefix="GPGGA")
    add("nmea", "PUBX", nmea("PUBX,00,153824.00,4916.45,N"), prefix="PUBX")
    add("rtcm", "rtcm", rtcm(b""))
    return stream, frames


def main():
    kind, stream_path, manifest_path = sys.argv[1:4]
    stream, frames = septentrio_stream() if kind == "septentrio" else ublox_stream()
    with open(stream_path, "wb") as f:
        f.write(stream)
    with open(manifest_path, "w") as f:
        json.dump(frames, f, indent=1)


if __name__ == "__main__":
    main()
