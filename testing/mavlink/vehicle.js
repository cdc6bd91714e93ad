// A vehicle for the MAVLink component's tests, on node-mavlink (NODE_PATH
// names its node_modules): it plays an ArduPilot autopilot, or with
// --autopilot 0 a ground station, over one link.
//
//   vehicle.js LINK [options]
//     udp-send HOST:PORT     sends from a port of its own; answers come back there
//     udp-listen             binds 127.0.0.1:0, prints {"listening":PORT}, answers every sender
//     udp-bind ADDR:PORT     binds ADDR:PORT (0.0.0.0 for broadcasts), answers every sender
//     tcp-connect HOST:PORT  connects, again every 100 ms until it can
//     tcp-listen             listens on 127.0.0.1:0, prints {"listening":PORT}
//     file PATH              reads and writes the file (a pseudo-terminal's far end)
//   --sysid N --compid N     its ids (1, 1)
//   --autopilot N            the "autopilot" of its heartbeats (3)
//   --heartbeat-ms N         its heartbeat period (1000; 0: none)
//   --key HEX                signs every frame it sends with this key
//   --verify HEX             the key the signatures it receives are checked with
//   --log FILE               every frame it received, as JSON lines: id, v, seq,
//                            sysid, compid, signed, sigok, fields
//   --replay FILE --pace-us N  sends the frames of a recording of raw frames,
//                            one every N microseconds, then prints {"replayed":COUNT}
//   --distinct 1             replays only the first frame of each message id
//   --garbage N              sends N bytes of garbage before its first heartbeat
//   --mission-int 1          asks for mission items with MISSION_REQUEST_INT, as
//                            current autopilots do
//
// On a REQUEST_DATA_STREAM that starts a stream it sends ATTITUDE and
// GLOBAL_POSITION_INT at the asked rate. It takes missions as an autopilot
// does: a MISSION_COUNT is answered with MISSION_REQUEST 0, each MISSION_ITEM
// with the request for the next item and the last with MISSION_ACK, and the
// first time the last item comes, one more MISSION_ACK follows a moment
// later; a MISSION_ITEM_INT is taken as a MISSION_ITEM. A COMMAND_LONG is
// answered with a COMMAND_ACK that accepts it, and an arm command shows in
// the heartbeats' base mode. It ends on SIGTERM.
'use strict';

const fs = require('fs');
const net = require('net');
const dgram = require('dgram');
const { PassThrough } = require('stream');
const {
  MavLinkPacketSplitter, MavLinkPacketParser, MavLinkProtocolV2, minimal, common, MSG_ID_MAGIC_NUMBER,
} = require('node-mavlink');

const REGISTRY = { ...minimal.REGISTRY, ...common.REGISTRY };

function jsonOf(value) {
  return JSON.stringify(value, (k, v) => (typeof v === 'bigint' ? v.toString() : v));
}

const argv = process.argv.slice(2);
const link = argv[0];
const target = argv[1] && !argv[1].startsWith('--') ? argv[1] : '';
const opts = { sysid: 1, compid: 1, autopilot: 3, 'heartbeat-ms': 1000, 'pace-us': 1000, garbage: 0 };
for (let i = target ? 2 : 1; i < argv.length; i += 2) opts[argv[i].slice(2)] = argv[i + 1];
const sysid = Number(opts.sysid);
const compid = Number(opts.compid);
const signKey = opts.key ? Buffer.from(opts.key, 'hex') : null;
const verifyKey = opts.verify ? Buffer.from(opts.verify, 'hex') : null;
const log = opts.log ? fs.openSync(opts.log, 'a') : null;

// Where bytes go: set once the link is up; the peer of a UDP server is the
// last one that sent.
let out = null;
const incoming = new PassThrough();
let seq = 0;
const protocol = new MavLinkProtocolV2(sysid, compid, signKey ? MavLinkProtocolV2.IFLAG_SIGNED : 0);

function send(msg) {
  if (!out) return;
  let buffer = protocol.serialize(msg, seq++ & 255);
  if (signKey) buffer = protocol.sign(buffer, 1, signKey);
  out(buffer);
}

