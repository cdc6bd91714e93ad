// Independent receivers and callers of the service relay on @grpc/grpc-js
// and @grpc/proto-loader, loading the project's own .proto files. They share
// no code with the gateway.
//
//   node grpc_js_relay_peer.js PROTO_DIR INCLUDE_DIR TARGET
//
// Plays one session against the relay at TARGET and prints one JSON line
// per observation, {"check": NAME, ...}; the test judges them:
//   - receivers of project p1, callsign rover: "main" answers every request
//     with one message of three responses (ack, return, result) and every
//     complete chunked call with a result; "beat" sends a heartbeat every
//     4 s; "silent" sends nothing;
//   - callers of p1 (and one that names a target of p2) send requests,
//     duplicate uids, calls to nobody, chunked calls in and out of order;
//   - a second "main" replaces the first; an "arm" of the same callsign
//     stays beside it;
//   - a "bulk" receiver answers one call with 40 returns of 1 MiB at once
//     while its caller reads one every 100 ms, on CallServices and on the
//     web callers' CallService.
'use strict';

const grpc = require('@grpc/grpc-js');
const loader = require('@grpc/proto-loader');

const [protoDir, includeDir, target] = process.argv.slice(2);
const options = {keepCase: true, longs: Number, enums: String, defaults: false, oneofs: true,
                 includeDirs: [protoDir, includeDir]};
const loaded = grpc.loadPackageDefinition(loader.loadSync('placemat/v1/placemat.proto', options));
const pm = loaded.placemat.v1;
const receivers = new pm.ServiceReceiver(target, grpc.credentials.createInsecure());
const callers = new pm.ServiceCaller(target, grpc.credentials.createInsecure());
const webCallers = new pm.WebServiceCaller(target, grpc.credentials.createInsecure());
const start = Date.now();

function say(check, fields) {
  process.stdout.write(JSON.stringify(Object.assign({check}, fields)) + '\n');
}

function who(project, callsign, subsystem) {
  const md = new grpc.Metadata();
  md.set('r-p', project);
  md.set('r-cs', callsign);
  md.set('r-s', subsystem);
  return md;
}

function uid(hash) {
  return {version: 'HEADER_HASH_RAND', hash};
}

function header(project, callsign, subsystem) {
  return {source: {scheme: 'GRPC', path: {project, callsign, subsystem, component: 'echo', topic: 'echo'}},
          created: Date.now()};
}

function request(hash, project, callsign, subsystem, payload) {
  return {uid: uid(hash), header: header(project, callsign, subsystem), payload: Buffer.from(payload)};
}

// A stream's end as {code, details, after (ms since the session began)}.
function ended(call) {
  return new Promise((resolve) => {
    let done = false;
    const finish = (code, details) => {
      if (!done) {
        done = true;
        resolve({code, details, after: Date.now() - start});
      }
    };
    call.on('error', (err) => finish(err.code, err.details));
    call.on('status', (s) => finish(s.code, s.details));
    call.on('end', () => finish(0, ''));
  });
}

// A receiver; answer(call, message) handles each request message.
function receiver(subsystem, answer) {
  const call = receivers.RegisterReceiver(who('p1', 'rover', subsystem), {deadline: Date.now() + 60000});
  const r = {call, end: ended(call), requests: [], chunks: []};
  call.on('data', (m) => {
    if (m.content === 'heartbeat') {
      return;
    }
    if (answer) {
      answer(r, m);
    }
  });
  return r;
}

function answerEverything(r, m) {
  if (m.content === 'requests') {
    for (const q of m.requests.requests) {
      r.requests.push(q.uid.hash);
      const id = uid(q.uid.hash);
      r.call.write({responses: {responses: [
        {uid: id, ack: {stage: 'AGENT', status: 'RECEIVED'}},
        {uid: id, return: {header: {created: Date.now()}, payload: Buffer.concat([Buffer.from('echo:'), q.payload])}},
        {uid: id, result: {status: 'COMPLETE_SUCCESS'}},
      ]}});
    }
  } else if (m.content === 'chunks') {
    for (const c of m.chunks.chunks) {
      r.chunks.push(c.uid.hash + ':' + (c.chunkIndex || 0));
      if ((c.chunkIndex || 0) + 1 === c.chunkCount) {
        r.call.write({responses: {responses: [{uid: uid(c.uid.hash), result: {status: 'COMPLETE_SUCCESS'}}]}});
      }
    }
  }
}

