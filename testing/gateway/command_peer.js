// Independent command receivers and callers of the command gateway, on
// @grpc/grpc-js and @grpc/proto-loader with the schema's own .proto files.
// It shares no code with the gateway.
//
//   node command_peer.js PROTO_DIR TARGET MODE ARGS_JSON
//
// ARGS_JSON: {"project", "user": a caller's token, "robots": {callsign:
// token}, "now": the agent clock in Unix milliseconds, "caller_target": the
// gateway callers use when it is not TARGET, "go_file": a file the test
// makes when its clock may be moved for the next case}. One JSON object a
// line.
//   levels {"callsign", "uri", "parameters"}: one CallCommand per response
//          level to a receiver another program registers (asked again while
//          it is not there yet); {"case": "level", "level", "responses", "code"}.
//   edges  receivers of its own through the edge cases; {"case", ...} a line,
//          and {"event": ...} where the test moves its clock.
//   tenancy {"tokens": {name: token}}: who reaches whom across projects
//          whose names hold "_", and who may register as a robot's
//          receiver; one {"case", ...} line each.
//   hold   {"connections": k, "per": n, "go_file"}: k connections of n
//          registered receivers each; once a command has run on every one,
//          {"case": "held", "receivers", "answered"}; then, once go_file
//          exists, every receiver leaves: {"case": "left"}.
//   beside {"callsign", "go_file", "calls"}: a receiver of its own that
//          answers every command at once with an acknowledgement and a
//          result ({"event": "command", "txid"} for each); {"event":
//          "ready"} once a call of its own has been answered; once go_file
//          exists, that many calls one after the other: {"case": "beside",
//          "calls": [{"code", "details", "kinds", "ms"}]}.
//   abandon {"callsign", "calls", "bytes", "deadline_ms"}: that many calls
//          at once to a receiver another program registers, each with a
//          parameter of that many bytes and given up at its deadline:
//          {"case": "abandoned", "codes": {code: count}}.
'use strict';

const fs = require('fs');
const grpc = require('@grpc/grpc-js');
const loader = require('@grpc/proto-loader');

const [protoDir, target, mode, argText] = process.argv.slice(2);
const args = JSON.parse(argText || '{}');
const loadOptions = {keepCase: true, longs: Number, enums: String, defaults: true, oneofs: true,
                     includeDirs: [protoDir]};
const pb = grpc.loadPackageDefinition(loader.loadSync('tusker.v1.proto', loadOptions)).tusker.v1;
const receivers = new pb.CommandReceiver(target, grpc.credentials.createInsecure());
const callers = new pb.Command(args.caller_target || target, grpc.credentials.createInsecure());

const out = (line) => process.stdout.write(JSON.stringify(line) + '\n');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const FAR = 4102444800000;  // 2100-01-01 in Unix milliseconds

function metadata(callsign, token, project = args.project) {
  const md = new grpc.Metadata();
  if (token) md.set('authorization', token);
  md.set('r-p', project);
  md.set('r-cs', callsign);
  return md;
}

// A registered receiver: onCommand(request, respond) for each command,
// onHeartbeat(respond) for each heartbeat; respond(message) writes one
// ResponseChannelMessage.
function receiver(callsign, {onCommand = () => {}, onHeartbeat = () => {}, project = args.project,
                             token = args.robots[callsign], via = receivers} = {}) {
  const call = via.RegisterReceiver(metadata(callsign, token, project), {});
  const r = {call, commands: [], ended: new Promise((resolve) => {
    call.on('error', (err) => {
      r.error = {code: err.code, details: err.details};
      resolve(err.code);
    });
    call.on('end', () => resolve(0));
  })};
  r.outcome = (ms) => Promise.race([r.ended.then(() => r.error || {code: 0, details: ''}),
                                    sleep(ms).then(() => ({code: 'open', details: ''}))]);
  const respond = (m) => call.write(m);
  call.on('data', (m) => {
    if (m.content === 'heartbeat') {
      onHeartbeat(respond);
    } else if (m.content === 'commandRequest') {
      r.commands.push(m.commandRequest);
      onCommand(m.commandRequest, respond);
    }
  });
  return r;
}

