// A page in Chromium (driven by playwright-core) that calls the gateway's
// gRPC-Web endpoint from another origin, so that the browser itself sends
// the CORS preflight and decides what the page may read. Run only inside a
// private network namespace.
//
//   node chromium_cors_peer.js '{"page": URL, "url": METHOD_URL, "token": T}'
//       one JSON line per call {"case", "status", "grpcStatus" (a header the
//       page could read, or null), "trailer" (the last frame's text), "error"}.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const {chromium} = require('playwright-core');

const args = JSON.parse(process.argv[2] || '{}');

(async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'gateway-cors-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = await context.newPage();
    await page.goto(args.page);
    for (const kind of ['none', 'valid']) {
      const result = await page.evaluate(async ({url, token, kind}) => {
        const headers = {'content-type': 'application/grpc-web+proto', 'x-grpc-web': '1', 'r-p': 'p1', 'r-cs': 'cs1'};
        if (kind === 'valid') headers.authorization = token;
        try {
          const res = await fetch(url, {method: 'POST', headers, body: new Uint8Array([0, 0, 0, 0, 0])});
          const bytes = new Uint8Array(await res.arrayBuffer());
          // The last frame, when there is one: the trailer.
          let at = 0;
          let trailer = '';
          while (at + 5 <= bytes.length) {
            const n = (bytes[at + 1] << 24) | (bytes[at + 2] << 16) | (bytes[at + 3] << 8) | bytes[at + 4];
            if (bytes[at] === 0x80) trailer = new TextDecoder().decode(bytes.slice(at + 5, at + 5 + n));
            at += 5 + n;
          }
          return {status: res.status, grpcStatus: res.headers.get('grpc-status'), trailer, error: ''};
        } catch (e) {
          return {status: 0, grpcStatus: null, trailer: '', error: String(e)};
        }
      }, {url: args.url, token: args.token, kind});
      process.stdout.write(JSON.stringify({case: kind, ...result}) + '\n');
    }
  } finally {
    await context.close();
    fs.rmSync(profile, {recursive: true, force: true});
  }
})();
