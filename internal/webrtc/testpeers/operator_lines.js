// What the operator scripts share: the argument the test passes, the line
// protocol on standard input and output (one JSON object per line each way),
// and the byte pattern of the channels, byte(o) = o % 251 from offset 0.
const readline = require("readline");

const args = JSON.parse(process.argv[2] || "{}") || {};
const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");

function pattern(offset, n) {
  const buf = Buffer.alloc(n);
  for (let i = 0; i < n; i++) buf[i] = (offset + i) % 251;
  return buf;
}

// What has come in on each channel: its bytes and those that break the pattern.
const received = new Map();

function expect(id) {
  received.set(id, { bytes: 0, bad: 0 });
}

function receive(id, data) {
  const r = received.get(id);
  const buf = Buffer.isBuffer(data) ? data : Buffer.from(data);
  for (let i = 0; i < buf.length; i++) {
    if (buf[i] !== (r.bytes + i) % 251) r.bad++;
  }
  r.bytes += buf.length;
}

function report(id) {
  const r = received.get(id);
  out({ event: "report", id, bytes: r.bytes, bad: r.bad });
}

// Sends `total` bytes of the pattern in pieces of `chunk`, waiting on
// channel.drain() while more than 1 MiB is buffered.
async function send(id, total, chunk, channel) {
  let offset = 0;
  while (offset < total) {
    if (channel.buffered() > 1024 * 1024) {
      await channel.drain();
      continue;
    }
    const n = Math.min(chunk, total - offset);
    channel.write(pattern(offset, n));
    offset += n;
  }
  out({ event: "sent", id, bytes: total });
}

// Hands each command line to handlers[cmd.cmd]; others are passed over.
function commands(handlers) {
  readline.createInterface({ input: process.stdin }).on("line", (line) => {
    const cmd = JSON.parse(line);
    if (Object.hasOwn(handlers, cmd.cmd)) handlers[cmd.cmd](cmd);
  });
}

// Makes the offer and reports it once gathering is complete (or after 10 s),
// every local candidate inside: {"event":"offer","type","sdp"}.
async function offerWhenGathered(pc) {
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  for (let i = 0; i < 200 && pc.iceGatheringState !== "complete"; i++) {
    await new Promise((r) => setTimeout(r, 50));
  }
  out({ event: "offer", type: pc.localDescription.type, sdp: pc.localDescription.sdp });
}

function run(main) {
  main().catch((e) => {
    process.stderr.write(String(e.stack || e) + "\n");
    process.exit(1);
  });
}

// The werift configuration of the media peers: host candidates on 127.0.0.1
// only, H.264 (packetization mode 1) with NACK and PLI feedback, and the
// further codecs given by kind ({ audio: [...] }).
function loopbackMediaConfig(more = {}) {
  return hostMediaConfig("127.0.0.1", more);
}

// The same, on one IPv4 address of the peer's own (in a network namespace
// of the test's own).
function hostMediaConfig(address, more = {}) {
  const { RTCRtpCodecParameters } = require("werift");
  return {
    iceServers: [],
    iceUseIpv4: false,
    iceUseIpv6: false,
    iceAdditionalHostAddresses: [address],
    iceInterfaceAddresses: { udp4: address },
    codecs: {
      video: [
        new RTCRtpCodecParameters({
          mimeType: "video/H264",
          clockRate: 90000,
          rtcpFeedback: [{ type: "nack" }, { type: "nack", parameter: "pli" }],
          parameters: "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1",
        }),
      ],
      ...more,
    },
  };
}

module.exports = {
  args, out, expect, receive, report, send, commands, run, offerWhenGathered, loopbackMediaConfig, hostMediaConfig,
};
