// Independent peers of the service gateway, sharing no code with it:
// receivers and callers on @grpc/grpc-js with @grpc/proto-loader (the
// project's own .proto files), a browser's calls on connect-node's gRPC-Web
// transport (services read from a descriptor set protoc wrote), and the
// reflection and health clients on the definitions that @grpc/reflection
// and grpc-health-check ship.
//
//   node gateway_peer.js PROTO_DIR INCLUDE_DIR DESCRIPTOR_SET GRPC_TARGET WEB_URL HEALTH_TARGET TOKENS
//
// TOKENS is JSON: {"rover": robot token of p1/rover, "other": of p2/rover,
// "user": a user of project p1}; an empty text stands for no token. Prints
// one JSON line per check, {"check": NAME, ...}, and {"check": "done"};
// after {"check": "watching"} it waits for the gateway to stop.
'use strict';

const fs = require('fs');
const path = require('path');
const grpc = require('@grpc/grpc-js');
const loader = require('@grpc/proto-loader');
const {createFileRegistry, fromBinary} = require('@bufbuild/protobuf');
const {FileDescriptorSetSchema} = require('@bufbuild/protobuf/wkt');
const {createClient, ConnectError} = require('@connectrpc/connect');
const {createGrpcWebTransport} = require('@connectrpc/connect-node');

const [protoDir, includeDir, descriptorSet, target, webUrl, healthTarget, tokensJson] = process.argv.slice(2);
const tokens = JSON.parse(tokensJson);
const options = {keepCase: true, longs: Number, enums: String, defaults: false, oneofs: true,
                 includeDirs: [protoDir, includeDir]};
const pm = grpc.loadPackageDefinition(loader.loadSync('placemat/v1/placemat.proto', options)).placemat.v1;
const receivers = new pm.ServiceReceiver(target, grpc.credentials.createInsecure());
const callers = new pm.ServiceCaller(target, grpc.credentials.createInsecure());
const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, fs.readFileSync(descriptorSet)));
const web = createClient(registry.getService('placemat.v1.WebServiceCaller'),
                         createGrpcWebTransport({baseUrl: webUrl, httpVersion: '1.1'}));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function say(check, fields) {
  process.stdout.write(JSON.stringify(Object.assign({check}, fields)) + '\n');
}

function who(project, callsign, subsystem, token) {
  const md = new grpc.Metadata();
  md.set('r-p', project);
  md.set('r-cs', callsign);
  md.set('r-s', subsystem);
  if (token) md.set('authorization', token);
  return md;
}

function webHeaders(project, callsign, token) {
  const h = {'r-p': project, 'r-cs': callsign, 'r-s': 'ui'};
  if (token) h.authorization = token;
  return h;
}

const uid = (hash) => ({version: 'HEADER_HASH_RAND', hash});

function request(hash, project, callsign) {
  return {uid: uid(hash), payload: Buffer.from('ping:' + hash),
          header: {source: {scheme: 'GRPC', path: {project, callsign, subsystem: 'main', component: 'echo'}},
                   created: Date.now()}};
}

// A receiver of project/rover/main that answers each request with an ack, a
// return and a result, and notes the cancellations it gets.
function receiver(project, token) {
  const call = receivers.RegisterReceiver(who(project, 'rover', 'main', token), {deadline: Date.now() + 60000});
  const r = {call, cancelled: [], silent: new Set(), requests: new Set()};
  call.on('data', (m) => {
    if (m.content === 'cancellations') {
      for (const c of m.cancellations.cancellations) r.cancelled.push(c.uid.hash);
    }
    if (m.content !== 'requests') return;
    for (const q of m.requests.requests) {
      r.requests.add(q.uid.hash);
      if (r.silent.has(q.uid.hash)) continue;
      call.write({responses: {responses: [
        {uid: uid(q.uid.hash), ack: {stage: 'AGENT', status: 'RECEIVED'}},
        {uid: uid(q.uid.hash), return: {payload: Buffer.concat([Buffer.from('echo:'), q.payload])}},
        {uid: uid(q.uid.hash), result: {status: 'COMPLETE_SUCCESS'}},
      ]}});
    }
  });
  call.on('error', () => {});
  return r;
}

function listReceivers(md) {
  return new Promise((resolve) => {
    callers.ListKnownReceivers({}, md, (err, records) => resolve(err ? {code: err.code} : {code: 0, records}));
  });
}

// A web call's answers as short texts and its end.
async function webCall(fn) {
  const line = {code: 0, message: '', said: []};
  try {
    for await (const m of fn()) {
      if (m.content.case !== 'responses') continue;
      for (const r of m.content.value.responses) {
        let text = r.content.case + ':' + r.uid.content.value;
        if (r.content.case === 'ack') text += ':' + r.content.value.stage;
        if (r.content.case === 'result') text += ':' + r.content.value.status;
        if (r.content.case === 'return') text += ':' + Buffer.from(r.content.value.payload).toString();
        line.said.push(text);
      }
    }
  } catch (err) {
    const e = ConnectError.from(err);
    line.code = e.code;
    line.message = e.rawMessage;
  }
  return line;
}

const webRequest = (hash, project) => ({
  uid: {version: 0, content: {case: 'hash', value: hash}},
  payload: Buffer.from('ping:' + hash),
  header: {source: {path: {project, callsign: 'rover', subsystem: 'main', component: 'echo'}}},
});

