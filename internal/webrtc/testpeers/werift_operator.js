// An operator's side of a signalled session, on werift, driven by the test
// over standard input and output: one JSON object per line each way.
//
// argv[2]: {"channels": [ids], "video": bool, "h264Out": path, "address": IPv4 (127.0.0.1 unless given)}
// Out: {"event":"offer","type","sdp"} once gathering is complete, then
//      {"event":"open","id"}, {"event":"state","state"}, {"event":"sent","id","bytes"},
//      {"event":"report","id","bytes","bad"}, {"event":"video","rtp"} (first packet).
// In:  {"cmd":"answer","sdp"}, {"cmd":"send","id","bytes","chunk"}, {"cmd":"report","id"},
//      {"cmd":"close"}.
// Bytes sent on a channel follow the pattern byte(o) = o % 251 from offset 0;
// the receiver counts the bytes that break it.
const fs = require("fs");
const { RTCPeerConnection, H264RtpPayload } = require("werift");
const { args, out, expect, receive, report, send, commands, run, offerWhenGathered, loopbackMediaConfig, hostMediaConfig } =
  require("./operator_lines.js");

const pc = new RTCPeerConnection(args.address ? hostMediaConfig(args.address) : loopbackMediaConfig());

pc.connectionStateChange.subscribe((state) => out({ event: "state", state }));

const channels = new Map();
for (const id of args.channels || []) {
  const dc = pc.createDataChannel(`ch${id}`, { negotiated: true, id });
  channels.set(id, dc);
  expect(id);
  dc.stateChanged.subscribe((state) => {
    if (state === "open") out({ event: "open", id });
  });
  dc.onMessage.subscribe((data) => receive(id, data));
}

if (args.video) {
  const transceiver = pc.addTransceiver("video", { direction: "recvonly" });
  const file = args.h264Out ? fs.openSync(args.h264Out, "w") : null;
  let fragment;
  let first = true;
  transceiver.onTrack.subscribe((track) => {
    track.onReceiveRtp.subscribe((rtp) => {
      if (first) {
        first = false;
        out({ event: "video", payloadType: rtp.header.payloadType, ssrc: rtp.header.ssrc });
      }
      const h264 = H264RtpPayload.deSerialize(rtp.payload, fragment);
      fragment = h264.fragment;
      if (file !== null && h264.payload && h264.payload.length > 0) {
        let nal = h264.payload;
        if (!(nal[0] === 0 && nal[1] === 0 && (nal[2] === 1 || (nal[2] === 0 && nal[3] === 1)))) {
          nal = Buffer.concat([Buffer.from([0, 0, 0, 1]), nal]);
        }
        fs.writeSync(file, nal);
      }
    });
  });
}

async function sendOn(id, total, chunk) {
  const dc = channels.get(id);
  dc.bufferedAmountLowThreshold = 256 * 1024;
  await send(id, total, chunk, {
    buffered: () => dc.bufferedAmount,
    drain: () =>
      new Promise((resolve) => {
        const sub = dc.bufferedAmountLow.subscribe(() => {
          sub.unSubscribe();
          resolve();
        });
        setTimeout(resolve, 50);
      }),
    write: (buf) => dc.send(buf),
  });
}

const main = () => offerWhenGathered(pc);

commands({
  answer: async (cmd) => {
    await pc.setRemoteDescription({ type: "answer", sdp: cmd.sdp });
  },
  send: (cmd) => sendOn(cmd.id, cmd.bytes, cmd.chunk),
  report: (cmd) => report(cmd.id),
  close: async () => {
    await pc.close();
    process.exit(0);
  },
});

run(main);
