// The operator's side of a signalled session in Chromium (driven by
// playwright-core), with the line protocol of werift_operator.js: one
// pre-negotiated channel, counting what it receives. Run only inside a
// private network namespace.
const fs = require("fs");
const os = require("os");
const path = require("path");
const readline = require("readline");
const { chromium } = require("playwright-core");

const args = JSON.parse(process.argv[2] || "{}");
const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "operator-profile-"));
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
  const sdp = await page.evaluate(async (id) => {
    window.pc = new RTCPeerConnection({ iceServers: [] });
    window.dc = pc.createDataChannel("operator", { negotiated: true, id });
    dc.binaryType = "arraybuffer";
    window.got = 0;
    window.opened = false;
    dc.onopen = () => { window.opened = true; };
    dc.onmessage = (e) => { window.got += e.data.byteLength; };
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === "complete") return resolve();
      pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === "complete") resolve(); };
      setTimeout(resolve, 5000);
    });
    return pc.localDescription.sdp;
  }, args.channel);
  out({ event: "offer", type: "offer", sdp });

  readline.createInterface({ input: process.stdin }).on("line", async (line) => {
    const cmd = JSON.parse(line);
    if (cmd.cmd === "answer") {
      await page.evaluate((s) => pc.setRemoteDescription({ type: "answer", sdp: s }), cmd.sdp);
      for (let i = 0; i < 300; i++) {
        if (await page.evaluate(() => window.opened)) {
          out({ event: "open", id: args.channel });
          break;
        }
        await new Promise((r) => setTimeout(r, 100));
      }
    } else if (cmd.cmd === "report") {
      out({ event: "report", id: cmd.id, bytes: await page.evaluate(() => window.got), bad: 0 });
    } else if (cmd.cmd === "send") {
      await page.evaluate(({ n, chunk }) => {
        const buf = new Uint8Array(chunk);
        for (let sent = 0; sent < n; sent += chunk) dc.send(buf);
      }, { n: cmd.bytes, chunk: cmd.chunk });
      out({ event: "sent", id: cmd.id, bytes: cmd.bytes });
    } else if (cmd.cmd === "close") {
      await context.close();
      process.exit(0);
    }
  });
}

main().catch((e) => {
  process.stderr.write(String(e.stack || e) + "\n");
  process.exit(1);
});
