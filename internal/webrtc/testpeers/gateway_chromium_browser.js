// A browser at the RTP-to-WebRTC gateway (the "mediabridge" kind) in
// Chromium, driven by playwright-core, with the line protocol of
// gateway_werift_browser.js. The HTTP requests go from this script; the
// page holds the peer connection, whose video it decodes. Run only inside a
// private network namespace.
//
// Out, besides the events of the werift browser: {"event":"report","video",
// "framesDecoded"} (from the page's statistics).
const fs = require("fs");
const os = require("os");
const path = require("path");
const readline = require("readline");
const { chromium } = require("playwright-core");

const args = JSON.parse(process.argv[2] || "{}");
const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");
const auth = { Authorization: "Bearer " + args.token };

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "gateway-browser-profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
    ],
  });
  const page = await context.newPage();
  await page.exposeFunction("report", (o) => out(o));

  const configs = await fetch(args.base + "/sdp/configs", { headers: auth });
  const configBody = await configs.text();
  out({ event: "configs", status: configs.status, body: configBody });

  const offer = await page.evaluate(async (config) => {
    window.pc = new RTCPeerConnection(config);
    pc.addTransceiver("video", { direction: "recvonly" });
    pc.addTransceiver("audio", { direction: "recvonly" });
    window.dc = pc.createDataChannel("telemetry");
    dc.onopen = () => window.report({ event: "open" });
    dc.onmessage = (e) => window.report({ event: "message", text: String(e.data) });
    pc.onconnectionstatechange = () => window.report({ event: "state", state: pc.connectionState });
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === "complete") return resolve();
      pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === "complete") resolve(); };
      setTimeout(resolve, 5000);
    });
    return { type: "offer", sdp: pc.localDescription.sdp };
  }, JSON.parse(configBody));

  const res = await fetch(args.base + "/sdp", {
    method: "POST",
    headers: { ...auth, "Content-Type": "application/json" },
    body: JSON.stringify({ sdp: Buffer.from(JSON.stringify(offer)).toString("base64") }),
  });
  const body = await res.text();
  out({ event: "answer", status: res.status, body });
  if (res.status !== 200) return;
  const answer = JSON.parse(Buffer.from(JSON.parse(body).answer, "base64").toString());
  await page.evaluate((a) => pc.setRemoteDescription(a), answer);

  readline.createInterface({ input: process.stdin }).on("line", async (line) => {
    const cmd = JSON.parse(line);
    if (cmd.cmd === "send") await page.evaluate((t) => dc.send(t), cmd.text);
    if (cmd.cmd === "report") {
      const stats = await page.evaluate(async () => {
        let video = 0;
        let framesDecoded = 0;
        (await pc.getStats()).forEach((s) => {
          if (s.type === "inbound-rtp" && s.kind === "video") {
            video = s.packetsReceived || 0;
            framesDecoded = s.framesDecoded || 0;
          }
        });
        return { video, framesDecoded };
      });
      out({ event: "report", ...stats });
    }
    if (cmd.cmd === "close") {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
      process.exit(0);
    }
  });
}

main().catch((e) => out({ event: "error", message: String(e && e.stack ? e.stack : e) }));
