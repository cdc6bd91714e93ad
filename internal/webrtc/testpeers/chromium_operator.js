// The operator's side of a signalled session in Chromium (driven by
// playwright-core), with the line protocol of werift_operator.js: one
// pre-negotiated channel, counting what it receives. Run only inside a
// private network namespace.
const fs = require("fs");
const os = require("os");
const path = require("path");
const { chromium } = require("playwright-core");
const { args, out, commands, run } = require("./operator_lines.js");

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

  commands({
    answer: async (cmd) => {
      await page.evaluate((s) => pc.setRemoteDescription({ type: "answer", sdp: s }), cmd.sdp);
      for (let i = 0; i < 300; i++) {
        if (await page.evaluate(() => window.opened)) {
          out({ event: "open", id: args.channel });
          break;
        }
        await new Promise((r) => setTimeout(r, 100));
      }
    },
    report: async (cmd) => {
      out({ event: "report", id: cmd.id, bytes: await page.evaluate(() => window.got), bad: 0 });
    },
    send: async (cmd) => {
      await page.evaluate(({ n, chunk }) => {
        const buf = new Uint8Array(chunk);
        for (let sent = 0; sent < n; sent += chunk) dc.send(buf);
      }, { n: cmd.bytes, chunk: cmd.chunk });
      out({ event: "sent", id: cmd.id, bytes: cmd.bytes });
    },
    close: async () => {
      await context.close();
      process.exit(0);
    },
  });
}

run(main);
