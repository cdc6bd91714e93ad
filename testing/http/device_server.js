// A loopback HTTP device for the tests of the OpenAPI-described device
// component, on node:http alone. It listens on 127.0.0.1 on a port the
// system picks, prints {"port": N} once listening, and records every
// request (method, path, query, headers), which GET /__requests lists.
// GET /__connections gives the number of open connections.
//
//   node device_server.js [fmp4-file]
//
// Endpoints: /status JSON, /text text, /missing a 404 with a JSON body,
// /robots/<id> JSON, /events three server-sent events ([1,2], hello, test),
// /ticks an event every 100 ms until the client leaves, /jpeg a
// multipart/x-mixed-replace stream of three JPEG parts, /video the fMP4
// file as video/mp4, /endless a body without end, /slow an answer after
// 300 ms; anything else echoes its method and path as JSON.
'use strict';
const http = require('node:http');
const fs = require('node:fs');

const video = process.argv[2] ? fs.readFileSync(process.argv[2]) : Buffer.alloc(0);
const requests = [];
let open = 0;

function json(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, {'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body)});
  res.end(body);
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://device');
  const path = url.pathname;
  if (path === '/__requests') {
    return json(res, 200, requests);
  }
  if (path === '/__connections') {
    return json(res, 200, {open});
  }
  const query = {};
  for (const [k, v] of url.searchParams) {
    if (!(k in query)) query[k] = v;
  }
  let body = '';
  req.on('data', (chunk) => { body += chunk; });
  req.on('end', () => {
    requests.push({method: req.method, path, rawPath: req.url.split('?')[0], query, headers: req.headers, body});
    if (path === '/status') {
      return json(res, 200, {ok: true, n: requests.length});
    }
    if (path === '/text') {
      res.writeHead(200, {'Content-Type': 'text/plain'});
      return res.end('hello');
    }
    if (path === '/missing') {
      return json(res, 404, {error: 'not here'});
    }
    if (path.startsWith('/robots/')) {
      return json(res, 200, {id: decodeURIComponent(path.slice('/robots/'.length))});
    }
    if (path === '/events') {
      res.writeHead(200, {'Content-Type': 'text/event-stream'});
      return res.end('data: [1,2]\n\ndata: hello\n\ndata: test\n\n');
    }
    if (path === '/ticks') {
      res.writeHead(200, {'Content-Type': 'text/event-stream'});
      let n = 0;
      const timer = setInterval(() => res.write(`data: {"tick":${++n}}\n\n`), 100);
      res.on('close', () => clearInterval(timer));
      return;
    }
    if (path === '/jpeg') {
      res.writeHead(200, {'Content-Type': 'multipart/x-mixed-replace; boundary=frame'});
      for (const part of ['one', 'two', 'three']) {
        const jpeg = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff]), Buffer.from(part)]);
        res.write(`--frame\r\nContent-Type: image/jpeg\r\nContent-Length: ${jpeg.length}\r\n\r\n`);
        res.write(jpeg);
        res.write('\r\n');
      }
      return res.end('--frame--\r\n');
    }
    if (path === '/video') {
      res.writeHead(200, {'Content-Type': 'video/mp4', 'Content-Length': video.length});
      return res.end(video);
    }
    if (path === '/endless') {
      res.writeHead(200, {'Content-Type': 'application/octet-stream'});
      const chunk = Buffer.alloc(1 << 16, 0x78);
      const pump = () => {
        while (res.write(chunk)) {}
      };
      res.on('drain', pump);
      return pump();
    }
    if (path === '/slow') {
      return setTimeout(() => json(res, 200, {slow: true}), 300);
    }
    return json(res, 200, {method: req.method, path});
  });
});

server.on('connection', (socket) => {
  open++;
  socket.on('close', () => { open--; });
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({port: server.address().port}) + '\n');
});
// The test ends the server by closing its input.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