// A caller whose answers are kept, in order, as short texts.
function caller(callsign) {
  const call = callers.CallServices(who('p1', callsign, 'ui'), {deadline: Date.now() + 60000});
  const c = {call, said: [], end: ended(call), waiters: []};
  call.on('data', (m) => {
    if (m.content === 'heartbeat') {
      return;
    }
    const items = m.content === 'responses' ? m.responses.responses : m.chunks.chunks;
    for (const r of items) {
      let text = r.content + ':' + r.uid.hash;
      if (r.content === 'ack') {
        text += ':' + (r.ack.stage || 'AGENT');
      } else if (r.content === 'result') {
        text += ':' + (r.result.status || 'COMPLETE_SUCCESS');
      } else if (r.content === 'return') {
        text += ':' + r.return.payload.toString();
      }
      c.said.push(text);
    }
    c.waiters = c.waiters.filter((w) => !w());
  });
  // Resolves once a kept text satisfies want (or after 10 s).
  c.until = (want) => new Promise((resolve) => {
    const check = () => {
      if (c.said.some(want)) {
        resolve(true);
        return true;
      }
      return false;
    };
    if (!check()) {
      c.waiters.push(check);
      setTimeout(() => resolve(false), 10000);
    }
  });
  return c;
}

function listed() {
  return new Promise((resolve) => {
    callers.ListKnownReceivers({}, who('p1', 'ops', 'ui'), {deadline: Date.now() + 5000}, (err, records) => {
      resolve(err ? [] : (records.records || []).map((r) => r.subsystem).sort());
    });
  });
}

