// A camera payload that offers its live video and audio over WebRTC: werift
// sends a "video" track (H.264, payload 96) and an "audio" track (Opus,
// payload 111), each fed by gst-launch-1.0 over loopback UDP.
//
// argv[2]: {"https": {"port", "cert", "key", "token"},   serve the signalling endpoint
//           "id": number,                                 the offer id (7 when absent)
//           "offers": [kind, ...],                        what each GET answers in turn, then "ok":
//              "ok" | "notjson" | "noid" | "idtext" | "nosdp" | "badbase64" | "badsdp" | "500"
//           "streamId": text,                             the msid stream id ("spotcam" when absent)
//           "trackIds": {"video", "audio"},               the msid track ids
//           "frames": n,                                  video buffers gst sends per peer (endless when absent)
//           "vp8": true,                                  VP8 (payload 97) offered before H.264
//           "consentTimeout": s}                          a connection is let go this long after the agent's
//                                                         last answer to a consent check (30 s when absent),
//                                                         checked every fifth of it
// Without "https" it signals on standard input and output instead:
//   In:  {"cmd":"offer"} -> {"event":"offer","id","sdp"} (sdp in plain text)
//        {"cmd":"answer","sdp"}
// Always:
//   In:  {"cmd":"close"}   closes the current peer connection from this side
//        {"cmd":"count"} -> {"event":"count","open"}   connections not closed, failed or disconnected
//   Out: {"event":"listening","port"}
//        {"event":"request","method","path","authorized","contentType","body"}
//        {"event":"answered","id","sdp"}   an answer POSTed (sdp decoded)
//        {"event":"state","peer","state"}  werift's connection state of peer n
//        {"event":"peers","open"}          connections not closed yet, after each change
const https = require("https");
const fs = require("fs");
const dgram = require("dgram");
const { spawn } = require("child_process");
const { RTCPeerConnection, RTCRtpCodecParameters, MediaStreamTrack } = require("werift");
const { args, out, commands, run, loopbackMediaConfig } = require("./operator_lines.js");

// werift reads its consent timing from its ICE module's exports at every
// check; that module is not among the package's exports, so it is reached by
// its file, next to the package's entry.
if (args.consentTimeout) {
  const path = require("path");
  const iceBase = require(path.join(path.dirname(require.resolve("werift")), "../../ice/src/iceBase.js"));
  iceBase.CONSENT_TIMEOUT = args.consentTimeout;
  iceBase.CONSENT_INTERVAL = args.consentTimeout / 5;
}

const offerId = args.id ?? 7;
const streamId = args.streamId ?? "spotcam";
const trackIds = { video: "video", audio: "audio", ...(args.trackIds || {}) };
const plans = [...(args.offers || [])];

let peerCount = 0;
const open = new Set();
let current = null;

function mediaConfig() {
  const config = loopbackMediaConfig({
    audio: [
      new RTCRtpCodecParameters({
        mimeType: "audio/opus",
        clockRate: 48000,
        channels: 2,
        payloadType: 111,
        parameters: "minptime=10;useinbandfec=1",
      }),
    ],
  });
  config.codecs.video[0].payloadType = 96;
  if (args.vp8) {
    config.codecs.video.unshift(new RTCRtpCodecParameters({ mimeType: "video/VP8", clockRate: 90000, payloadType: 97 }));
  }
  return config;
}

// Writes the msid line of each media section: "<stream id> <track id>", the
// track id by the section's kind.
function withMsids(sdp) {
  const lines = sdp.split("\r\n").filter((l) => !l.startsWith("a=msid:"));
  const result = [];
  let kind = null;
  for (const line of lines) {
    if (line.startsWith("m=")) {
      kind = line.slice(2).split(" ")[0];
    }
    result.push(line);
    if (line.startsWith("a=mid:") && trackIds[kind] !== undefined) {
      result.push(`a=msid:${streamId} ${trackIds[kind]}`);
    }
  }
  return result.join("\r\n");
}

// One gst-launch-1.0 feeding a track from a UDP port of werift's side.
// Every audio packet carries the marker bit: each Opus frame is an access
// unit of its own (rtpopuspay marks only the first of a talkspurt).
function feed(track, pipeline, pc, markEach = false) {
  const socket = dgram.createSocket("udp4");
  socket.on("message", (msg) => {
    if (markEach && msg.length >= 12) msg[1] |= 0x80;
    track.writeRtp(msg);
  });
  socket.bind(0, "127.0.0.1", () => {
    const port = socket.address().port;
    // The shell ends gst-launch-1.0 once its standard input closes, which it
    // does when this script ends, however it ends.
    const gst = spawn(
      "sh",
      ["-c", 'gst-launch-1.0 "$@" </dev/null & p=$!; cat >/dev/null; kill -9 $p', "sh", "-q", ...pipeline.split(" "),
        "!", "udpsink", "host=127.0.0.1", `port=${port}`],
      { stdio: ["pipe", "ignore", "inherit"] },
    );
    pc.feeders.push({ gst, socket });
  });
}

function stopFeeding(pc) {
  for (const { gst, socket } of pc.feeders) {
    gst.stdin.end();
    socket.close();
  }
  pc.feeders = [];
}

