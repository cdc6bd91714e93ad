// Independent receivers and senders of the telemetry gateway's tests, on
// @grpc/grpc-js and @grpc/proto-loader with the schema's own .proto files.
// It shares no code with the gateway.
//
//   node telemetry_peer.js PROTO_DIR TARGET MODE ARGS_JSON
//
// Every call carries "r-p" of ARGS_JSON's "project" (p1 by default), the
// "authorization" of its "token" and the "r-cs" of its "callsign" when they
// are given. One JSON object a line.
//   receivers {"count", "method" (RegisterReceiver by default), "pause":
//             {index: after how many telemetry messages that receiver stops
//             reading}}: count receivers; for receiver i
//             {"rx": i, "event": "subscribed", "id"}, then {"rx", "event":
//             "heartbeat"} or {"rx", "event": "message", "source", "payload",
//             "uid"}, {"rx", "event": "paused"} and at its end {"rx", "event":
//             "ended", "code"}. Ends when every receiver has ended.
//   bidi      {"answers": {uid: "ack" | "reject" | "noretry" | "twice" |
//             "none"}}: one bidirectional receiver that answers each
//             acknowledged message as its uid's entry says (ack by default);
//             {"event": "message", "uid", "ackable"} for each message.
//   sender    {"version": "v1" | "v2", "callsign", "agent" (the "r-v" value),
//             "pause": stop reading after the first message}: one
//             registration; {"event": "config", "actions": [{operation,
//             sources}]} per configuration message, {"event": "paused"} and
//             {"event": "ended", "code"}.
//   crowd     {"count"}: count receivers and count senders join (for even
//             indexes a v1 sender and a RegisterReceiver, for odd ones a v2
//             sender and a RegisterServerStreamReceiverOverGRPC; callsigns
//             "crowd-0"...);
//             once every receiver has its id and every sender its first
//             configuration message, {"event": "joined", "ids": [...]}; then
//             every call is cancelled and, once all have ended, {"event":
//             "left"}.
//   edges     {"version"}: a scripted sender "r1" of one version, each
//             step's result a line: "nocallsign" (a registration without
//             "r-cs"), "second" and "first" (a second registration of r1
//             while the first is open, then the first's end), "third" (a
//             registration after both: its first configuration message),
//             "unregistered" (a unary "noop" from the callsign "nobody",
//             with "refused": the result of its "/echo/ticks"), then one
//             stream to "/echo/ticks" of {"i": 0} carrying "t.gw.in" "mine", {"i": 1}
//             created at 0 with "ttl" "10s", {"i": 2} whose callsign field
//             names "someone-else", half-closed: "streamed". Each {"event",
//             "code", "details"}.
//   stream    {"version", "callsign", "sources": [...]}: one registration;
//             at its first "subscribe" one SendTelemetry stream of a message
//             per source (payload {"i": index}) that it then half-closes,
//             {"event": "streamed", "code", "details"}; then unary messages
//             of "noop" and of the agent's heartbeat source, {"event":
//             "unary", "source", "code", "details"} each, and the
//             registration's end as in sender.
//   flood     {"version", "callsign", "source", "count", "rounds"}: one
//             registration of an agent old enough to be sent a keep-alive at
//             once; then, rounds times, one SendTelemetry stream of count
//             messages of the source, {"event": "flooded", "round", "code"},
//             and a wait for a "subscribe" of the source, then (but after
//             the last round) for its "unsubscribe". Every configuration
//             message as in sender; at the end {"event": "ended", "code"}.
'use strict';

const grpc = require('@grpc/grpc-js');
const loader = require('@grpc/proto-loader');

const [protoDir, target, mode, argText] = process.argv.slice(2);
const args = JSON.parse(argText || '{}');
const loadOptions = {keepCase: true, longs: String, enums: String, defaults: true, oneofs: true,
                     includeDirs: [protoDir]};
const load = (file) => grpc.loadPackageDefinition(loader.loadSync(file, loadOptions));
const v1 = load('telemetry/v1/telemetry.proto').marmalade.v1;
const v2 = load('telemetry/v2/sender.proto').telemetry.v2;
const credentials = grpc.credentials.createInsecure();

const out = (line) => process.stdout.write(JSON.stringify(line) + '\n');

function metadata(extra = {}) {
  const md = new grpc.Metadata();
  md.set('r-p', args.project || 'p1');
  if (args.token) md.set('authorization', args.token);
  if (args.callsign) md.set('r-cs', args.callsign);
  for (const [k, v] of Object.entries(extra)) md.set(k, v);
  return md;
}

// fn, called with the first value only.
function once(fn) {
  let done = false;
  return (v) => {
    if (!done) {
      done = true;
      fn(v);
    }
  };
}

function ended(call, report) {
  return new Promise((resolve) => {
    const finish = once((code) => {
      report(code);
      resolve();
    });
    call.on('error', (err) => finish(err.code));
    call.on('end', () => finish(0));
    call.on('status', (s) => finish(s.code));
  });
}

