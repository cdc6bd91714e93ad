// An operator's side of a peer-to-peer file transfer, on werift (another
// WebRTC stack), driven by the test over standard input and output: one JSON
// object per line each way. Only 127.0.0.1 is used for ICE.
//
// argv[2]: {"label": "upload" | "download"}: the pre-negotiated channel id 0.
// Out: {"event":"offer","sdp"} once gathering is complete; {"event":"open"};
//      {"event":"message","text"} for each message that is no chunk (and for
//      chunks when "echoChunks" was asked); {"event":"file", "size", "md5",
//      "chunks": [[offset, bytes, eof], ...]} when a chunk with "eof" came.
// In:  {"cmd":"answer","sdp"}; {"cmd":"send","text"} (one message);
//      {"cmd":"sendFile","size","chunk"}: the pattern byte(o) = o % 251 as
//      chunks in order, the last with "eof"; {"cmd":"feedbackAfter",
//      "chunks","offset"}: once that many chunks came, send {"offset"} once;
//      {"cmd":"close"}: closes the connection, as a browser does when done.
'use strict';

const crypto = require('crypto');
const readline = require('readline');
const { RTCPeerConnection } = require('werift');

const args = JSON.parse(process.argv[2] || '{}');
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');

const pc = new RTCPeerConnection({
  iceServers: [],
  iceUseIpv4: false,
  iceUseIpv6: false,
  iceAdditionalHostAddresses: ['127.0.0.1'],
  iceInterfaceAddresses: { udp4: '127.0.0.1' },
});

const dc = pc.createDataChannel(args.label, { negotiated: true, id: 0 });
dc.stateChanged.subscribe((state) => {
  if (state === 'open') out({ event: 'open' });
});

function pattern(offset, n) {
  const buf = Buffer.alloc(n);
  for (let i = 0; i < n; i++) buf[i] = (offset + i) % 251;
  return buf;
}

// What a sending agent delivered: the file as the chunks wrote it, and the
// chunks in order of arrival.
let file = Buffer.alloc(0);
let chunks = [];
let feedback = null;

dc.onMessage.subscribe((data) => {
  const text = Buffer.isBuffer(data) ? data.toString('utf8') : String(data);
  let msg;
  try {
    msg = JSON.parse(text);
  } catch (e) {
    out({ event: 'message', text });
    return;
  }
  if (typeof msg.data !== 'string' || !('eof' in msg)) {
    out({ event: 'message', text });
    return;
  }
  const bytes = Buffer.from(msg.data, 'base64');
  const end = msg.offset + bytes.length;
  if (file.length < end) {
    const grown = Buffer.alloc(end);
    file.copy(grown);
    file = grown;
  }
  bytes.copy(file, msg.offset);
  chunks.push([msg.offset, bytes.length, msg.eof, Object.keys(msg)]);
  if (feedback !== null && chunks.length >= feedback.chunks) {
    const offset = feedback.offset;
    feedback = null;
    dc.send(JSON.stringify({ offset }));
  }
  if (msg.eof) {
    const size = msg.offset + bytes.length;
    out({
      event: 'file',
      size,
      md5: crypto.createHash('md5').update(file.subarray(0, size)).digest('hex'),
      chunks,
    });
    chunks = [];
    file = Buffer.alloc(0);
  }
});

async function sendFile(size, chunk) {
  dc.bufferedAmountLowThreshold = 256 * 1024;
  let offset = 0;
  for (;;) {
    while (dc.bufferedAmount > 1024 * 1024) {
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    const n = Math.min(chunk, size - offset);
    const eof = offset + n >= size;
    dc.send(JSON.stringify({ data: pattern(offset, n).toString('base64'), offset, eof }));
    offset += n;
    if (eof) break;
  }
  out({ event: 'sent', size });
}

async function main() {
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  for (let i = 0; i < 200 && pc.iceGatheringState !== 'complete'; i++) {
    await new Promise((r) => setTimeout(r, 50));
  }
  out({ event: 'offer', sdp: pc.localDescription.sdp });
  readline.createInterface({ input: process.stdin }).on('line', async (line) => {
    const cmd = JSON.parse(line);
    switch (cmd.cmd) {
      case 'answer':
        await pc.setRemoteDescription({ type: 'answer', sdp: cmd.sdp });
        break;
      case 'send':
        dc.send(cmd.text);
        out({ event: 'sent' });
        break;
      case 'sendFile':
        await sendFile(cmd.size, cmd.chunk);
        break;
      case 'close':
        await pc.close();
        out({ event: 'closed' });
        break;
      case 'feedbackAfter':
        feedback = { chunks: cmd.chunks, offset: cmd.offset };
        out({ event: 'armed' });
        break;
      default:
        break;
    }
  });
}

main().catch((e) => {
  process.stderr.write(String(e.stack || e) + '\n');
  process.exit(1);
});