async function newOffer() {
  const id = ++peerCount;
  const pc = new RTCPeerConnection(mediaConfig());
  pc.feeders = [];
  open.add(pc);
  current = pc;
  const video = new MediaStreamTrack({ kind: "video" });
  const audio = new MediaStreamTrack({ kind: "audio" });
  pc.addTransceiver(video, { direction: "sendonly" });
  pc.addTransceiver(audio, { direction: "sendonly" });
  pc.connectionStateChange.subscribe((state) => {
    out({ event: "state", peer: id, state });
    if (state === "connected" && pc.feeders.length === 0) {
      const frames = args.frames ? ` num-buffers=${args.frames}` : "";
      feed(
        video,
        `videotestsrc is-live=true${frames} ! video/x-raw,width=320,height=240,framerate=30/1 ! videoconvert ! ` +
          "video/x-raw,format=I420 ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 ! " +
          "video/x-h264,profile=constrained-baseline ! rtph264pay pt=96 config-interval=-1 mtu=1200",
        pc,
      );
      feed(audio, "audiotestsrc is-live=true ! audioconvert ! audioresample ! opusenc ! rtpopuspay pt=111", pc, true);
    }
    if (state === "closed" || state === "failed" || state === "disconnected") {
      stopFeeding(pc);
      if (open.delete(pc)) out({ event: "peers", open: open.size });
    }
  });
  out({ event: "peers", open: open.size });
  await pc.setLocalDescription(await pc.createOffer());
  for (let i = 0; i < 200 && pc.iceGatheringState !== "complete"; i++) {
    await new Promise((r) => setTimeout(r, 25));
  }
  return withMsids(pc.localDescription.sdp);
}

async function applyAnswer(sdp) {
  if (current === null) throw new Error("no offer made");
  await current.setRemoteDescription({ type: "answer", sdp });
}

async function closeCurrent() {
  if (current !== null) {
    const pc = current;
    current = null;
    stopFeeding(pc);
    await pc.close();
    if (open.delete(pc)) out({ event: "peers", open: open.size });
  }
}

// The body of a GET by the next plan.
async function offerBody(plan) {
  switch (plan) {
    case "notjson":
      return { status: 200, body: "this is not json" };
    case "noid":
      return { status: 200, body: JSON.stringify({ sdp: Buffer.from("v=0").toString("base64") }) };
    case "idtext":
      return { status: 200, body: JSON.stringify({ id: "7", sdp: Buffer.from("v=0").toString("base64") }) };
    case "nosdp":
      return { status: 200, body: JSON.stringify({ id: offerId }) };
    case "badbase64":
      return { status: 200, body: JSON.stringify({ id: offerId, sdp: "***not base64***" }) };
    case "badsdp":
      return { status: 200, body: JSON.stringify({ id: offerId, sdp: Buffer.from("no sdp at all").toString("base64") }) };
    case "500":
      return { status: 500, body: "{}" };
    default: {
      const sdp = await newOffer();
      return { status: 200, body: JSON.stringify({ id: offerId, sdp: Buffer.from(sdp).toString("base64") }) };
    }
  }
}

function serve(options) {
  const server = https.createServer(
    { cert: fs.readFileSync(options.cert), key: fs.readFileSync(options.key) },
    (req, res) => {
      let body = "";
      req.on("data", (chunk) => (body += chunk));
      req.on("end", async () => {
        const authorized = req.headers.authorization === `Bearer ${options.token}`;
        out({
          event: "request",
          method: req.method,
          path: req.url,
          authorized,
          contentType: req.headers["content-type"] || "",
          body,
        });
        try {
          if (!authorized || req.url !== "/h264.sdp") {
            res.writeHead(authorized ? 404 : 401).end();
            return;
          }
          if (req.method === "GET") {
            const answer = await offerBody(plans.length > 0 ? plans.shift() : "ok");
            res.writeHead(answer.status, { "Content-Type": "application/json" }).end(answer.body);
            return;
          }
          if (req.method === "POST") {
            const parsed = JSON.parse(body);
            const sdp = Buffer.from(parsed.sdp, "base64").toString();
            out({ event: "answered", id: parsed.id, sdp, keys: Object.keys(parsed) });
            if (parsed.id !== offerId) {
              res.writeHead(400).end();
              return;
            }
            await applyAnswer(sdp);
            res.writeHead(200, { "Content-Type": "application/json" }).end("{}");
            return;
          }
          res.writeHead(405).end();
        } catch (e) {
          process.stderr.write(String(e.stack || e) + "\n");
          res.writeHead(500).end();
        }
      });
    },
  );
  server.listen(options.port, "127.0.0.1", () => out({ event: "listening", port: server.address().port }));
}

run(async () => {
  commands({
    offer: async () => out({ event: "offer", id: offerId, sdp: await newOffer() }),
    answer: (cmd) => applyAnswer(cmd.sdp).catch((e) => out({ event: "error", message: String(e) })),
    close: () => closeCurrent(),
    count: () => out({ event: "count", open: open.size }),
  });
  if (args.https) serve(args.https);
  else out({ event: "listening", port: 0 });
});
