// Independent robots and callers of the control gateway, on @grpc/grpc-js
// and @grpc/proto-loader with the schema's own .proto file. It shares no
// code with the gateway.
//
//   node control_peer.js PROTO_DIR TARGET MODE ARGS_JSON
//
// ARGS_JSON: {"project", "user": a caller's token, "robots": {callsign: a
// robot's token}, ...}. Every line written is one JSON object.
//   call   {"callsign", "destination"}: one ControlRobotCallWithAckStream to a robot that
//          another program connects (asked again while the robot is not
//          there yet); {"acks": [...], "code", "details"}.
//   edges  robots of its own (r1, r-legacy-none, r-legacy-old, r-new) and
//          callers through the edge cases, one {"case", ...} line each; before
//          the call that only a time-out can end it writes {"event": "armed"}.
//   load   {"robots": n, "calls": m}: n acknowledging robots connect, m
//          calls spread over them are answered, every robot leaves;
//          {"case": "load", "answered", "robots"}.
//   hold   {"connections": k, "per": n, "go_file"}: k connections of n
//          acknowledging robots each; once a call has reached every one,
//          {"case": "held", "robots", "answered"}; then, once go_file
//          exists, every robot leaves: {"case": "left"}.
//   tenancy {"tokens": {name: token}}: who reaches whom across projects
//          whose names hold "_", and who may connect as a robot; one
//          {"case", ...} line each (see tenancy() below).
//   beside {"callsign", "go_file", "calls"}: an acknowledging robot of its
//          own that answers every message at once with "moving" and
//          "final" ({"event": "message", "payload"} for each); {"event":
//          "ready"} once a call of its own has been answered; once go_file
//          exists, that many acknowledged calls one after the other:
//          {"case": "beside", "calls": [{"code", "details", "stages", "ms"}]}.
//   abandon {"callsign", "calls", "bytes", "deadline_ms"}: that many
//          acknowledged calls at once to a robot another program connects,
//          each with a payload of that many bytes and given up at its
//          deadline: {"case": "abandoned", "codes": {code: count}}.
'use strict';

const grpc = require('@grpc/grpc-js');
const loader = require('@grpc/proto-loader');

const [protoDir, target, mode, argText] = process.argv.slice(2);
const args = JSON.parse(argText || '{}');
const loadOptions = {keepCase: true, longs: Number, enums: String, defaults: true, includeDirs: [protoDir]};
const pb = grpc.loadPackageDefinition(loader.loadSync('quoits.proto', loadOptions)).quoits.v1;

const clients = [];
// own: a connection of its own, not shared with the other clients.
function newClient(own = false) {
  const options = own ? {'grpc.use_local_subchannel_pool': 1} : {};
  const c = new pb.RobotControl(target, grpc.credentials.createInsecure(), options);
  clients.push(c);
  return c;
}
const client = newClient();

function out(line) {
  process.stdout.write(JSON.stringify(line) + '\n');
}

function metadata(callsign, token, version, project = args.project) {
  const md = new grpc.Metadata();
  if (token) md.set('authorization', token);
  md.set('r-p', project);
  md.set('r-cs', callsign);
  if (version !== undefined) md.set('r-v', version);
  return md;
}
const deadline = () => ({deadline: Date.now() + 20000});
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// An acknowledging robot: answers heartbeats with "hb" and every message
// with what answer(message) gives (a list of acks).
function ackRobot(callsign, answer, c = client) {
  const call = c.ConnectRobotWithAckStream(metadata(callsign, args.robots[callsign]), {});
  const robot = {call, messages: [], ended: new Promise((resolve) => {
    call.on('error', (err) => resolve(err.code));
    call.on('end', () => resolve(0));
  })};
  call.on('data', (m) => {
    if (m.txid === 'hb') {
      call.write({success: true, stage: 'hb', message: '', txid: 'hb', seq: 0});
      return;
    }
    robot.messages.push(m);
    for (const ack of answer(m)) call.write(ack);
  });
  return robot;
}

// A robot on the old stream; reports every message that is not a heartbeat.
function legacyRobot(callsign, version, onMessage = () => {}) {
  const call = client.ConnectRobot({}, metadata(callsign, args.robots[callsign], version), {});
  const robot = {call, messages: []};
  call.on('data', (m) => {
    if (m.txid !== 'hb') {
      robot.messages.push(m);
      onMessage(m);
    }
  });
  call.on('error', () => {});
  return robot;
}

