// The far robot's tunnel client on werift, driven by the test over standard
// input and output, one JSON object per line each way.
//
// argv[2]: {"address": the target for the host}
// Out: {"event":"request","request"} (the tunnel request once gathering is
//      complete, candidates and description kind as numbers),
//      {"event":"state","state"}, {"event":"open","label"},
//      {"event":"closed","label"}, {"event":"data","label","text"}.
// In:  {"cmd":"answer","response"} (the host's tunnel response),
//      {"cmd":"open","label"}, {"cmd":"send","label","text"} (with "repeat":
//      the text sent that many times, one message each).
const readline = require("readline");
const { RTCPeerConnection } = require("werift");
const { fromRecord, sdpRecords, loopbackConfig, gathered } = require("./tunnel_records");

const args = JSON.parse(process.argv[2] || "{}") || {};
const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");

const pc = new RTCPeerConnection(loopbackConfig);
pc.connectionStateChange.subscribe((state) => out({ event: "state", state }));
pc.createDataChannel("data");
const channels = new Map();

async function main() {
  await pc.setLocalDescription(await pc.createOffer());
  await gathered(pc);
  const sdp = pc.localDescription.sdp;
  const candidates = sdpRecords(sdp);
  out({ event: "request", request: { address: args.address, sdp: { type: 1, sdp }, candidates } });
}

readline.createInterface({ input: process.stdin }).on("line", async (line) => {
  const cmd = JSON.parse(line);
  if (cmd.cmd === "answer") {
    await pc.setRemoteDescription({ type: "answer", sdp: cmd.response.sdp.sdp });
    for (const c of cmd.response.candidates) {
      await pc.addIceCandidate({ candidate: fromRecord(c), sdpMLineIndex: 0 });
    }
  } else if (cmd.cmd === "open") {
    const dc = pc.createDataChannel(cmd.label);
    channels.set(cmd.label, dc);
    dc.stateChanged.subscribe((state) => {
      if (state === "open") out({ event: "open", label: cmd.label });
      if (state === "closed") out({ event: "closed", label: cmd.label });
    });
    dc.onMessage.subscribe((data) =>
      out({ event: "data", label: cmd.label, text: (Buffer.isBuffer(data) ? data : Buffer.from(data)).toString() }));
  } else if (cmd.cmd === "send") {
    for (let i = 0; i < (cmd.repeat || 1); i++) channels.get(cmd.label).send(Buffer.from(cmd.text));
  }
});

main();