let armed = false;
function heartbeat() {
  const hb = new minimal.Heartbeat();
  hb.type = 2;
  hb.autopilot = Number(opts.autopilot);
  hb.baseMode = armed ? 81 | 128 : 81;
  hb.customMode = 0;
  hb.systemStatus = 4;
  hb.mavlinkVersion = 3;
  send(hb);
}

let streaming = null;
let tick = 0;
function stream(rate) {
  if (streaming || rate <= 0) return;
  streaming = setInterval(() => {
    tick++;
    const att = new common.Attitude();
    att.timeBootMs = tick * 100;
    att.roll = 0.25;
    att.pitch = -0.5;
    att.yaw = 1.5;
    send(att);
    const pos = new common.GlobalPositionInt();
    pos.timeBootMs = tick * 100;
    pos.lat = 473977420;
    pos.lon = 85455940;
    pos.alt = 488000;
    pos.relativeAlt = 1000;
    pos.hdg = 9000;
    send(pos);
  }, Math.max(1, Math.floor(1000 / rate)));
}

// The mission protocol's vehicle side; every copy of a message is answered.
let missionCount = 0;
let lastItemSeen = false;
function missionRequest(seq, header) {
  const r = opts['mission-int'] === '1' ? new common.MissionRequestInt() : new common.MissionRequest();
  r.targetSystem = header.sysid;
  r.targetComponent = header.compid;
  r.seq = seq;
  send(r);
}
function missionAck(header) {
  const a = new common.MissionAck();
  a.targetSystem = header.sysid;
  a.targetComponent = header.compid;
  a.type = 0;
  send(a);
}
function onMissionCount(data, header) {
  missionCount = data.count;
  lastItemSeen = false;
  if (missionCount > 0) missionRequest(0, header);
  else missionAck(header);
}
function onMissionItem(data, header) {
  if (data.seq + 1 < missionCount) {
    missionRequest(data.seq + 1, header);
    return;
  }
  missionAck(header);
  if (!lastItemSeen) {
    lastItemSeen = true;
    setTimeout(() => missionAck(header), 100);
  }
}

// A command is accepted: COMMAND_ACK (result 0, accepted) to its sender.
// An arm or disarm (command 400) sets or clears the armed flag (128) of the
// heartbeat's base mode, as an autopilot shows it.
function onCommandLong(data, header) {
  // node-mavlink names the float parameters "_param1" to "_param7".
  if (data.command === 400) armed = data._param1 === 1;
  const a = new common.CommandAck();
  a.command = data.command;
  a.result = 0;
  a.targetSystem = header.sysid;
  a.targetComponent = header.compid;
  send(a);
}

incoming.pipe(new MavLinkPacketSplitter({}, { magicNumbers: MSG_ID_MAGIC_NUMBER })).pipe(new MavLinkPacketParser())
  .on('data', packet => {
    const clazz = REGISTRY[packet.header.msgid];
    const line = { id: packet.header.msgid, v: packet.header.magic === 0xFD ? 2 : 1, seq: packet.header.seq,
                   sysid: packet.header.sysid, compid: packet.header.compid, signed: packet.signature !== null,
                   sigok: packet.signature && verifyKey ? packet.signature.matches(verifyKey) : false };
    let data = null;
    if (clazz) {
      data = packet.protocol.data(packet.payload, clazz);
      line.fields = {};
      for (const f of clazz.FIELDS) line.fields[f.source] = data[f.name];
    }
    if (log !== null) fs.writeSync(log, jsonOf(line) + '\n');
    if (packet.header.msgid === 66 && data && data.startStop === 1) stream(data.reqMessageRate);
    if (packet.header.msgid === 44 && data) onMissionCount(data, packet.header);
    if ((packet.header.msgid === 39 || packet.header.msgid === 73) && data) onMissionItem(data, packet.header);
    if (packet.header.msgid === 76 && data) onCommandLong(data, packet.header);
  });

