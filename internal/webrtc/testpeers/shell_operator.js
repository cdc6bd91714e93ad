// An operator's terminal in the browser, on werift, driven by the test over
// standard input and output: one JSON object per line each way.
//
// argv[2]: {"negotiated": bool, "labels": [extra in-band channel labels]}
//   negotiated: the pre-negotiated channels of a signalled session, id 1
//   "control" and id 2 "raw"; otherwise the channels "control" and "raw"
//   (and the extra labels) are announced in band, as a direct session has
//   them.
// Out: {"event":"offer","type","sdp"} once gathering is complete,
//      {"event":"open","label"}, {"event":"close","label"},
//      {"event":"data","label","text","bytes"} per message received,
//      {"event":"state","state"}.
// In:  {"cmd":"answer","sdp"}, {"cmd":"send","label","text"},
//      {"cmd":"closeChannel","label"}, {"cmd":"close"}.
const { RTCPeerConnection } = require("werift");
const { args, out, commands, run, offerWhenGathered } = require("./operator_lines.js");

const pc = new RTCPeerConnection({
  iceServers: [],
  iceUseIpv4: false,
  iceUseIpv6: false,
  iceAdditionalHostAddresses: ["127.0.0.1"],
  iceInterfaceAddresses: { udp4: "127.0.0.1" },
});
pc.connectionStateChange.subscribe((state) => out({ event: "state", state }));

const channels = new Map();
function watch(label, dc) {
  channels.set(label, dc);
  dc.stateChanged.subscribe((state) => {
    if (state === "open") out({ event: "open", label });
    if (state === "closed") out({ event: "close", label });
  });
  dc.onMessage.subscribe((data) => {
    const buf = Buffer.isBuffer(data) ? data : Buffer.from(data);
    out({ event: "data", label, text: buf.toString("latin1"), bytes: buf.length });
  });
}

if (args.negotiated) {
  watch("control", pc.createDataChannel("control", { negotiated: true, id: 1 }));
  watch("raw", pc.createDataChannel("raw", { negotiated: true, id: 2 }));
} else {
  for (const label of ["control", "raw", ...(args.labels || [])]) {
    watch(label, pc.createDataChannel(label));
  }
}

// A failed command is reported on standard error; the operator goes on.
const guarded = (fn) => (cmd) =>
  Promise.resolve()
    .then(() => fn(cmd))
    .catch((e) => process.stderr.write(String(e.stack || e) + "\n"));

commands({
  answer: guarded(async (cmd) => {
    await pc.setRemoteDescription({ type: "answer", sdp: cmd.sdp });
  }),
  send: guarded((cmd) => channels.get(cmd.label).send(Buffer.from(cmd.text, "latin1"))),
  closeChannel: guarded((cmd) => channels.get(cmd.label).close()),
  close: guarded(async () => {
    await pc.close();
    process.exit(0);
  }),
});

run(() => offerWhenGathered(pc));