// One acknowledged call; its acks and ending.
function ackCall(callsign, txid = 'caller-tx', c = client) {
  return new Promise((resolve) => {
    const acks = [];
    const call = c.ControlRobotCallWithAckStream({destination: args.destination || 'arm/move', payload: Buffer.from('go'),
                                                  txid},
                                                 metadata(callsign, args.user), deadline());
    call.on('data', (a) => acks.push({success: a.success, stage: a.stage, message: a.message, txid: a.txid, seq: a.seq}));
    call.on('error', (err) => resolve({acks, code: err.code, details: err.details}));
    call.on('end', () => resolve({acks, code: 0, details: ''}));
  });
}

// The same, asked again while the robot's connection is not filed yet.
async function ackCallWhenThere(callsign, accept = () => true, c = client) {
  for (let i = 0; i < 500; ++i) {
    const got = await ackCall(callsign, 'caller-tx', c);
    if (got.code !== grpc.status.NOT_FOUND && got.code !== grpc.status.UNAUTHENTICATED && accept(got)) return got;
    await sleep(20);
  }
  return {acks: [], code: -1, details: 'never there'};
}

function unary(name, request, md) {
  return new Promise((resolve) => {
    client[name](request, md, deadline(), (err, answer) => resolve({code: err ? err.code : 0,
                                                                     details: err ? err.details : '', answer}));
  });
}

function finalAck(m, message) {
  return [{success: true, stage: 'final', message, txid: m.txid, seq: 0}];
}

async function edges() {
  // Not connected: each call is refused and nothing is delivered.
  {
    const md = () => metadata('ghost', args.user);
    let got = await unary('ControlRobotCall', {txid: 'x'}, md());
    for (let i = 0; i < 500 && got.code === grpc.status.UNAUTHENTICATED; ++i) {
      await sleep(20);  // the gateway has not got its key set yet
      got = await unary('ControlRobotCall', {txid: 'x'}, md());
    }
    out({case: 'absent-unary', code: got.code, details: got.details});
    const stream = await ackCall('ghost');
    out({case: 'absent-ack-stream', code: stream.code, details: stream.details, acks: stream.acks.length});
    const ended = await new Promise((resolve) => {
      const call = client.ControlRobot(md(), deadline(), (err, end) => resolve({code: err ? err.code : 0,
                                                                               details: err ? err.details : '', end}));
      call.write({txid: 'x'});
      call.end();
    });
    out({case: 'absent-control-stream', code: ended.code, details: ended.details});
  }

  // A robot that connects twice: calls reach the newer connection, also
  // after the first one has ended; "hb" acks never reach a caller.
  {
    const first = ackRobot('r1', (m) => finalAck(m, 'first'));
    const got1 = await ackCallWhenThere('r1');
    const second = ackRobot('r1', (m) => [{success: true, stage: 'hb', message: 'beat', txid: 'hb', seq: 0},
                                          {success: true, stage: 'moving', message: 'second', txid: m.txid, seq: 0},
                                          ...finalAck(m, 'second')]);
    const got2 = await ackCallWhenThere('r1', (g) => g.acks.some((a) => a.message === 'second'));
    first.call.cancel();
    const firstEnd = await first.ended;
    const status = await unary('Status', {}, metadata('r1', args.robots.r1));
    const got3 = await ackCall('r1');
    out({case: 'twice', first: got1, second: got2, after: got3, firstEnd,
         status: {code: status.code, robots: status.answer ? status.answer.ConnectedRobots : null},
         firstMessages: first.messages.length, secondMessages: second.messages.length});
    second.call.cancel();
    await second.ended;
  }

  // Legacy connections: no version, or one below the threshold.
  for (const [callsign, version] of [['r-legacy-none', undefined], ['r-legacy-old', '0.0.6-4159']]) {
    const robot = legacyRobot(callsign, version);
    const got = await ackCallWhenThere(callsign);
    const plain = await unary('ControlRobotCall', {txid: 'kept-tx'}, metadata(callsign, args.user));
    await sleep(0);
    for (let i = 0; i < 500 && robot.messages.length < 2; ++i) await sleep(10);
    out({case: 'legacy', version: version === undefined ? null : version, call: got, unary: plain.code,
         unaryAck: plain.answer, delivered: robot.messages.map((m) => m.txid)});
    robot.call.cancel();
  }

  // At the threshold the bridge acknowledges, but this robot never does:
  // the call waits for the time-out the test moves the clock to.
  {
    let announced = false;
    const robot = legacyRobot('r-new', '0.0.6-4160', () => {
      if (!announced) {
        announced = true;
        out({event: 'armed'});
      }
    });
    const got = await ackCallWhenThere('r-new');
    out({case: 'timeout', call: got, delivered: robot.messages.map((m) => m.txid.length)});
    robot.call.cancel();
  }
}