async function until(fn, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await fn()) {
      return true;
    }
    await new Promise((r) => setTimeout(r, 20));
  }
  return false;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const silent = receiver('silent', null);
  const beat = receiver('beat', null);
  const beating = setInterval(() => beat.call.write({heartbeat: {}}), 4000);
  const main1 = receiver('main', answerEverything);
  const keepAlive = setInterval(() => main1.call.write({heartbeat: {}}), 1000);
  say('registered', {ok: await until(async () => (await listed()).includes('main'), 10000)});

  const c1 = caller('ops');
  c1.call.write({requests: {requests: [request('a1', 'p1', 'rover', 'main', 'hi')]}});
  await c1.until((t) => t === 'result:a1:COMPLETE_SUCCESS');
  say('call', {said: c1.said.filter((t) => t.endsWith(':a1') || t.includes(':a1:'))});

  // The same uid twice in one message, and a call to nobody.
  c1.call.write({requests: {requests: [request('d1', 'p1', 'rover', 'main', 'x'),
                                       request('d1', 'p1', 'rover', 'main', 'y')]}});
  c1.call.write({requests: {requests: [request('n1', 'p1', 'nobody', 'main', 'z')]}});
  await c1.until((t) => t === 'result:d1:FATAL');
  await c1.until((t) => t.startsWith('result:n1:'));
  say('refusals', {said: c1.said.filter((t) => t.startsWith('result:d1') || t.startsWith('result:n1'))});

  // A chunked call in order, and a later chunk without its first.
  const chunk = (hash, index) => ({uid: uid(hash), chunkIndex: index, chunkCount: 3,
                                   ...(index === 0 ? {header: header('p1', 'rover', 'main')}
                                                   : {payload: Buffer.from('part' + index)})});
  c1.call.write({chunks: {chunks: [chunk('k2', 1)]}});
  c1.call.write({chunks: {chunks: [chunk('k1', 0), chunk('k1', 1), chunk('k1', 2)]}});
  await c1.until((t) => t === 'result:k1:COMPLETE_SUCCESS');
  await c1.until((t) => t.startsWith('result:k2:'));
  say('chunks', {received: main1.chunks, said: c1.said.filter((t) => t.includes(':k1') || t.includes(':k2'))});

  // A target of another project ends that caller's stream only.
  const c2 = caller('ops2');
  c2.call.write({requests: {requests: [request('o1', 'p2', 'rover', 'main', 'w')]}});
  const other = await c2.end;
  c1.call.write({requests: {requests: [request('a2', 'p1', 'rover', 'main', 'again')]}});
  const after = await c1.until((t) => t === 'result:a2:COMPLETE_SUCCESS');
  say('other project', {code: other.code, details: other.details, others_go_on: after});

  // A newer registration of the key hangs the first up; another subsystem stays.
  const arm = receiver('arm', null);
  const armBeat = setInterval(() => arm.call.write({heartbeat: {}}), 1000);
  const main2 = receiver('main', answerEverything);
  const main2Beat = setInterval(() => main2.call.write({heartbeat: {}}), 1000);
  const kicked = await main1.end;
  clearInterval(keepAlive);
  await until(async () => {
    const l = await listed();
    return l.includes('arm') && l.includes('main');
  }, 10000);
  c1.call.write({requests: {requests: [request('a3', 'p1', 'rover', 'main', 'new')]}});
  const reached = await c1.until((t) => t === 'result:a3:COMPLETE_SUCCESS');
  say('replaced', {code: kicked.code, details: kicked.details, listed: await listed(),
                   second_serves: reached && main2.requests.includes('a3')});

  // Heartbeats every 4 s keep a receiver; silence for 5 s ends one.
  const quiet = await silent.end;
  await sleep(Math.max(0, 9500 - (Date.now() - start)));
  const now = await listed();
  say('heartbeats', {silent_code: quiet.code, silent_details: quiet.details, silent_after: quiet.after,
                     silent_listed: now.includes('silent'), beat_listed: now.includes('beat')});

  // Many large answers for a slow caller: how its stream ended, and how many
  // it had read by then.
  const bulk = receiver('bulk', (r, m) => {
    if (m.content !== 'requests') return;
    for (const q of m.requests.requests) {
      for (let i = 0; i < 40; ++i) {
        r.call.write({responses: {responses: [{uid: uid(q.uid.hash),
                                               return: {header: {created: Date.now()}, payload: Buffer.alloc(1 << 20, 120)}}]}});
      }
    }
  });
  const bulkBeat = setInterval(() => bulk.call.write({heartbeat: {}}), 1000);
  await until(async () => (await listed()).includes('bulk'), 10000);
  const slow = callers.CallServices(who('p1', 'slow', 'ui'), {deadline: Date.now() + 60000});
  const slowBeat = setInterval(() => slow.write({heartbeat: {}}), 1000);
  const slowEnd = ended(slow);
  let read = 0;
  slow.on('data', (m) => {
    if (m.content !== 'responses' || !m.responses.responses.some((r) => r.content === 'return')) return;
    ++read;
    slow.pause();
    setTimeout(() => slow.resume(), 500);
  });
  const asked = Date.now();
  slow.write({requests: {requests: [request('b1', 'p1', 'rover', 'bulk', 'many')]}});
  const slowEnded = await Promise.race([slowEnd, until(async () => read >= 40, 20000).then(() => ({code: 'open'}))]);
  say('slow caller', {code: slowEnded.code, details: slowEnded.details || '', read,
                      ms: Date.now() - asked, bulk_listed: (await listed()).includes('bulk')});
  clearInterval(slowBeat);
  slow.cancel();

  // The same for a web caller's one call.
  const slowWeb = webCallers.CallService(request('b2', 'p1', 'rover', 'bulk', 'many'), who('p1', 'slowweb', 'ui'),
                                         {deadline: Date.now() + 60000});
  const slowWebEnd = ended(slowWeb);
  let webRead = 0;
  slowWeb.on('data', (m) => {
    if (m.content !== 'responses' || !m.responses.responses.some((r) => r.content === 'return')) return;
    ++webRead;
    slowWeb.pause();
    setTimeout(() => slowWeb.resume(), 500);
  });
  const webAsked = Date.now();
  const slowWebEnded = await Promise.race([slowWebEnd,
                                           until(async () => webRead >= 40, 20000).then(() => ({code: 'open'}))]);
  say('slow web caller', {code: slowWebEnded.code, details: slowWebEnded.details || '', read: webRead,
                          ms: Date.now() - webAsked});
  slowWeb.cancel();
  clearInterval(bulkBeat);
  bulk.call.end();

  clearInterval(beating);
  clearInterval(armBeat);
  clearInterval(main2Beat);
  for (const r of [beat, arm, main2]) {
    r.call.end();
  }
  c1.call.end();
  await Promise.race([Promise.all([beat.end, arm.end, main2.end, c1.end, bulk.end, slowEnd]), sleep(5000)]);
  receivers.close();
  callers.close();
  webCallers.close();
}

main().then(() => process.exit(0), (err) => {
  say('crash', {error: String(err && err.stack || err)});
  process.exit(1);
});
