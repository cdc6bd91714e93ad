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
//   stream    {"version", "callsign", "sources": [...]}: one registration;
//             at its first "subscribe" one SendTelemetry stream of a message
//             per source (payload {"i": index}) that it then half-closes,
//             {"event": "streamed", "code", "details"}; then unary messages
//             of "noop" and of the agent's heartbeat source, {"event":
//             "unary", "source", "code", "details"} each, and the
//             registration's end as in sender.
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

function ended(call, report) {
  return new Promise((resolve) => {
    let done = false;
    const finish = (code) => {
      if (!done) {
        done = true;
        report(code);
        resolve();
      }
    };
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

const modes = {receivers, bidi, sender, stream};
modes[mode]().then(() => process.exit(0));
