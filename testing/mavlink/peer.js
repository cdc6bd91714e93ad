// An independent MAVLink peer for the MAVLink library's tests, on node-mavlink
// and its mavlink-mappings (installed by scripts/install-deps into the peer
// cache; the caller sets NODE_PATH to its node_modules).
//
//   peer.js tables                       every message's id, name, CRC_EXTRA,
//                                        payload length and field layout (JSON)
//   peer.js write FRAMES EXPECT KEYHEX   frames of every common message with
//                                        random values (MAVLink 1, MAVLink 2
//                                        truncated, MAVLink 2 signed), and the
//                                        values of each as JSON lines
//   peer.js read FRAMES KEYHEX           the frames of a stream as JSON lines
//                                        (id, version, signature check, values)
//   peer.js count FILE [STRIPPED]        frames and ids of a stream; with
//                                        STRIPPED, FILE is a telemetry log whose
//                                        frames are written there without their
//                                        8-byte time stamps (frames of ids
//                                        outside its tables are only counted)
'use strict';

const fs = require('fs');
const { Readable } = require('stream');
const {
  MavLinkPacketSplitter, MavLinkTLogPacketSplitter, MavLinkPacketParser, MavLinkProtocolV1, MavLinkProtocolV2,
  minimal, common, standard, ardupilotmega, MSG_ID_MAGIC_NUMBER,
} = require('node-mavlink');

const REGISTRY = { ...minimal.REGISTRY, ...standard.REGISTRY, ...common.REGISTRY };

function jsonOf(value) {
  return JSON.stringify(value, (k, v) => (typeof v === 'bigint' ? v.toString() : v));
}

function tables() {
  const out = Object.values(REGISTRY).map(c => ({
    id: c.MSG_ID, name: c.MSG_NAME, crc: c.MAGIC_NUMBER, length: c.PAYLOAD_LENGTH,
    fields: c.FIELDS.map(f => ({ name: f.source, offset: f.offset, type: f.type, length: f.length || 0,
                                 extension: f.extension })),
  }));
  process.stdout.write(jsonOf(out) + '\n');
}

