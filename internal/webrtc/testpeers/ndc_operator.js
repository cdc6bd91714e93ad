// The operator's side of a signalled session on node-datachannel, with the
// line protocol of werift_operator.js (data channels only).
const readline = require("readline");
const nodeDataChannel = require("node-datachannel");

const args = JSON.parse(process.argv[2] || "{}");
const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");

const pc = new nodeDataChannel.PeerConnection("operator", {
  iceServers: [],
  bindAddress: "127.0.0.1",
  enableIceTcp: false,
});
pc.onStateChange((state) => out({ event: "state", state }));

const channels = new Map();
const received = new Map();
for (const id of args.channels || []) {
  const dc = pc.createDataChannel(`ch${id}`, { negotiated: true, id });
  channels.set(id, dc);
  received.set(id, { bytes: 0, bad: 0 });
  dc.onOpen(() => out({ event: "open", id }));
  dc.onMessage((msg) => {
    const r = received.get(id);
    const buf = Buffer.isBuffer(msg) ? msg : Buffer.from(msg);
    for (let i = 0; i < buf.length; i++) {
      if (buf[i] !== (r.bytes + i) % 251) r.bad++;
    }
    r.bytes += buf.length;
  });
}

function pattern(offset, n) {
  const buf = Buffer.alloc(n);
  for (let i = 0; i < n; i++) buf[i] = (offset + i) % 251;
  return buf;
}

async function send(id, total, chunk) {
  const dc = channels.get(id);
  let offset = 0;
  while (offset < total) {
    if (dc.bufferedAmount() > 1024 * 1024) {
      await new Promise((r) => setTimeout(r, 5));
      continue;
    }
    const n = Math.min(chunk, total - offset);
    dc.sendMessageBinary(pattern(offset, n));
    offset += n;
  }
  out({ event: "sent", id, bytes: total });
}

let offered = false;
pc.onGatheringStateChange((state) => {
  if (state === "complete" && !offered) {
    offered = true;
    const d = pc.localDescription();
    out({ event: "offer", type: d.type, sdp: d.sdp });
  }
});
pc.setLocalDescription("offer");

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  const cmd = JSON.parse(line);
  if (cmd.cmd === "answer") {
    pc.setRemoteDescription(cmd.sdp, "answer");
  } else if (cmd.cmd === "send") {
    send(cmd.id, cmd.bytes, cmd.chunk);
  } else if (cmd.cmd === "report") {
    const r = received.get(cmd.id);
    out({ event: "report", id: cmd.id, bytes: r.bytes, bad: r.bad });
  } else if (cmd.cmd === "close") {
    pc.close();
    nodeDataChannel.cleanup();
    process.exit(0);
  }
});