async function load() {
  const robots = [];
  for (let i = 0; i < args.robots_n; ++i) {
    const callsign = 'load-' + i;
    const c = newClient();
    robots.push({callsign, client: c, robot: ackRobot(callsign, (m) => finalAck(m, 'ok'), c)});
  }
  let answered = 0;
  const per = Math.ceil(args.calls / robots.length);
  await Promise.all(robots.map(async (r) => {
    for (let k = 0; k < per; ++k) {
      const got = await ackCallWhenThere(r.callsign, () => true, r.client);
      if (got.code === 0 && got.acks.length === 2 && got.acks[1].stage === 'final') ++answered;
    }
  }));
  for (const r of robots) r.robot.call.cancel();
  await Promise.all(robots.map((r) => r.robot.ended));
  out({case: 'load', answered, robots: robots.length});
}

// Every call of a caller of (project, callsign) to a robot: the acknowledged
// call, the unary call and the control stream, with what they ended with.
// Each message's payload is tag.
async function reachAll(project, callsign, token, tag, c = client) {
  const md = () => metadata(callsign, token, undefined, project);
  const payload = Buffer.from(tag);
  const acked = await new Promise((resolve) => {
    const acks = [];
    const call = c.ControlRobotCallWithAckStream({destination: 'arm/move', payload, txid: 't'},
                                                 md(), deadline());
    call.on('data', (a) => acks.push({stage: a.stage, message: a.message}));
    call.on('error', (err) => resolve({acks, code: err.code, details: err.details}));
    call.on('end', () => resolve({acks, code: 0, details: ''}));
  });
  const plain = await new Promise((resolve) => {
    c.ControlRobotCall({txid: 'u', payload}, md(), deadline(), (err) => resolve({code: err ? err.code : 0,
                                                                       details: err ? err.details : ''}));
  });
  const streamed = await new Promise((resolve) => {
    const call = c.ControlRobot(md(), deadline(), (err) => resolve({code: err ? err.code : 0,
                                                                   details: err ? err.details : ''}));
    call.write({txid: 's', payload});
    call.end();
  });
  return {acked, plain, streamed};
}

// A robot connection of (project, callsign) with a token: how it ended,
// or "open" when it was still open after a while.
function robotAs(project, callsign, token, answer, legacy = false, c = client) {
  const md = metadata(callsign, token, legacy ? '0.0.1' : undefined, project);
  const call = legacy ? c.ConnectRobot({}, md, {}) : c.ConnectRobotWithAckStream(md, {});
  const robot = {call, messages: [], payloads: [], ended: new Promise((resolve) => {
    call.on('error', (err) => resolve({code: err.code, details: err.details}));
    call.on('end', () => resolve({code: 0, details: ''}));
  })};
  call.on('data', (m) => {
    if (m.txid === 'hb') {
      if (!legacy) call.write({success: true, stage: 'hb', message: '', txid: 'hb', seq: 0});
      return;
    }
    robot.messages.push(m.txid);
    robot.payloads.push(m.payload.toString());
    if (!legacy) for (const a of answer(m)) call.write(a);
  });
  robot.outcome = (ms) => Promise.race([robot.ended, sleep(ms).then(() => ({code: 'open', details: ''}))]);
  return robot;
}

