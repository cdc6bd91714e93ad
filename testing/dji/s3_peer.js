// The object store of the DJI tests: s3rver keeps the buckets and objects
// in DIR, and a front on 127.0.0.1:PORT (0: any free port) checks every
// request's signature (header or presigned URL) with the signing library
// and the test's keys before it passes the request on. The front also keeps
// lifecycle configurations (whose Content-MD5 it checks), records every
// request, and can refuse, delay or cut answers.
//
//   node --openssl-legacy-provider s3_peer.js PORT DIR [CERT KEY]
//
// With CERT and KEY (PEM files) the front speaks TLS. It prints one line
// {"ready":true,"port":N} and then answers JSON commands, one a line on its
// input, each with an "id" that its reply carries:
//   {"cmd":"keys","keys":{"<id>":{"secret":"...","token":"..."}}}   the accepted keys
//   {"cmd":"requests"}             -> {"requests":[{method,path,query,status,auth}...]}
//   {"cmd":"clear"}                forgets the recorded requests
//   {"cmd":"lifecycle","bucket":B} -> {"xml": the stored configuration or null}
//   {"cmd":"fault","method":M,"contains":S,"action":"refuse"|"cut"|"delay",
//    "status":N,"code":C,"location":URL,"ms":N,"times":N}   for requests whose path holds S
//   {"cmd":"faults-clear"}
// The script ends with its input.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const https = require('https');
const readline = require('readline');
const S3rver = require('s3rver');
const { SignatureV4 } = require('@smithy/signature-v4');
const { Sha256 } = require('@aws-crypto/sha256-js');

const [, , portArg, dir, certFile, keyFile] = process.argv;
const SKEW_MS = 15 * 60 * 1000;

let keys = {};
let requests = [];
let faults = [];
const lifecycles = new Map();

function out(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

function xmlError(res, status, code, message, extraHeaders) {
  const body = `<?xml version="1.0" encoding="UTF-8"?><Error><Code>${code}</Code><Message>${message}</Message></Error>`;
  res.writeHead(status, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body), ...(extraHeaders || {}) });
  res.end(body);
}

// "20240102T030405Z" as a Date.
function amzDate(text) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(text || '');
  if (!m) return null;
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
}

// The query as name -> raw value (percent-decoded), in the order received.
function parseQuery(raw) {
  const query = {};
  if (!raw) return query;
  for (const part of raw.split('&')) {
    if (part === '') continue;
    const eq = part.indexOf('=');
    const k = decodeURIComponent(eq < 0 ? part : part.slice(0, eq));
    const v = eq < 0 ? '' : decodeURIComponent(part.slice(eq + 1));
    query[k] = v;
  }
  return query;
}

function signer(keyId, token, region) {
  const k = keys[keyId];
  return new SignatureV4({
    credentials: { accessKeyId: keyId, secretAccessKey: k.secret, sessionToken: token || undefined },
    region,
    service: 's3',
    sha256: Sha256,
    uriEscapePath: false,
    applyChecksum: false,
  });
}