async function main() {
  // No token: refused before anything else.
  say('no-token', await listReceivers(who('p1', 'ops', 'ui', '')));

  // Once the gateway has the key set: a refused registration is not tried again.
  for (let i = 0; i < 500; ++i) {
    if ((await listReceivers(who('p1', 'ops', 'ui', tokens.user))).code === 0) break;
    await sleep(20);
  }
  const rover = receiver('p1', tokens.rover);
  const other = receiver('p2', tokens.other);
  for (let i = 0; i < 500; ++i) {
    const listed = await listReceivers(who('p1', 'rover', 'main', tokens.rover));
    if (listed.code === 0 && (listed.records.records || []).length === 1) break;
    await sleep(20);
  }

  // A grpc-js caller with a user's token.
  const said = await new Promise((resolve) => {
    const call = callers.CallServices(who('p1', 'ops', 'ui', tokens.user), {deadline: Date.now() + 20000});
    const texts = [];
    call.on('data', (m) => {
      if (m.content !== 'responses') return;
      for (const r of m.responses.responses) texts.push(r.content + ':' + r.uid.hash);
      if (texts.includes('result:g1')) call.end();
    });
    call.on('error', () => resolve(texts));
    call.on('end', () => resolve(texts));
    call.write({requests: {requests: [request('g1', 'p1', 'rover')]}});
  });
  say('grpc-call', {said});

  const user = webHeaders('p1', 'ops', tokens.user);
  say('web-call', await webCall(() => web.callService(webRequest('w1', 'p1'), {headers: user, timeoutMs: 20000})));
  say('web-calls', await webCall(() => web.callServices(
      {requests: [webRequest('w2', 'p1'), webRequest('w3', 'p1')]}, {headers: user, timeoutMs: 20000})));
  say('web-no-token', await webCall(() => web.callService(webRequest('w4', 'p1'),
                                                          {headers: webHeaders('p1', 'ops', ''), timeoutMs: 20000})));
  say('web-foreign', await webCall(() => web.callService(webRequest('w5', 'p2'), {headers: user, timeoutMs: 20000})));

  // A cancellation of a call in flight reaches its receiver.
  rover.silent.add('c1');
  const pending = webCall(() => web.callService(webRequest('c1', 'p1'), {headers: user, timeoutMs: 3000}));
  for (let i = 0; i < 500 && !rover.requests.has('c1'); ++i) await sleep(10);
  say('web-cancel', await webCall(() => web.cancelService({uid: {version: 0, content: {case: 'hash', value: 'c1'}}},
                                                          {headers: user, timeoutMs: 20000})));
  say('web-cancel-unknown', await webCall(() => web.cancelService(
      {uid: {version: 0, content: {case: 'hash', value: 'nope'}}}, {headers: user, timeoutMs: 20000})));
  say('web-cancels', await webCall(() => web.cancelServices(
      {cancellations: [{uid: {version: 0, content: {case: 'hash', value: 'c1'}}},
                       {uid: {version: 0, content: {case: 'hash', value: 'nope'}}}]},
      {headers: user, timeoutMs: 20000})));
  for (let i = 0; i < 500 && rover.cancelled.length < 2; ++i) await sleep(10);
  say('cancelled', {uids: rover.cancelled});
  await pending;

  try {
    const listed = await web.listKnownReceivers({}, {headers: user, timeoutMs: 20000});
    say('web-list', {code: 0, records: listed.records.map((r) => r.project + '/' + r.callsign + '/' + r.subsystem)});
  } catch (err) {
    say('web-list', {code: ConnectError.from(err).code});
  }

  // Reflection, on the standard definitions of @grpc/reflection.
  const reflectionDir = path.join(path.dirname(require.resolve('@grpc/reflection/package.json')), 'build', 'proto');
  const reflection = (version, md) => new Promise((resolve) => {
    const pkg = grpc.loadPackageDefinition(loader.loadSync(`grpc/reflection/${version}/reflection.proto`,
                                                           Object.assign({}, options, {includeDirs: [reflectionDir]})));
    const client = new pkg.grpc.reflection[version].ServerReflection(target, grpc.credentials.createInsecure());
    const call = client.ServerReflectionInfo(md, {deadline: Date.now() + 20000});
    let services = [];
    call.on('data', (answer) => {
      services = (answer.list_services_response.service || []).map((s) => s.name);
      call.end();
    });
    call.on('error', (err) => resolve({code: err.code, services}));
    call.on('status', (st) => resolve({code: st.code, services}));
    call.write({list_services: ''});
  });
  say('reflection-v1alpha', await reflection('v1alpha', new grpc.Metadata()));
  say('reflection-v1', await reflection('v1', new grpc.Metadata()));
  say('reflection-v1-token', await reflection('v1', who('p1', 'ops', 'ui', tokens.user)));

  // Health through grpc-health-check's definition, on the next port.
  const Health = grpc.makeGenericClientConstructor(require('grpc-health-check').service, 'Health');
  const health = new Health(healthTarget, grpc.credentials.createInsecure());
  say('health', await new Promise((resolve) => {
    health.check({service: ''}, {deadline: Date.now() + 20000},
                 (err, answer) => resolve(err ? {code: err.code} : {code: 0, status: answer.status}));
  }));
  // A watcher until the gateway stops: the test stops it once this says "watching".
  const statuses = [];
  const watch = health.watch({service: ''}, {deadline: Date.now() + 30000});
  await new Promise((resolve) => {
    watch.on('data', (answer) => {
      statuses.push(answer.status);
      if (statuses.length === 1) say('watching', {statuses});
    });
    watch.on('error', resolve);
    watch.on('end', resolve);
  });
  say('watched', {statuses});

  rover.call.cancel();
  other.call.cancel();
  say('done', {});
  process.exit(0);
}

main().catch((err) => {
  say('error', {message: String(err && err.stack || err)});
  process.exit(1);
});
