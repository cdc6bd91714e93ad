// The test's side of Azure Blob Storage: an Azurite blob service (started by
// the test, its port given as the argument) reached through a recording
// HTTP proxy on 127.0.0.1 that can also break downloads and hold block
// uploads. The test sends one JSON command per line on standard input and
// gets one JSON line back per command ({"event": "reply", "id": ...}).
//
// Commands:
//   {"cmd": "sas", "container", "blob", "permissions"}  -> {"url"}: a SAS URL
//       of the blob through the proxy (the container is made when missing)
//   {"cmd": "upload", "container", "blob", "file"}     -> {}: the file as the
//       blob, straight to Azurite
//   {"cmd": "describe", "container", "blob"}           -> {"exists", "size",
//       "md5", "cacheControl", "metadata", "blocks": [{"name", "size"}],
//       "etag"}
//   {"cmd": "faults", "cutGets", "cutAfter", "holdBlocks", "stallGets"}
//       cut the next cutGets successful GET responses after cutAfter body
//       bytes; hold Put Block requests until three are waiting (or as many
//       as remain of holdBlocks); never answer GETs while stallGets
//   {"cmd": "requests"}  -> {"requests": [...], "maxBlocksInFlight"}
//   {"cmd": "clear"}     -> {}: forgets the requests seen so far
'use strict';

const http = require('http');
const crypto = require('crypto');
const readline = require('readline');
const {
  BlobServiceClient,
  StorageSharedKeyCredential,
  generateBlobSASQueryParameters,
  BlobSASPermissions,
} = require('@azure/storage-blob');

const arg = JSON.parse(process.argv[2]);
// Azurite's well-known development account.
const account = 'devstoreaccount1';
const accountKey = 'Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==';
const credential = new StorageSharedKeyCredential(account, accountKey);
const service = new BlobServiceClient(`http://127.0.0.1:${arg.azurite}/${account}`, credential);

const out = (line) => process.stdout.write(JSON.stringify(line) + '\n');

let faults = { cutGets: 0, cutAfter: 0, holdBlocks: 0, stallGets: false };
let requests = [];
let blocksInFlight = 0;
let maxBlocksInFlight = 0;
let releasedBlocks = 0;
let held = [];
let holdTimer = null;

function releaseHeld() {
  releasedBlocks += held.length;
  const now = held;
  held = [];
  if (holdTimer !== null) {
    clearTimeout(holdTimer);
    holdTimer = null;
  }
  now.forEach((forward) => forward());
}

function hold(forward) {
  held.push(forward);
  if (held.length >= Math.min(3, faults.holdBlocks - releasedBlocks)) {
    releaseHeld();
  } else if (holdTimer === null) {
    // An uploader that never has three blocks out must not hang the test.
    holdTimer = setTimeout(releaseHeld, 10000);
  }
}

const proxy = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://proxy');
  const record = {
    method: req.method,
    path: url.pathname,
    comp: url.searchParams.get('comp'),
    blockid: url.searchParams.get('blockid'),
    signed: url.searchParams.has('sig'),
    range: req.headers['range'] || null,
    ifMatch: req.headers['if-match'] || null,
    cacheControl: req.headers['x-ms-blob-cache-control'] || null,
    createdBy: req.headers['x-ms-meta-createdby'] || null,
    status: null,
  };
  requests.push(record);
  const isBlock = req.method === 'PUT' && record.comp === 'block';
  if (isBlock) {
    blocksInFlight++;
    maxBlocksInFlight = Math.max(maxBlocksInFlight, blocksInFlight);
    let counted = true;
    const done = () => {
      if (counted) {
        counted = false;
        blocksInFlight--;
      }
    };
    res.on('finish', done);
    res.on('close', done);
  }
  const forward = () => {
    const upstream = http.request(
      { host: '127.0.0.1', port: arg.azurite, method: req.method, path: req.url, headers: req.headers },
      (answer) => {
        record.status = answer.statusCode;
        res.writeHead(answer.statusCode, answer.headers);
        if (req.method === 'GET' && faults.cutGets > 0 && answer.statusCode < 300) {
          faults.cutGets--;
          let sent = 0;
          let cut = false;
          const cutNow = () => {
            cut = true;
            answer.destroy();
            res.socket.destroy();
          };
          answer.on('data', (chunk) => {
            if (cut) return;
            const room = faults.cutAfter - sent;
            if (chunk.length < room) {
              sent += chunk.length;
              res.write(chunk);
              return;
            }
            if (room <= 0) {
              cutNow();
              return;
            }
            cut = true;
            res.write(chunk.subarray(0, room), () => {
              answer.destroy();
              res.socket.destroy();
            });
          });
          answer.on('end', () => {
            if (!cut) res.end();
          });
          return;
        }
        answer.pipe(res);
      });
    upstream.on('error', () => res.destroy());
    req.pipe(upstream);
  };
  if (req.method === 'GET' && faults.stallGets) {
    return;  // never answered
  }
  if (isBlock && faults.holdBlocks > 0) {
    hold(forward);
  } else {
    forward();
  }
});

async function describe(command) {
  const blob = service.getContainerClient(command.container).getBlockBlobClient(command.blob);
  if (!(await blob.exists())) {
    return { exists: false };
  }
  const props = await blob.getProperties();
  const content = props.contentLength > 0 ? await blob.downloadToBuffer() : Buffer.alloc(0);
  const list = await blob.getBlockList('committed');
  return {
    exists: true,
    size: props.contentLength,
    md5: crypto.createHash('md5').update(content).digest('hex'),
    cacheControl: props.cacheControl || null,
    metadata: props.metadata || {},
    blocks: (list.committedBlocks || []).map((b) => ({ name: b.name, size: b.size })),
    etag: props.etag,
  };
}

async function handle(command) {
  switch (command.cmd) {
    case 'sas': {
      const container = service.getContainerClient(command.container);
      await container.createIfNotExists();
      const sas = generateBlobSASQueryParameters(
        {
          containerName: command.container,
          blobName: command.blob,
          permissions: BlobSASPermissions.parse(command.permissions),
          startsOn: new Date(Date.now() - 5 * 60 * 1000),
          expiresOn: new Date(Date.now() + 60 * 60 * 1000),
        },
        credential).toString();
      const port = proxy.address().port;
      return { url: `http://127.0.0.1:${port}/${account}/${command.container}/${encodeURIComponent(command.blob)}?${sas}` };
    }
    case 'upload': {
      const container = service.getContainerClient(command.container);
      await container.createIfNotExists();
      await container.getBlockBlobClient(command.blob).uploadFile(command.file);
      return {};
    }
    case 'describe':
      return describe(command);
    case 'faults':
      faults = Object.assign(faults, command);
      releasedBlocks = 0;
      return {};
    case 'requests':
      return { requests, maxBlocksInFlight };
    case 'clear':
      requests = [];
      maxBlocksInFlight = 0;
      return {};
    default:
      throw new Error(`unknown command ${command.cmd}`);
  }
}

proxy.listen(0, '127.0.0.1', () => {
  out({ event: 'ready', proxy: proxy.address().port });
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', (line) => {
    let command;
    try {
      command = JSON.parse(line);
    } catch (e) {
      out({ event: 'reply', id: null, error: `not JSON: ${e.message}` });
      return;
    }
    handle(command).then(
      (result) => out(Object.assign({ event: 'reply', id: command.id }, result)),
      (e) => out({ event: 'reply', id: command.id, error: String(e && e.message ? e.message : e) }));
  });
  lines.on('close', () => process.exit(0));
});