const response = (txid, part) => ({commandResponse: Object.assign({txid}, part)});
const result = (txid, status, message = '') => response(txid, {result: {status, message}});
const ack = (txid) => response(txid, {ack: {stage: 'DEVICE_GATEWAY', status: 'PROGRESS', message: ''}});

// One call; every response as {txid, kind, status|payload} (each also
// handed to onResponse as it comes), and its ending.
function callCommand(callsign, request, onResponse = () => {}, project = args.project, token = args.user,
                     via = callers) {
  return new Promise((resolve) => {
    const responses = [];
    const call = via.CallCommand(Object.assign({uri: {path: {project, callsign}}}, request),
                                     metadata(callsign, token, project), {deadline: Date.now() + 30000});
    call.on('data', (m) => {
      const r = m.commandResponse || {};
      const kind = r.ack ? 'ack' : r.return ? 'return' : r.result ? 'result' : 'none';
      responses.push({txid: r.txid, kind, status: r.result ? r.result.status : r.ack ? r.ack.status : '',
                      stage: r.ack ? r.ack.stage : '', message: r.result ? r.result.message : '',
                      payload: r.return ? r.return.payload.toString() : ''});
      onResponse(responses[responses.length - 1]);
    });
    call.on('error', (err) => resolve({responses, code: err.code, details: err.details}));
    call.on('end', () => resolve({responses, code: 0, details: ''}));
  });
}

// Asked again while the named robot has no receiver (or, with accept, until
// the answer is the one wanted).
async function callWhenThere(callsign, request, accept = () => true, onResponse = () => {}) {
  for (let i = 0; i < 500; ++i) {
    const got = await callCommand(callsign, request, onResponse);
    if (got.code !== grpc.status.NOT_FOUND && got.code !== grpc.status.UNAUTHENTICATED && accept(got)) return got;
    await sleep(20);
  }
  return {responses: [], code: -1, details: 'never there'};
}

async function levels() {
  for (const level of ['ALL', 'RETURN_AND_RESULT', 'RESULT_ONLY', 'NONE']) {
    const got = await callWhenThere(args.callsign, {txid: 'level-' + level, resLevel: level, deadlineMs: FAR,
                                                   uri: args.uri, parameters: args.parameters});
    out(Object.assign({case: 'level', level}, got));
  }
}