async function tenancy() {
  const t = args.tokens;
  // Robot "b_c" of project "a"; a user of project "a_b" names callsign
  // "c": another robot, whatever the two names joined give.
  {
    const robot = robotAs('a', 'b_c', t.robot_a_bc, (m) => finalAck(m, 'b_c of a'));
    let own = null;
    for (let i = 0; i < 500; ++i) {
      const got = await reachAll('a', 'b_c', t.user_a, 'own');
      if (got.acked.code === 0) {
        own = got;
        break;
      }
      await sleep(20);
    }
    const cross = await reachAll('a_b', 'c', t.user_ab, 'cross');
    // The robot's messages come in the order they were handed over: once the
    // three of a later call of its own are there, one that went astray
    // would be too.
    await reachAll('a', 'b_c', t.user_a, 'after');
    const count = (tag) => robot.payloads.filter((p) => p === tag).length;
    for (let i = 0; i < 500 && count('after') < 3; ++i) await sleep(10);
    out({case: 'own-project', reached: own});
    out({case: 'cross-project', reached: cross, delivered: count('cross'), after: count('after')});
    robot.call.cancel();
    await robot.ended;
  }
  // Robot "r1" of project "p1" connected with its own token; then others
  // try to connect as r1: a user of p1 (on both robot streams) and robot
  // r2 of p1. Each outcome, and whose answer a caller then gets.
  {
    const real = robotAs('p1', 'r1', t.robot_p1_r1, (m) => finalAck(m, 'real'));
    for (let i = 0; i < 500; ++i) {
      const got = await ackCall('r1', 't', client);
      if (got.code === 0) break;
      await sleep(20);
    }
    for (const [name, token, legacy] of [['user', t.user_p1, false], ['user-legacy', t.user_p1, true],
                                         ['other-robot', t.robot_p1_r2, false]]) {
      const impostor = robotAs('p1', 'r1', token, (m) => finalAck(m, 'impostor'), legacy);
      // Until the impostor is refused, or a call shows it took r1's place.
      let answeredBy = '';
      let outcome = {code: 'open'};
      for (let i = 0; i < 100 && outcome.code === 'open'; ++i) {
        const got = await ackCall('r1', 't', client);
        answeredBy = got.acks.length ? got.acks[got.acks.length - 1].message : got.details;
        if (legacy ? impostor.messages.length > 0 : answeredBy === 'impostor') break;
        outcome = await impostor.outcome(20);
      }
      out({case: 'impostor', name, outcome, answeredBy, impostorMessages: impostor.messages.length});
      impostor.call.cancel();
      await impostor.ended;
    }
    out({case: 'real-robot', messages: real.messages.length, ended: await real.outcome(0)});
    real.call.cancel();
    await real.ended;
  }
}

async function hold() {
  const robots = [];
  for (let k = 0; k < args.connections; ++k) {
    const c = newClient(true);
    for (let i = 0; i < args.per; ++i) {
      const callsign = `hold-${k}-${i}`;
      robots.push({callsign, client: c, robot: ackRobot(callsign, (m) => finalAck(m, 'held'), c)});
    }
  }
  let answered = 0;
  let failed = null;
  // Through a connection of its own (the robots' are full), fewer calls at
  // once than a connection may carry.
  const calls = newClient(true);
  for (let at = 0; at < robots.length; at += 50) {
    await Promise.all(robots.slice(at, at + 50).map(async (r) => {
      const got = await ackCallWhenThere(r.callsign, () => true, calls);
      if (got.code === 0) ++answered;
      else if (!failed) failed = got;
    }));
  }
  out({case: 'held', robots: robots.length, answered, failed});
  const fs = require('fs');
  while (!fs.existsSync(args.go_file)) await sleep(10);
  for (const r of robots) r.robot.call.cancel();
  await Promise.all(robots.map((r) => r.robot.ended));
  out({case: 'left'});
}

async function beside() {
  const robot = ackRobot(args.callsign, (m) => {
    out({event: 'message', payload: m.payload.toString()});
    return [{success: true, stage: 'moving', message: 'moving', txid: m.txid, seq: 0}, ...finalAck(m, 'done')];
  });
  const probe = await ackCallWhenThere(args.callsign);
  out({event: 'ready', code: probe.code});
  const fs = require('fs');
  while (!fs.existsSync(args.go_file)) await sleep(10);
  const calls = [];
  for (let i = 0; i < args.calls; ++i) {
    const started = Date.now();
    const got = await ackCall(args.callsign, 'beside-' + i);
    calls.push({code: got.code, details: got.details, stages: got.acks.map((a) => a.stage), ms: Date.now() - started});
  }
  out({case: 'beside', calls});
  robot.call.cancel();
  await robot.ended;
}

async function abandon() {
  const payload = Buffer.alloc(args.bytes, 'x');
  const codes = {};
  await Promise.all(Array.from({length: args.calls}, (_, i) => new Promise((resolve) => {
    const call = client.ControlRobotCallWithAckStream({destination: 'arm/move', payload, txid: 'abandoned-' + i},
                                                      metadata(args.callsign, args.user),
                                                      {deadline: Date.now() + args.deadline_ms});
    call.on('data', () => {});
    call.on('error', (err) => resolve(err.code));
    call.on('end', () => resolve(0));
  }).then((code) => {
    codes[code] = (codes[code] || 0) + 1;
  })));
  out({case: 'abandoned', codes});
}

(async () => {
  if (mode === 'hold') {
    await hold();
  } else if (mode === 'beside') {
    await beside();
  } else if (mode === 'abandon') {
    await abandon();
  } else if (mode === 'tenancy') {
    await tenancy();
  } else if (mode === 'call') {
    out(await ackCallWhenThere(args.callsign));
  } else if (mode === 'edges') {
    await edges();
  } else if (mode === 'load') {
    await load();
  }
  for (const c of clients) c.close();
})();