// Checks the request's signature; gives null when it holds, else [status, code, message].
async function verify(req, path, query) {
  if (query['X-Amz-Signature'] !== undefined) {
    const cred = (query['X-Amz-Credential'] || '').split('/');
    const [keyId, date, region] = cred;
    if (!keys[keyId]) return [403, 'InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.'];
    const token = query['X-Amz-Security-Token'];
    if ((keys[keyId].token || '') !== (token || '')) return [403, 'InvalidToken', 'The provided token is malformed or otherwise invalid.'];
    const when = amzDate(query['X-Amz-Date']);
    const expires = parseInt(query['X-Amz-Expires'], 10);
    if (!when || !(expires >= 1 && expires <= 604800) || date !== query['X-Amz-Date'].slice(0, 8)) {
      return [403, 'AuthorizationQueryParametersError', 'bad presign parameters'];
    }
    if (Date.now() > when.getTime() + expires * 1000) return [403, 'AccessDenied', 'Request has expired'];
    const rest = {};
    for (const [k, v] of Object.entries(query)) {
      if (!k.startsWith('X-Amz-')) rest[k] = v;
    }
    const signed = await signer(keyId, token, region).presign(
      {
        method: req.method,
        protocol: 'http:',
        hostname: '127.0.0.1',
        path,
        query: rest,
        headers: { host: req.headers.host, 'x-amz-content-sha256': 'UNSIGNED-PAYLOAD' },
      },
      {
        signingDate: when,
        expiresIn: expires,
        unsignableHeaders: new Set(['x-amz-content-sha256']),
        unhoistableHeaders: new Set(['x-amz-content-sha256']),
      },
    );
    if (signed.query['X-Amz-Signature'] !== query['X-Amz-Signature'] ||
        signed.query['X-Amz-SignedHeaders'] !== query['X-Amz-SignedHeaders']) {
      return [403, 'SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided.'];
    }
    return null;
  }
  const auth = req.headers.authorization || '';
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/s3\/aws4_request, SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$/.exec(auth);
  if (!m) return [403, 'AccessDenied', 'Access Denied'];
  const [, keyId, , region, signedHeaders, signature] = m;
  if (!keys[keyId]) return [403, 'InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.'];
  const token = req.headers['x-amz-security-token'];
  if ((keys[keyId].token || '') !== (token || '')) return [403, 'InvalidToken', 'The provided token is malformed or otherwise invalid.'];
  const when = amzDate(req.headers['x-amz-date']);
  if (!when) return [403, 'AccessDenied', 'no date'];
  if (Math.abs(Date.now() - when.getTime()) > SKEW_MS) {
    return [403, 'RequestTimeTooSkewed', 'The difference between the request time and the current time is too large.'];
  }
  const names = signedHeaders.split(';');
  // A request without a body may leave out its payload hash (the hash of
  // no bytes is meant); one with a body must sign how its bytes are vouched for.
  const musts = ['host', 'x-amz-date'];
  if (req.method === 'PUT' || req.method === 'POST') musts.push('x-amz-content-sha256');
  for (const must of musts) {
    if (!names.includes(must)) return [403, 'AccessDenied', `${must} is not signed`];
  }
  const headers = {};
  for (const n of names) headers[n] = req.headers[n] === undefined ? '' : String(req.headers[n]);
  const query2 = { ...query };
  const signed = await signer(keyId, token, region).sign(
    { method: req.method, protocol: 'http:', hostname: '127.0.0.1', path, query: query2, headers },
    { signingDate: when, signableHeaders: new Set(names) },
  );
  const got = /Signature=([0-9a-f]{64})/.exec(signed.headers.authorization || '');
  const gotHeaders = /SignedHeaders=([^,]+)/.exec(signed.headers.authorization || '');
  if (!got || got[1] !== signature || !gotHeaders || gotHeaders[1] !== signedHeaders) {
    return [403, 'SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided.'];
  }
  return null;
}

function takeFault(method, path) {
  for (const f of faults) {
    if ((f.method === undefined || f.method === method) && path.includes(f.contains) && f.times !== 0) {
      if (f.times > 0) f.times -= 1;
      return f;
    }
  }
  return null;
}