async function edges() {
  const now = args.now;
  // A robot without a receiver: the relay's acknowledgement and the
  // refusal, under a fresh transaction id.
  out(Object.assign({case: 'absent'}, await (async () => {
    let got = await callCommand('ghost', {resLevel: 'ALL', deadlineMs: FAR});
    for (let i = 0; i < 500 && got.code === grpc.status.UNAUTHENTICATED; ++i) {
      await sleep(20);  // the gateway has not got its key set yet
      got = await callCommand('ghost', {resLevel: 'ALL', deadlineMs: FAR});
    }
    return got;
  })()));

  // A receiver that keeps the commands the cases below name and answers
  // every other at once; junk (no content, an unknown transaction) goes
  // first each time.
  const held = [];
  const first = receiver('c1', {onCommand: (req, respond) => {
    respond({});
    respond(result('no-such-tx', 'COMPLETE_SUCCESS'));
    if (['none-tx', 'zero-tx', 'kept-tx'].includes(req.txid)) held.push(req);
    else respond(result(req.txid, 'COMPLETE_SUCCESS', 'first'));
  }});
  const probe1 = await callWhenThere('c1', {txid: 'probe-1', resLevel: 'RESULT_ONLY', deadlineMs: FAR});
  out({case: 'junk-first', call: probe1});

  // Level NONE with a receiver: forwarded, ended at once with nothing.
  const none = await callCommand('c1', {txid: 'none-tx', resLevel: 'NONE', deadlineMs: FAR});
  for (let i = 0; i < 500 && held.length < 1; ++i) await sleep(10);
  out({case: 'none', call: none, forwarded: held.map((r) => r.txid)});

  // deadlineMs 0: timed out at once.
  const zero = await callCommand('c1', {txid: 'zero-tx', resLevel: 'ALL', deadlineMs: 0});
  out({case: 'deadline-zero', call: zero});

  // A second registration takes new calls while a call of the first one
  // finishes through the first stream.
  const pending = callCommand('c1', {txid: 'kept-tx', resLevel: 'RESULT_ONLY', deadlineMs: FAR});
  for (let i = 0; i < 500 && !held.some((r) => r.txid === 'kept-tx'); ++i) await sleep(10);
  const second = receiver('c1', {onCommand: (req, respond) => respond(result(req.txid, 'COMPLETE_SUCCESS', 'second'))});
  const probe2 = await callWhenThere('c1', {resLevel: 'RESULT_ONLY', deadlineMs: FAR},
                                     (g) => g.responses.some((r) => r.message === 'second'));
  first.call.write(result('kept-tx', 'COMPLETE_SUCCESS', 'first, late'));
  out({case: 'second-registration', newer: probe2, kept: await pending});
  first.call.cancel();
  second.call.cancel();
  await Promise.all([first.ended, second.ended]);

  // A receiver that acknowledges at every heartbeat (every 5 s) but never
  // gives a result: ended at the execution deadline, 22 s on. Each of its
  // acknowledgements that reaches the caller is announced.
  {
    let open = null;
    const busy = receiver('c2', {
      onCommand: (req) => {
        open = req.txid;
        out({event: 'beating'});
      },
      onHeartbeat: (respond) => {
        if (open) respond(ack(open));
      }});
    let progress = 0;
    const got = await callWhenThere('c2', {txid: 'busy-tx', resLevel: 'ALL', deadlineMs: now + 22000}, () => true,
                                    (r) => {
                                      if (r.kind === 'ack' && r.status === 'PROGRESS') out({event: 'progress', n: ++progress});
                                    });
    open = null;
    out({case: 'acks-without-result', call: got});
    busy.call.cancel();
    await busy.ended;
  }

  // A receiver that falls silent: the 10 s window ends the call. It starts
  // once the test has stopped moving its clock for the case before.
  for (let i = 0; i < 3000 && !fs.existsSync(args.go_file); ++i) await sleep(10);
  {
    const silent = receiver('c3', {onCommand: () => out({event: 'silent'})});
    const got = await callWhenThere('c3', {txid: 'silent-tx', resLevel: 'RESULT_ONLY', deadlineMs: FAR});
    out({case: 'silent', call: got});
    silent.call.cancel();
    await silent.ended;
  }
}

async function tenancy() {
  const t = args.tokens;
  const request = (txid) => ({txid, resLevel: 'RESULT_ONLY', deadlineMs: FAR});
  const answering = (who) => (req, respond) => respond(result(req.txid, 'COMPLETE_SUCCESS', who));
  // Receiver "b_c" of project "a"; a caller of project "a_b" names
  // callsign "c": another robot.
  {
    const r = receiver('b_c', {project: 'a', token: t.robot_a_bc, onCommand: answering('b_c of a')});
    let own = null;
    for (let i = 0; i < 500; ++i) {
      own = await callCommand('b_c', request('own'), () => {}, 'a', t.user_a);
      if (own.code === 0) break;
      await sleep(20);
    }
    const before = r.commands.length;
    const cross = await callCommand('c', {txid: 'cross', resLevel: 'ALL', deadlineMs: FAR}, () => {}, 'a_b',
                                    t.user_ab);
    out({case: 'own-project', call: own});
    out({case: 'cross-project', call: cross, delivered: r.commands.length - before});
    r.call.cancel();
    await r.ended;
  }
  // Receiver "r1" of p1 with its own token; then others register as r1.
  {
    const real = receiver('r1', {project: 'p1', token: t.robot_p1_r1, onCommand: answering('real')});
    for (let i = 0; i < 500; ++i) {
      const got = await callCommand('r1', request('probe'), () => {}, 'p1', t.user_p1);
      if (got.code === 0) break;
      await sleep(20);
    }
    for (const [name, token] of [['user', t.user_p1], ['other-robot', t.robot_p1_r2]]) {
      const impostor = receiver('r1', {project: 'p1', token, onCommand: answering('impostor')});
      let answeredBy = '';
      let outcome = {code: 'open'};
      for (let i = 0; i < 100 && outcome.code === 'open'; ++i) {
        const got = await callCommand('r1', request(name + '-' + i), () => {}, 'p1', t.user_p1);
        answeredBy = got.responses.length ? got.responses[got.responses.length - 1].message : got.details;
        if (answeredBy === 'impostor') break;
        outcome = await impostor.outcome(20);
      }
      out({case: 'impostor', name, outcome, answeredBy, impostorCommands: impostor.commands.length});
      impostor.call.cancel();
      await impostor.ended;
    }
    out({case: 'real-receiver', ended: await real.outcome(0)});
    real.call.cancel();
    await real.ended;
  }
}