// mulberry32: the same values on every run.
let seed = 0x2545F491;
function random() {
  seed |= 0; seed = (seed + 0x6D2B79F5) | 0;
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
function randomInt(bits, signed) {
  const n = BigInt(Math.floor(random() * 2 ** 32)) | (BigInt(Math.floor(random() * 2 ** 32)) << 32n);
  let v = BigInt.asUintN(bits, n);
  if (signed) v = BigInt.asIntN(bits, v);
  return bits === 64 ? v : Number(v);
}
function randomElement(type) {
  switch (type) {
    case 'uint8_t': case 'uint8_t_mavlink_version': return randomInt(8, false);
    case 'int8_t': return randomInt(8, true);
    case 'uint16_t': return randomInt(16, false);
    case 'int16_t': return randomInt(16, true);
    case 'uint32_t': return randomInt(32, false);
    case 'int32_t': return randomInt(32, true);
    case 'uint64_t': return randomInt(64, false);
    case 'int64_t': return randomInt(64, true);
    case 'float': return Math.fround(random() * 2000 - 1000);
    case 'double': return random() * 2e6 - 1e6;
    default: throw new Error('no random value for ' + type);
  }
}
function randomValue(field) {
  if (field.type === 'char[]') {
    const n = 1 + Math.floor(random() * field.length);
    let s = '';
    for (let i = 0; i < n; i++) s += String.fromCharCode(65 + Math.floor(random() * 26));
    return s;
  }
  if (field.type.endsWith('[]')) {
    const e = field.type.slice(0, -2);
    return Array.from({ length: field.length }, () => randomElement(e));
  }
  return randomElement(field.type);
}

function write(framesPath, expectPath, keyHex) {
  const key = Buffer.from(keyHex, 'hex');
  const frames = [];
  const expect = [];
  let seq = 0;
  for (const clazz of Object.values(common.REGISTRY).concat(Object.values(minimal.REGISTRY))) {
    const msg = new clazz();
    const values = {};
    for (const f of clazz.FIELDS) {
      msg[f.name] = randomValue(f);
      values[f.source] = msg[f.name];
    }
    const hasExtensions = clazz.FIELDS.some(f => f.extension);
    // MAVLink 1 carries no extension fields, and its message ids are 8 bits.
    if (clazz.MSG_ID < 256 && !hasExtensions) {
      frames.push(new MavLinkProtocolV1(1, 1).serialize(msg, seq++ & 255));
      expect.push({ id: clazz.MSG_ID, v: 1, signed: false, fields: values });
    }
    frames.push(new MavLinkProtocolV2(1, 1).serialize(msg, seq++ & 255));
    expect.push({ id: clazz.MSG_ID, v: 2, signed: false, fields: values });
    const signer = new MavLinkProtocolV2(1, 1, MavLinkProtocolV2.IFLAG_SIGNED);
    frames.push(signer.sign(signer.serialize(msg, seq++ & 255), 7, key, Date.UTC(2026, 0, 1) + seq));
    expect.push({ id: clazz.MSG_ID, v: 2, signed: true, fields: values });
  }
  fs.writeFileSync(framesPath, Buffer.concat(frames));
  fs.writeFileSync(expectPath, expect.map(jsonOf).join('\n') + '\n');
}

function packets(buffer, splitter, onPacket, done) {
  const parser = Readable.from([buffer]).pipe(splitter).pipe(new MavLinkPacketParser());
  parser.on('data', onPacket);
  parser.on('end', () => done(splitter));
}

function read(framesPath, keyHex) {
  const key = Buffer.from(keyHex, 'hex');
  const lines = [];
  packets(fs.readFileSync(framesPath), new MavLinkPacketSplitter({}, { magicNumbers: MSG_ID_MAGIC_NUMBER }),
          packet => {
    const clazz = REGISTRY[packet.header.msgid];
    const line = { id: packet.header.msgid, v: packet.header.magic === 0xFD ? 2 : 1,
                   signed: packet.signature !== null, sigok: packet.signature ? packet.signature.matches(key) : false,
                   seq: packet.header.seq, sysid: packet.header.sysid, compid: packet.header.compid };
    if (clazz) {
      const data = packet.protocol.data(packet.payload, clazz);
      line.fields = {};
      for (const f of clazz.FIELDS) line.fields[f.source] = data[f.name];
    }
    lines.push(jsonOf(line));
  }, splitter => {
    lines.push(jsonOf({ count: lines.length, invalid: splitter.invalidPackages }));
    process.stdout.write(lines.join('\n') + '\n');
  });
}

function count(path, strippedPath) {
  const ids = new Set();
  const kept = [];
  let frames = 0;
  const splitter = strippedPath
    ? new MavLinkTLogPacketSplitter({}, { magicNumbers: MSG_ID_MAGIC_NUMBER })
    : new MavLinkPacketSplitter({}, { magicNumbers: MSG_ID_MAGIC_NUMBER });
  packets(fs.readFileSync(path), splitter, packet => {
    frames++;
    ids.add(packet.header.msgid);
    kept.push(packet.buffer);
  }, () => {
    if (strippedPath) fs.writeFileSync(strippedPath, Buffer.concat(kept));
    // Frames of ids outside its tables are skipped, and only counted.
    process.stdout.write(jsonOf({ frames, ids: [...ids].sort((a, b) => a - b),
                                  unknown: splitter.unknownPackagesCount,
                                  known_ids: Object.keys(MSG_ID_MAGIC_NUMBER).map(Number) }) + '\n');
  });
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'tables') tables();
else if (mode === 'write') write(args[0], args[1], args[2]);
else if (mode === 'read') read(args[0], args[1]);
else if (mode === 'count') count(args[0], args[1]);
else { process.stderr.write('usage: peer.js tables|write|read|count ...\n'); process.exit(2); }
