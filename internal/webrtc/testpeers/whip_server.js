// A WHIP ingest server on 127.0.0.1 for the WHIP client's tests: werift
// answers the offers; every request is reported. One JSON object per line
// each way on standard input and output.
//
// argv[2]: {"options": "links" | "405" | "204",   how OPTIONS answers
//           "links": [Link header values],          for OPTIONS "links" and the probe
//           "post": "answer" | "refuse" | "200",    how session POSTs answer
//           "location": text,                       the Location of a 201 ("/whip/res/<n>" when absent)
//           "patch": status}                        PATCH answer (204 when absent)
// Out: {"event":"listening","port"}
//      {"event":"request","method","path","contentType","body","authorization"}
//      {"event":"state","session","state"}   werift's connection state
//      {"event":"rtp","session","ts","marker","at","payload","count"}  every received packet (payload as text, at: ms)
//      {"event":"sr","session","ntpUnixMs","rtp","packets","octets"}
// In:  {"cmd":"drop"}   closes every session's connection from this side
const http = require("http");
const readline = require("readline");
const { RTCPeerConnection } = require("werift");
const { loopbackMediaConfig } = require("./operator_lines.js");

const args = JSON.parse(process.argv[2] || "{}");
const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");

const sessions = new Map();
let next = 0;

function newPeer(id) {
  const pc = new RTCPeerConnection(loopbackMediaConfig());
  pc.connectionStateChange.subscribe((state) => out({ event: "state", session: id, state }));
  let count = 0;
  pc.onTransceiverAdded.subscribe((transceiver) => {
    transceiver.receiver.onRtcp.subscribe((packet) => {
      if (packet.type !== 200) return;
      const ntp = packet.senderInfo.ntpTimestamp;
      const seconds = Number(ntp >> 32n);
      const fraction = Number(ntp & 0xffffffffn);
      out({
        event: "sr",
        session: id,
        ntpUnixMs: (seconds - 2208988800) * 1000 + (fraction / 4294967296) * 1000,
        rtp: packet.senderInfo.rtpTimestamp,
        packets: packet.senderInfo.packetCount,
        octets: packet.senderInfo.octetCount,
      });
    });
    transceiver.onTrack.subscribe((track) => {
      track.onReceiveRtp.subscribe((rtp) => {
        count++;
        out({ event: "rtp", session: id, ts: rtp.header.timestamp, marker: rtp.header.marker, at: Date.now(), payload: rtp.payload.toString("latin1"), count });
      });
    });
  });
  return pc;
}

async function answer(offer, id) {
  const pc = newPeer(id);
  sessions.set(id, pc);
  await pc.setRemoteDescription({ type: "offer", sdp: offer });
  await pc.setLocalDescription(await pc.createAnswer());
  if (pc.iceGatheringState !== "complete") {
    await new Promise((resolve) => {
      const sub = pc.iceGatheringStateChange.subscribe((s) => {
        if (s === "complete") {
          sub.unSubscribe();
          resolve();
        }
      });
    });
  }
  return pc.localDescription.sdp;
}

async function handle(req, body, res) {
  const path = req.url;
  out({
    event: "request",
    method: req.method,
    path,
    contentType: req.headers["content-type"] || "",
    authorization: req.headers["authorization"] || "",
    body,
  });
  const links = args.links || [];
  if (req.method === "OPTIONS") {
    const mode = args.options || "405";
    if (mode === "links") {
      res.writeHead(200, { Link: links });
    } else {
      res.writeHead(Number(mode));
    }
    return res.end();
  }
  if (req.method === "POST") {
    if (body.includes("a=ssrc:2614575544 cname:test")) {
      // The probe: its ICE servers and a temporary session.
      res.writeHead(201, { Link: links, Location: "/whip/probe" });
      return res.end();
    }
    const mode = args.post || "answer";
    if (mode === "refuse") {
      res.writeHead(503, { "Content-Type": "text/plain" });
      return res.end("no capacity");
    }
    const id = next++;
    const sdp = await answer(body, id);
    const location = args.location || `/whip/res/${id}`;
    res.writeHead(mode === "200" ? 200 : 201, { "Content-Type": "application/sdp", Location: location });
    return res.end(sdp);
  }
  if (req.method === "PATCH") {
    const m = /res\/(\d+)/.exec(path);
    const pc = m ? sessions.get(Number(m[1])) : undefined;
    if (pc) {
      for (const line of body.split("\r\n")) {
        if (line.startsWith("a=candidate:")) {
          await pc.addIceCandidate({ candidate: line.substring(2), sdpMid: "0", sdpMLineIndex: 0 }).catch(() => {});
        }
      }
    }
    res.writeHead(args.patch || 204);
    return res.end();
  }
  if (req.method === "DELETE") {
    const m = /res\/(\d+)/.exec(path);
    if (m && sessions.has(Number(m[1]))) {
      sessions.get(Number(m[1])).close();
      sessions.delete(Number(m[1]));
      res.writeHead(200);
    } else {
      res.writeHead(404);
    }
    return res.end();
  }
  res.writeHead(405);
  res.end();
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    handle(req, Buffer.concat(chunks).toString("utf8"), res).catch((e) => {
      out({ event: "error", message: String(e) });
      res.writeHead(500);
      res.end(String(e));
    });
  });
});
server.listen(0, "127.0.0.1", () => out({ event: "listening", port: server.address().port }));

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  const cmd = JSON.parse(line);
  if (cmd.cmd === "drop") {
    for (const [id, pc] of sessions) {
      pc.close();
      sessions.delete(id);
    }
  }
});
process.stdin.on("end", () => process.exit(0));
