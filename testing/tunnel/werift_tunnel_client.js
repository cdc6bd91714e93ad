// The far robot's tunnel client on werift, driven by the test over standard
// input and output, one JSON object per line each way.
//
// argv[2]: {"address": the target for the host}
// Out: {"event":"request","request"} (the tunnel request once gathering is
//      complete, candidates and description kind as numbers),
//      {"event":"state","state"}, {"event":"open","label"},
//      {"event":"data","label","text"}.
// In:  {"cmd":"answer","response"} (the host's tunnel response),
//      {"cmd":"open","label"}, {"cmd":"send","label","text"}.
const readline = require("readline");
const { RTCPeerConnection } = require("werift");

const args = JSON.parse(process.argv[2] || "{}") || {};
const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");

const protocols = { udp: 1, tcp: 2 };
const types = { host: 1, srflx: 2, prflx: 3, relay: 4 };
const name = (table, n) => Object.keys(table).find((k) => table[k] === n) || "unknown";

// "candidate:<foundation> <component> <transport> <priority> <address> <port>
// typ <type> [raddr <a> rport <p>] [tcptype <t>]" as the tunnel's record.
function toRecord(text) {
  const f = text.replace(/^a=/, "").replace(/^candidate:/, "").trim().split(/\s+/);
  const c = {
    foundation: f[0],
    priority: Number(f[3]),
    address: f[4],
    protocol: protocols[f[2].toLowerCase()] || 0,
    port: Number(f[5]),
    type: types[f[7]] || 0,
    component: Number(f[1]),
    relatedAddress: "",
    relatedPort: 0,
    tcpType: "",
  };
  for (let i = 8; i + 1 < f.length; i += 2) {
    if (f[i] === "raddr") c.relatedAddress = f[i + 1];
    if (f[i] === "rport") c.relatedPort = Number(f[i + 1]);
    if (f[i] === "tcptype") c.tcpType = f[i + 1];
  }
  return c;
}

function fromRecord(c) {
  let text = `candidate:${c.foundation} ${c.component} ${name(protocols, c.protocol)} ${c.priority} ${c.address} ${c.port} typ ${name(types, c.type)}`;
  if (c.relatedAddress) text += ` raddr ${c.relatedAddress} rport ${c.relatedPort}`;
  if (c.tcpType) text += ` tcptype ${c.tcpType}`;
  return text;
}

const pc = new RTCPeerConnection({
  iceServers: [],
  iceUseIpv4: false,
  iceUseIpv6: false,
  iceAdditionalHostAddresses: ["127.0.0.1"],
  iceInterfaceAddresses: { udp4: "127.0.0.1" },
});
pc.connectionStateChange.subscribe((state) => out({ event: "state", state }));
pc.createDataChannel("data");
const channels = new Map();

async function main() {
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((resolve) => {
    if (pc.iceGatheringState === "complete") resolve();
    pc.iceGatheringStateChange.subscribe((s) => s === "complete" && resolve());
    setTimeout(resolve, 10000);
  });
  const sdp = pc.localDescription.sdp;
  const candidates = sdp
    .split(/\r?\n/)
    .filter((l) => l.startsWith("a=candidate:"))
    .map(toRecord);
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
    dc.stateChanged.subscribe((state) => state === "open" && out({ event: "open", label: cmd.label }));
    dc.onMessage.subscribe((data) =>
      out({ event: "data", label: cmd.label, text: (Buffer.isBuffer(data) ? data : Buffer.from(data)).toString() }));
  } else if (cmd.cmd === "send") {
    channels.get(cmd.label).send(Buffer.from(cmd.text));
  }
});

main();