async function hold() {
  // Connections of their own, not shared between clients.
  const own = {'grpc.use_local_subchannel_pool': 1};
  const clients = [];
  const held = [];
  for (let k = 0; k < args.connections; ++k) {
    const via = new pb.CommandReceiver(target, grpc.credentials.createInsecure(), own);
    clients.push(via);
    for (let i = 0; i < args.per; ++i) {
      const callsign = `hold-${k}-${i}`;
      held.push({callsign, r: receiver(callsign, {via, onCommand: (req, respond) => respond(result(req.txid, 'COMPLETE_SUCCESS', 'held'))})});
    }
  }
  const caller = new pb.Command(args.caller_target || target, grpc.credentials.createInsecure(), own);
  clients.push(caller);
  let answered = 0;
  let failed = null;
  for (let at = 0; at < held.length; at += 50) {
    await Promise.all(held.slice(at, at + 50).map(async (h) => {
      for (let i = 0; i < 500; ++i) {
        const got = await callCommand(h.callsign, {resLevel: 'RESULT_ONLY', deadlineMs: FAR}, () => {}, args.project,
                                      args.user, caller);
        if (got.code === 0) {
          ++answered;
          return;
        }
        if (got.code !== grpc.status.NOT_FOUND) {
          failed = failed || got;
          return;
        }
        await sleep(20);
      }
    }));
  }
  out({case: 'held', receivers: held.length, answered, failed});
  while (!fs.existsSync(args.go_file)) await sleep(10);
  for (const h of held) h.r.call.cancel();
  await Promise.all(held.map((h) => h.r.ended));
  for (const c of clients) c.close();
  out({case: 'left'});
}

async function beside() {
  const r = receiver(args.callsign, {onCommand: (req, respond) => {
    out({event: 'command', txid: req.txid});
    respond(ack(req.txid));
    respond(result(req.txid, 'COMPLETE_SUCCESS', 'done'));
  }});
  const probe = await callWhenThere(args.callsign, {txid: 'probe', resLevel: 'ALL', deadlineMs: FAR});
  out({event: 'ready', code: probe.code});
  while (!fs.existsSync(args.go_file)) await sleep(10);
  const calls = [];
  for (let i = 0; i < args.calls; ++i) {
    const started = Date.now();
    const got = await callCommand(args.callsign, {txid: 'beside-' + i, resLevel: 'ALL', deadlineMs: FAR});
    calls.push({code: got.code, details: got.details, kinds: got.responses.map((x) => x.kind), ms: Date.now() - started});
  }
  out({case: 'beside', calls});
  r.call.cancel();
  await r.ended;
}

async function abandon() {
  const blob = 'x'.repeat(args.bytes);
  const codes = {};
  await Promise.all(Array.from({length: args.calls}, (_, i) => new Promise((resolve) => {
    const call = callers.CallCommand({txid: 'abandoned-' + i, resLevel: 'ALL', deadlineMs: FAR, parameters: {blob},
                                      uri: {path: {project: args.project, callsign: args.callsign}}},
                                     metadata(args.callsign, args.user), {deadline: Date.now() + args.deadline_ms});
    call.on('data', () => {});
    call.on('error', (err) => resolve(err.code));
    call.on('end', () => resolve(0));
  }).then((code) => {
    codes[code] = (codes[code] || 0) + 1;
  })));
  out({case: 'abandoned', codes});
}

(async () => {
  if (mode === 'hold') await hold();
  else if (mode === 'beside') await beside();
  else if (mode === 'abandon') await abandon();
  else if (mode === 'tenancy') await tenancy();
  else if (mode === 'levels') await levels();
  else if (mode === 'edges') await edges();
  receivers.close();
  callers.close();
})();