function start() {
  if (Number(opts.garbage) > 0) out(Buffer.alloc(Number(opts.garbage), 0x55));
  const period = Number(opts['heartbeat-ms']);
  if (period > 0) {
    heartbeat();
    setInterval(heartbeat, period);
  }
  if (opts.replay) replay(fs.readFileSync(opts.replay));
}

// The recording's frames, one by one, as they were recorded.
function replay(bytes) {
  const frames = [];
  for (let i = 0; i < bytes.length;) {
    const magic = bytes[i];
    if (magic !== 0xFD && magic !== 0xFE) { i++; continue; }
    const length = bytes[i + 1];
    const size = magic === 0xFD ? 12 + length + ((bytes[i + 2] & 1) ? 13 : 0) : 8 + length;
    frames.push(bytes.subarray(i, i + size));
    i += size;
  }
  if (opts.distinct === '1') {
    const seen = new Set();
    const id = f => (f[0] === 0xFD ? f[7] | (f[8] << 8) | (f[9] << 16) : f[5]);
    const firsts = frames.filter(f => !seen.has(id(f)) && seen.add(id(f)));
    frames.length = 0;
    frames.push(...firsts);
  }
  const pace = BigInt(Number(opts['pace-us']) * 1000);
  let next = process.hrtime.bigint();
  let i = 0;
  // Every frame that is due goes out, then the pump sleeps until the next
  // one is (a timer, not a spin: the pace holds without taking a core).
  const pump = () => {
    while (i < frames.length && process.hrtime.bigint() >= next) {
      out(frames[i++]);
      next += pace;
    }
    if (i < frames.length) setTimeout(pump, Math.max(0, Number((next - process.hrtime.bigint()) / 1000000n)));
    else process.stdout.write(jsonOf({ replayed: frames.length }) + '\n');
  };
  pump();
}

function listening(port) { process.stdout.write(jsonOf({ listening: port }) + '\n'); }

function splitHostPort(text) {
  const at = text.lastIndexOf(':');
  return [text.slice(0, at), Number(text.slice(at + 1))];
}

if (link === 'udp-send' || link === 'udp-listen' || link === 'udp-bind') {
  const socket = dgram.createSocket('udp4');
  let peer = null;
  if (link === 'udp-send') peer = splitHostPort(target);
  socket.on('message', (msg, rinfo) => {
    if (link !== 'udp-send') peer = [rinfo.address, rinfo.port];
    incoming.write(msg);
  });
  out = buffer => { if (peer) socket.send(buffer, peer[1], peer[0]); };
  const [host, port] = link === 'udp-bind' ? splitHostPort(target) : ['127.0.0.1', 0];
  socket.bind(port, host, () => { listening(socket.address().port); start(); });
} else if (link === 'tcp-listen') {
  let started = false;
  const server = net.createServer(conn => {
    conn.on('data', d => incoming.write(d));
    conn.on('error', () => {});
    out = buffer => conn.write(buffer);
    if (!started) { started = true; start(); }
  });
  server.listen(0, '127.0.0.1', () => listening(server.address().port));
} else if (link === 'tcp-connect') {
  const [host, port] = splitHostPort(target);
  let started = false;
  const connect = () => {
    const conn = net.connect(port, host);
    conn.on('connect', () => {
      out = buffer => conn.write(buffer);
      if (!started) { started = true; start(); }
    });
    conn.on('data', d => incoming.write(d));
    conn.on('error', () => {});
    conn.on('close', () => { out = null; setTimeout(connect, 100); });
  };
  connect();
} else if (link === 'file') {
  const fd = fs.openSync(target, 'r+');
  const reader = fs.createReadStream(null, { fd, autoClose: false });
  reader.on('data', d => incoming.write(d));
  out = buffer => fs.writeSync(fd, buffer);
  start();
} else {
  process.stderr.write('usage: vehicle.js udp-send|udp-listen|udp-bind|tcp-connect|tcp-listen|file ...\n');
  process.exit(2);
}

process.on('SIGTERM', () => process.exit(0));