function receivers() {
  const client = new v1.TelemetryGateway(target, credentials);
  const method = args.method || 'RegisterReceiver';
  const pause = args.pause || {};
  const all = [];
  for (let i = 0; i < args.count; i++) {
    const call = client[method]({}, metadata());
    let telemetry = 0;
    call.on('data', (m) => {
      if (m.source === '/tarvo/agent/telemetry/subscribed') {
        out({rx: i, event: 'subscribed', id: JSON.parse(m.payload.toString()).subscriberId});
      } else if (m.source === '/tarvo/agent/telemetry/noop') {
        out({rx: i, event: 'heartbeat'});
      } else {
        telemetry++;
        out({rx: i, event: 'message', source: m.source, payload: m.payload.toString(), uid: m.uid});
        if (pause[i] !== undefined && telemetry >= pause[i]) {
          call.pause();
          out({rx: i, event: 'paused'});
        }
      }
    });
    all.push(ended(call, (code) => out({rx: i, event: 'ended', code})));
  }
  return Promise.all(all).then(() => client.close());
}

function bidi() {
  const client = new v1.TelemetryReceiver(target, credentials);
  const call = client.RegisterStreamReceiver(metadata());
  const answers = args.answers || {};
  call.on('data', (m) => {
    if (m.content !== 'message') return;
    const msg = m.message;
    if (msg.source === '/tarvo/agent/telemetry/subscribed') {
      out({event: 'subscribed', id: JSON.parse(msg.payload.toString()).subscriberId});
      return;
    }
    out({event: 'message', uid: msg.uid, ackable: m.isAckable});
    if (!m.isAckable) return;
    const how = answers[msg.uid] || 'ack';
    const ack = {uid: msg.uid, status: how === 'ack' || how === 'twice' ? 'OK' : 'REJECT', noRetry: how === 'noretry'};
    if (how !== 'none') call.write({ack});
    if (how === 'twice') call.write({ack});
  });
  return ended(call, (code) => out({event: 'ended', code})).then(() => client.close());
}

function sender() {
  const pkg = args.version === 'v2' ? v2 : v1;
  const client = args.version === 'v2' ? new pkg.TelemetrySender(target, credentials)
                                       : new pkg.TelemetryGateway(target, credentials);
  const call = client.RegisterSender({}, metadata({'r-cs': args.callsign || 'r1', 'r-v': args.agent || 'dev'}));
  call.on('data', (m) => {
    out({event: 'config', actions: m.requestedActions.map((a) => ({operation: a.operation, sources: a.sources}))});
    if (args.pause) {
      call.pause();
      out({event: 'paused'});
    }
  });
  return ended(call, (code) => out({event: 'ended', code})).then(() => client.close());
}

function stream() {
  const pkg = args.version === 'v2' ? v2 : v1;
  const client = args.version === 'v2' ? new pkg.TelemetrySender(target, credentials)
                                       : new pkg.TelemetryGateway(target, credentials);
  const md = () => metadata({'r-cs': args.callsign || 'r1', 'r-v': args.agent || 'dev'});
  const registration = client.RegisterSender({}, md());
  const status = (err) => ({code: err ? err.code : 0, details: err ? err.details : ''});
  const unary = (source) => new Promise((resolve) => {
    client.SendTelemetryMessage({source, payload: Buffer.from('{}')}, md(), (err) => {
      out({event: 'unary', source, ...status(err)});
      resolve();
    });
  });
  let started = false;
  registration.on('data', (m) => {
    if (started || !m.requestedActions.some((a) => a.operation === 'subscribe')) return;
    started = true;
    const call = client.SendTelemetry(md(), (err) => {
      out({event: 'streamed', ...status(err)});
      unary('noop').then(() => unary('/tarvo/agent/telemetry/heartbeat')).then(() => registration.cancel());
    });
    (args.sources || []).forEach((source, i) => call.write({source, payload: Buffer.from(JSON.stringify({i}))}));
    call.end();
  });
  return ended(registration, (code) => out({event: 'ended', code})).then(() => client.close());
}

async function flood() {
  const client = clientOf(args.version);
  const md = () => metadata({'r-cs': args.callsign || 'r1', 'r-v': '0.0.1'});
  const registration = client.RegisterSender({}, md());
  const waiters = [];
  const waitFor = (operation) => new Promise((resolve) => waiters.push({operation, resolve}));
  registration.on('data', (m) => {
    const actions = m.requestedActions.map((a) => ({operation: a.operation, sources: a.sources}));
    out({event: 'config', actions});
    for (const a of actions) {
      if (waiters.length && waiters[0].operation === a.operation && a.sources.includes(args.source)) {
        waiters.shift().resolve();
      }
    }
  });
  const end = endOf(registration);
  await firstOrEnd(registration);
  for (let round = 0; round < args.rounds; ++round) {
    const status = await new Promise((resolve) => {
      const call = client.SendTelemetry(md(), (err) => resolve(statusOf(err)));
      for (let i = 0; i < args.count; ++i) call.write({source: args.source, payload: Buffer.from(JSON.stringify({i}))});
      call.end();
    });
    out({event: 'flooded', round, code: status.code});
    await waitFor('subscribe');
    if (round + 1 < args.rounds) await waitFor('unsubscribe');
  }
  registration.cancel();
  out({event: 'ended', code: (await end).code});
  client.close();
}

