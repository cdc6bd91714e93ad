// The operator's side of a signalled session on node-datachannel, with the
// line protocol of werift_operator.js (data channels only).
const nodeDataChannel = require("node-datachannel");
const { args, out, expect, receive, report, send, commands } = require("./operator_lines.js");

const pc = new nodeDataChannel.PeerConnection("operator", {
  iceServers: [],
  bindAddress: "127.0.0.1",
  enableIceTcp: false,
});
pc.onStateChange((state) => out({ event: "state", state }));

const channels = new Map();
for (const id of args.channels || []) {
  const dc = pc.createDataChannel(`ch${id}`, { negotiated: true, id });
  channels.set(id, dc);
  expect(id);
  dc.onOpen(() => out({ event: "open", id }));
  dc.onMessage((msg) => receive(id, msg));
}

function sendOn(id, total, chunk) {
  const dc = channels.get(id);
  return send(id, total, chunk, {
    buffered: () => dc.bufferedAmount(),
    drain: () => new Promise((r) => setTimeout(r, 5)),
    write: (buf) => dc.sendMessageBinary(buf),
  });
}

let offered = false;
function offer() {
  const d = pc.localDescription();
  if (offered || !d || !/a=candidate/.test(d.sdp)) return;
  offered = true;
  out({ event: "offer", type: d.type, sdp: d.sdp });
}
pc.onGatheringStateChange((state) => {
  if (state === "complete") offer();
});
// Gathering on a loaded machine does not always report "complete"; the
// loopback host candidate is all the agent needs, so offer with what is there.
const fallback = setInterval(() => {
  offer();
  if (offered) clearInterval(fallback);
}, 2000);
pc.setLocalDescription("offer");

commands({
  answer: (cmd) => pc.setRemoteDescription(cmd.sdp, "answer"),
  send: (cmd) => sendOn(cmd.id, cmd.bytes, cmd.chunk),
  report: (cmd) => report(cmd.id),
  close: () => {
    pc.close();
    nodeDataChannel.cleanup();
    process.exit(0);
  },
});