// The store writes an object's file in place, so a read beside a write of
// the same key could announce one length and send another (and leave the
// client waiting for bytes that never come). A real store serves each key
// atomically: requests on one object path wait here for the one before them
// to finish.
const objectTails = new Map();
function lockObject(path) {
  const parts = path.split('/');
  if (parts.length < 3 || parts[2] === '') return Promise.resolve(() => {});
  const prev = objectTails.get(path) || Promise.resolve();
  let release;
  const mine = new Promise((r) => { release = r; });
  const tail = prev.then(() => mine);
  objectTails.set(path, tail);
  tail.then(() => { if (objectTails.get(path) === tail) objectTails.delete(path); });
  return prev.then(() => release);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

async function handle(req, res, backendPort) {
  const qpos = req.url.indexOf('?');
  const path = qpos < 0 ? req.url : req.url.slice(0, qpos);
  const rawQuery = qpos < 0 ? '' : req.url.slice(qpos + 1);
  let query;
  try {
    query = parseQuery(rawQuery);
  } catch (e) {
    return xmlError(res, 400, 'InvalidArgument', 'bad query');
  }
  const record = { method: req.method, path, query, status: 0, auth: false };
  requests.push(record);
  res.on('finish', () => { record.status = res.statusCode; });

  const failed = await verify(req, path, query);
  if (failed) {
    await readBody(req).catch(() => {});
    record.status = failed[0];
    return xmlError(res, ...failed);
  }
  record.auth = true;

  const fault = takeFault(req.method, path);
  if (fault && fault.action === 'delay') {
    await new Promise((r) => setTimeout(r, fault.ms || 0));
  }
  if (fault && fault.action === 'refuse') {
    await readBody(req).catch(() => {});
    return xmlError(res, fault.status || 500, fault.code || 'InternalError', fault.message || 'refused by the test',
                    fault.location ? { Location: fault.location } : undefined);
  }

  // Lifecycle configurations stay in the front.
  if ('lifecycle' in query) {
    const bucket = path.split('/')[1];
    if (req.method === 'PUT') {
      const body = await readBody(req);
      const md5 = crypto.createHash('md5').update(body).digest('base64');
      if (req.headers['content-md5'] !== md5) {
        return xmlError(res, 400, 'BadDigest', 'The Content-MD5 you specified did not match what we received.');
      }
      lifecycles.set(bucket, body.toString('utf8'));
      res.writeHead(200, { 'Content-Length': 0 });
      return res.end();
    }
    if (req.method === 'GET') {
      if (!lifecycles.has(bucket)) return xmlError(res, 404, 'NoSuchLifecycleConfiguration', 'The lifecycle configuration does not exist');
      const body = lifecycles.get(bucket);
      res.writeHead(200, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body) });
      return res.end(body);
    }
  }

  const release = await lockObject(path);
  res.on('close', release);
  if (res.destroyed || res.writableEnded) return release();

  // Passed on without the signature: the store takes it as anonymous.
  const headers = {};
  for (const [k, v] of Object.entries(req.headers)) {
    if (k === 'authorization' || k === 'host' || (k.startsWith('x-amz-') && !k.startsWith('x-amz-meta-'))) continue;
    headers[k] = v;
  }
  headers.host = `127.0.0.1:${backendPort}`;
  const fwdQuery = Object.entries(query)
    .filter(([k]) => !k.startsWith('X-Amz-'))
    .map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(v)}`)
    .join('&');
  const up = http.request(
    { host: '127.0.0.1', port: backendPort, method: req.method, path: path + (fwdQuery ? '?' + fwdQuery : ''), headers },
    (upRes) => {
      if (fault && fault.action === 'cut' && upRes.statusCode < 300) {
        // The whole length is announced, half of it sent, then the
        // connection is dropped.
        const length = parseInt(upRes.headers['content-length'] || '0', 10);
        res.writeHead(upRes.statusCode, upRes.headers);
        let sent = 0;
        upRes.on('data', (c) => {
          const room = Math.floor(length / 2) - sent;
          if (room > 0) {
            const part = c.subarray(0, Math.min(room, c.length));
            sent += part.length;
            res.write(part);
          }
        });
        upRes.on('end', () => {
          setTimeout(() => res.socket && res.socket.destroy(), 20);
        });
        return;
      }
      res.writeHead(upRes.statusCode, upRes.headers);
      upRes.pipe(res);
    },
  );
  up.on('error', (e) => {
    if (!res.headersSent) xmlError(res, 502, 'InternalError', String(e));
  });
  req.pipe(up);
}

async function main() {
  const backend = new S3rver({ port: 0, address: '127.0.0.1', directory: dir, silent: true });
  const addr = await backend.run();
  const backendPort = addr.port;
  const onRequest = (req, res) => {
    handle(req, res, backendPort).catch((e) => {
      if (!res.headersSent) xmlError(res, 500, 'InternalError', String(e));
    });
  };
  const server = certFile
    ? https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, onRequest)
    : http.createServer(onRequest);
  server.keepAliveTimeout = 60000;
  server.listen(parseInt(portArg, 10) || 0, '127.0.0.1', () => {
    out({ ready: true, port: server.address().port });
  });

  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    let cmd;
    try {
      cmd = JSON.parse(line);
    } catch (e) {
      return out({ error: 'bad command' });
    }
    const reply = { id: cmd.id };
    switch (cmd.cmd) {
      case 'keys':
        keys = cmd.keys || {};
        break;
      case 'requests':
        reply.requests = requests;
        break;
      case 'clear':
        requests = [];
        break;
      case 'lifecycle':
        reply.xml = lifecycles.has(cmd.bucket) ? lifecycles.get(cmd.bucket) : null;
        break;
      case 'fault':
        faults.push({ method: cmd.method, contains: cmd.contains || '', action: cmd.action, status: cmd.status,
                      code: cmd.code, message: cmd.message, ms: cmd.ms, location: cmd.location, times: cmd.times === undefined ? -1 : cmd.times });
        break;
      case 'faults-clear':
        faults = [];
        break;
      default:
        reply.error = 'unknown command';
    }
    out(reply);
  });
  rl.on('close', () => process.exit(0));
}

main().catch((e) => {
  process.stderr.write(String(e.stack || e) + '\n');
  process.exit(1);
});