function clientOf(version) {
  return version === 'v2' ? new v2.TelemetrySender(target, credentials) : new v1.TelemetryGateway(target, credentials);
}

const statusOf = (err) => ({code: err ? err.code : 0, details: err ? err.details : ''});

// The call's first message (true) or its end (false), whichever comes first.
function firstOrEnd(call) {
  return new Promise((resolve) => {
    const settle = once(resolve);
    call.on('data', () => settle(true));
    call.on('error', () => settle(false));
    call.on('end', () => settle(false));
  });
}

// The status a call ends with.
function endOf(call) {
  return new Promise((resolve) => {
    const settle = once(resolve);
    call.on('data', () => {});
    call.on('error', (err) => settle(statusOf(err)));
    call.on('status', (s) => settle(s.code === 0 ? statusOf(null) : statusOf(s)));
  });
}

function crowd() {
  const clients = [clientOf('v1'), clientOf('v2')];
  const calls = [];
  const firsts = [];
  const ids = [];
  for (let i = 0; i < args.count; i++) {
    const rx = clients[0][i % 2 ? 'RegisterServerStreamReceiverOverGRPC' : 'RegisterReceiver']({}, metadata());
    firsts.push(new Promise((resolve) => {
      const settle = once(resolve);
      rx.on('data', (m) => {
        if (m.source === '/tarvo/agent/telemetry/subscribed') {
          ids.push(JSON.parse(m.payload.toString()).subscriberId);
          settle();
        }
      });
      rx.on('error', () => settle());
    }));
    calls.push(rx);
    // An agent this old is sent a keep-alive as soon as it is registered.
    const tx = clients[i % 2].RegisterSender({}, metadata({'r-cs': `crowd-${i}`, 'r-v': '0.0.1'}));
    firsts.push(firstOrEnd(tx));
    calls.push(tx);
  }
  const ends = calls.map(endOf);
  return Promise.all(firsts).then(() => {
    out({event: 'joined', ids});
    calls.forEach((call) => call.cancel());
    return Promise.all(ends);
  }).then(() => {
    out({event: 'left'});
    clients.forEach((client) => client.close());
  });
}

async function edges() {
  const client = clientOf(args.version);
  const md = (callsign, extra = {}) => {
    const m = metadata(extra);
    if (callsign) m.set('r-cs', callsign);
    m.set('r-v', '0.0.1');
    return m;
  };
  const report = (event, s) => out({event, ...s});

  report('nocallsign', await endOf(client.RegisterSender({}, md(''))));

  const first = client.RegisterSender({}, md('r1'));
  const firstEnd = endOf(first);
  await firstOrEnd(first);
  report('second', await endOf(client.RegisterSender({}, md('r1'))));
  report('first', await firstEnd);
  const third = client.RegisterSender({}, md('r1'));
  const thirdEnd = endOf(third);
  report('third', {code: (await firstOrEnd(third)) ? 0 : -1, details: ''});

  const unary = (callsign, source, meta) => new Promise((resolve) => {
    client.SendTelemetryMessage({source, payload: Buffer.from('{}'), meta}, md(callsign), (err) => resolve(statusOf(err)));
  });
  const noop = await unary('nobody', 'noop', {});
  const refused = await unary('nobody', '/echo/ticks', {});
  report('unregistered', {code: noop.code, details: noop.details, refused});

  const streamed = await new Promise((resolve) => {
    const call = client.SendTelemetry(md('r1'), (err) => resolve(statusOf(err)));
    const payload = (i) => Buffer.from(JSON.stringify({i}));
    call.write({source: '/echo/ticks', payload: payload(0), meta: {'t.gw.in': 'mine'}});
    call.write({source: '/echo/ticks', payload: payload(1), created: '0', meta: {ttl: '10s'}});
    call.write({source: '/echo/ticks', payload: payload(2), callsign: 'someone-else'});
    call.end();
  });
  report('streamed', streamed);
  third.cancel();
  await thirdEnd;
  client.close();
}

// A scripted run that the gateway never answers ends on its own.
function bounded(mode) {
  return () => {
    setTimeout(() => {
      out({event: 'timeout'});
      process.exit(3);
    }, 60000).unref();
    return mode();
  };
}

const modes = {receivers, bidi, sender, stream, crowd: bounded(crowd), edges: bounded(edges), flood: bounded(flood)};
modes[mode]().then(() => process.exit(0));
