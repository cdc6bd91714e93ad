// A browser at the RTP-to-WebRTC gateway (the "mediabridge" kind), on
// werift, driven by the test over standard input and output: one JSON
// object per line each way.
//
// argv[2]: {"base": "http://127.0.0.1:PORT", "token": "..."}
// Out: {"event":"configs","status","body"}, {"event":"answer","status","body"},
//      {"event":"open"}, {"event":"state","state"}, {"event":"message","text"},
//      {"event":"video","payloadType","ssrc"} (first packet),
//      {"event":"report","video","audio"} (packets received so far).
// In:  {"cmd":"send","text"}, {"cmd":"report"}, {"cmd":"closeChannel"}, {"cmd":"close"}.
const readline = require("readline");
const { RTCPeerConnection, RTCRtpCodecParameters } = require("werift");
const { loopbackMediaConfig } = require("./operator_lines.js");

const args = JSON.parse(process.argv[2] || "{}");
const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");
const auth = { Authorization: "Bearer " + args.token };

const pc = new RTCPeerConnection(
  loopbackMediaConfig({ audio: [new RTCRtpCodecParameters({ mimeType: "audio/opus", clockRate: 48000, channels: 2 })] }),
);
pc.connectionStateChange.subscribe((state) => out({ event: "state", state }));

let video = 0;
let audio = 0;
pc.addTransceiver("video", { direction: "recvonly" }).onTrack.subscribe((track) => {
  track.onReceiveRtp.subscribe((rtp) => {
    if (video++ === 0) out({ event: "video", payloadType: rtp.header.payloadType, ssrc: rtp.header.ssrc });
  });
});
pc.addTransceiver("audio", { direction: "recvonly" }).onTrack.subscribe((track) => {
  track.onReceiveRtp.subscribe(() => audio++);
});

const dc = pc.createDataChannel("telemetry");
dc.stateChanged.subscribe((state) => {
  if (state === "open") out({ event: "open" });
});
dc.onMessage.subscribe((data) => out({ event: "message", text: data.toString() }));

async function main() {
  const configs = await fetch(args.base + "/sdp/configs", { headers: auth });
  out({ event: "configs", status: configs.status, body: await configs.text() });

  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((resolve) => {
    if (pc.iceGatheringState === "complete") return resolve();
    pc.iceGatheringStateChange.subscribe((s) => s === "complete" && resolve());
    setTimeout(resolve, 10000);
  });
  const offer = Buffer.from(JSON.stringify({ type: "offer", sdp: pc.localDescription.sdp })).toString("base64");
  const res = await fetch(args.base + "/sdp", {
    method: "POST",
    headers: { ...auth, "Content-Type": "application/json" },
    body: JSON.stringify({ sdp: offer }),
  });
  const body = await res.text();
  out({ event: "answer", status: res.status, body });
  if (res.status !== 200) return;
  const answer = JSON.parse(Buffer.from(JSON.parse(body).answer, "base64").toString());
  await pc.setRemoteDescription(answer);
}

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  const cmd = JSON.parse(line);
  if (cmd.cmd === "send") dc.send(cmd.text);
  if (cmd.cmd === "report") out({ event: "report", video, audio });
  if (cmd.cmd === "closeChannel") dc.close();
  if (cmd.cmd === "close") pc.close().then(() => process.exit(0));
});

main().catch((e) => {
  out({ event: "error", message: String(e && e.stack ? e.stack : e) });
});
