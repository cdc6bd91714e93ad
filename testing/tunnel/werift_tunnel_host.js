// The far robot's tunnel host on werift, driven by the test over standard
// input and output, one JSON object per line each way.
//
// argv[2]: {"target": the TCP address, host and port, each channel goes to}
// In:  {"cmd":"offer","request"} (the tunnel request a client sent, with
//      its candidates and description kind as numbers).
// Out: {"event":"response","response"} (the tunnel response: an id, the
//      answer and every gathered candidate), {"event":"state","state"},
//      {"event":"channel","label"} (a channel paired with a new connection
//      to the target).
const net = require("net");
const readline = require("readline");
const { RTCPeerConnection } = require("werift");
const { fromRecord, sdpRecords, loopbackConfig, gathered } = require("./tunnel_records");

const args = JSON.parse(process.argv[2] || "{}") || {};
const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");

const pc = new RTCPeerConnection(loopbackConfig);
pc.connectionStateChange.subscribe((state) => out({ event: "state", state }));

// Every channel, "data" included, is carried to a connection of its own;
// what arrives before the connection is up waits for it.
pc.onDataChannel.subscribe((dc) => {
  const colon = args.target.lastIndexOf(":");
  const target = { host: args.target.slice(0, colon), port: Number(args.target.slice(colon + 1)) };
  const socket = net.connect(target, () => out({ event: "channel", label: dc.label }));
  dc.onMessage.subscribe((data) => socket.write(Buffer.isBuffer(data) ? data : Buffer.from(data)));
  socket.on("data", (bytes) => dc.send(bytes));
  socket.on("error", () => dc.close());
  socket.on("end", () => dc.close());
  dc.stateChanged.subscribe((state) => state === "closed" && socket.destroy());
});

readline.createInterface({ input: process.stdin }).on("line", async (line) => {
  const cmd = JSON.parse(line);
  if (cmd.cmd !== "offer") return;
  await pc.setRemoteDescription({ type: "offer", sdp: cmd.request.sdp.sdp });
  for (const c of cmd.request.candidates) {
    await pc.addIceCandidate({ candidate: fromRecord(c), sdpMLineIndex: 0 }).catch(() => {});
  }
  await pc.setLocalDescription(await pc.createAnswer());
  await gathered(pc);
  const sdp = pc.localDescription.sdp;
  const candidates = sdpRecords(sdp);
  out({ event: "response", response: { id: "werift-host-00000000", sdp: { type: 3, sdp }, candidates } });
});
