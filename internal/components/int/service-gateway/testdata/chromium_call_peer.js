// A page in Chromium (driven by playwright-core) that calls the gateway's
// gRPC-Web CallService from another origin, so that the browser itself
// sends the CORS preflight and decides what the page may read. Run only
// inside a private network namespace.
//
//   node chromium_call_peer.js '{"page": URL, "url": METHOD_URL, "body": HEX, "headers": {...}}'
//       one JSON line {"status", "frames" (data frames read), "trailer" (the
//       last frame's text), "error"}.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const {chromium} = require('playwright-core');

const args = JSON.parse(process.argv[2] || '{}');

(async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'service-gateway-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = await context.newPage();
    await page.goto(args.page);
    const result = await page.evaluate(async ({url, body, headers}) => {
      const bytes = new Uint8Array(body.match(/../g).map((h) => parseInt(h, 16)));
      const all = Object.assign({'content-type': 'application/grpc-web+proto', 'x-grpc-web': '1'}, headers);
      try {
        const res = await fetch(url, {method: 'POST', headers: all, body: bytes});
        const answer = new Uint8Array(await res.arrayBuffer());
        let at = 0;
        let frames = 0;
        let trailer = '';
        while (at + 5 <= answer.length) {
          const n = (answer[at + 1] << 24) | (answer[at + 2] << 16) | (answer[at + 3] << 8) | answer[at + 4];
          if (answer[at] === 0x80) {
            trailer = new TextDecoder().decode(answer.slice(at + 5, at + 5 + n));
          } else {
            ++frames;
          }
          at += 5 + n;
        }
        return {status: res.status, frames, trailer, error: ''};
      } catch (e) {
        return {status: 0, frames: 0, trailer: '', error: String(e)};
      }
    }, {url: args.url, body: args.body, headers: args.headers});
    process.stdout.write(JSON.stringify(result) + '\n');
  } finally {
    await context.close();
    fs.rmSync(profile, {recursive: true, force: true});
  }
})();
