// An independent peer of the plug-in protocol, on @grpc/grpc-js and
// @grpc/proto-loader, loading the schema files of agentkit/proto. It shares
// no code with the agent's stub or server.
//
//   node plugin_peer.js PROTO_DIR serve
//       serves ComponentServices on 127.0.0.1 (a port of the system's
//       choosing), prints "listening PORT", then one JSON line per request
//       {"rpc": name, "request": decoded request}; ends when stdin closes.
//   node plugin_peer.js PROTO_DIR drive-component PORT BASE_PORT
//       calls the component services at PORT (and a server of the bare base
//       at BASE_PORT) and prints one JSON line of what came back.
//   node plugin_peer.js PROTO_DIR drive-callbacks PORT KEYS_JSON
//       calls the callback service at PORT with the keys given and prints
//       one JSON line of the statuses.
'use strict';

const path = require('path');
const grpc = require('@grpc/grpc-js');
const loader = require('@grpc/proto-loader');

const [protoDir, mode, ...args] = process.argv.slice(2);
const options = {keepCase: true, longs: Number, enums: String, defaults: false, oneofs: true, includeDirs: [protoDir]};
const loaded = grpc.loadPackageDefinition(loader.loadSync(
    ['componentpb/tarvo_agent_shared_component.proto', 'callbackspb/tarvo_agent_shared_callbacks.proto'], options));
const componentpb = loaded.agentkit.proto.componentpb;
const callbackspb = loaded.agentkit.proto.callbackspb;

function unary(client, method, request) {
  return new Promise((resolve) => {
    client[method](request, {deadline: Date.now() + 10000}, (err, reply) => {
      resolve(err ? {code: err.code, details: err.details} : {reply});
    });
  });
}

function stream(client, request) {
  return new Promise((resolve) => {
    const responses = [];
    const call = client.HandleCall(request, {deadline: Date.now() + 10000});
    call.on('data', (r) => responses.push({status: r.status || 0, msg: r.msg || '', payload: r.payload ? r.payload.toString() : ''}));
    call.on('error', (err) => resolve({responses, code: err.code, details: err.details}));
    call.on('end', () => resolve({responses, code: 0}));
  });
}

function serve() {
  const server = new grpc.Server();
  const echo = (rpc, request) => process.stdout.write(JSON.stringify({rpc, request}) + '\n');
  const ok = (rpc, reply) => (call, done) => { echo(rpc, call.request); done(null, reply || {}); };
  server.addService(componentpb.ComponentServices.service, {
    Start: ok('Start'),
    Stop: ok('Stop'),
    State: ok('State', {component_state: 2}),
    ComponentID: ok('ComponentID', {component_id: 'node-kind'}),
    InstanceName: ok('InstanceName', {instance_name: 'node-instance'}),
    SetConfig: ok('SetConfig'),
    UpdateTimeSyncManager: ok('UpdateTimeSyncManager'),
    RegisterServiceDefinitionsCB: ok('RegisterServiceDefinitionsCB'),
    RegisterSourceDefinitionsCB: ok('RegisterSourceDefinitionsCB'),
    HandleControlWithAck: ok('HandleControlWithAck'),
    GetCallableDefinition: ok('GetCallableDefinition', {service_definition: {is_nil: true}, ok: true}),
    GetSourceDefinitions: ok('GetSourceDefinitions', {source_definition_map: {
      't': {schema: '{}', parent: ['p'], hash: 'h6', calculate_hash: 'h7', depth: 2, has_children: true,
            children: {source_definition_map: {'c': {schema: 'child'}}}},
      'gone': {is_nil: true}}}),
    Destination: (call, done) => done({code: grpc.status.INTERNAL, details: 'no destination'}),
    HandleCall: (call) => {
      echo('HandleCall', call.request);
      const tx = call.request.request ? call.request.request.tx_id : '';
      const n = {none: 0, one: 1, many: 3}[call.request.callable];
      if (call.request.callable === 'refuse') {
        call.write({status: 1, msg: 'refused by node', tx_id: tx});
        call.emit('error', {code: grpc.status.UNKNOWN, details: 'refused by node'});
        return;
      }
      for (let i = 0; i < n; i++) {
        call.write({status: i + 1 < n ? 2 : 0, msg: 'r' + i, payload: Buffer.from('p' + i), tx_id: tx});
      }
      call.end();
    },
  });
  server.bindAsync('127.0.0.1:0', grpc.ServerCredentials.createInsecure(), (err, port) => {
    if (err) { process.stderr.write(String(err) + '\n'); process.exit(1); }
    process.stdout.write('listening ' + port + '\n');
  });
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}

async function driveComponent(port, basePort) {
  const client = new componentpb.ComponentServices('127.0.0.1:' + port, grpc.credentials.createInsecure());
  const base = new componentpb.ComponentServices('127.0.0.1:' + basePort, grpc.credentials.createInsecure());
  const out = {};
  out.state = await unary(client, 'State', {});
  out.sources = await unary(client, 'GetSourceDefinitions', {query: {type: 1}});
  out.services = await unary(client, 'GetCallableDefinitions', {query: {type: 1}});
  out.serviceRegistration = await unary(client, 'RegisterServiceDefinitionsCB', {
    cb_key: {plugin_name: 'node', callback_name: 'services', call_back_id: 5},
    query: {type: 1, data: {interface_map: {path: {str: 'a/*'}}}}});
  out.sourceRegistration = await unary(client, 'RegisterSourceDefinitionsCB', {
    cb_key: {plugin_name: 'node', callback_name: 'sources', call_back_id: 6},
    query: {query: {type: 1, data: {interface_map: {path: {str: 'b/*'}}}}}});
  out.none = await stream(client, {callable: 'none', request: {tx_id: 'tx-0'}});
  out.one = await stream(client, {callable: 'one', request: {tx_id: 'tx-1'}});
  out.many = await stream(client, {callable: 'many', request: {tx_id: 'tx-3'}});
  out.refused = await stream(client, {callable: 'refuse', request: {tx_id: 'tx-r', meta: {k: 'v'}}});
  out.unimplemented = {};
  for (const m of ['Start', 'SetConfig', 'GetSourceDefinitions', 'StopPlugin']) {
    out.unimplemented[m] = await unary(base, m, {});
  }
  out.unimplemented.HandleCall = await stream(base, {callable: 'x'});
  process.stdout.write(JSON.stringify(out) + '\n');
  client.close();
  base.close();
}

async function driveCallbacks(port, keys) {
  const client = new callbackspb.CallbackParameterPasser('127.0.0.1:' + port, grpc.credentials.createInsecure());
  const out = {};
  out.stored = await unary(client, 'StatePass', {key: keys.state, uid: {type: 'node-kind', instance: 'node-1'}, component_state: 2});
  out.unknown = await unary(client, 'StatePass', {key: {plugin_name: 'nobody', callback_name: 'state', call_back_id: 0}});
  out.sources = await unary(client, 'SourceDefinitionPass', {key: keys.sources, uid: {instance: 'node-1'},
    defs: {source_definition_map: {'t': {schema: '{}', hash: 'h'}, 'gone': {is_nil: true}}}});
  out.failing = await unary(client, 'ControlAckPass', {key: keys.ack, tx_id: 'tx-9', message: 'nope', success: false, stage: 'final'});
  process.stdout.write(JSON.stringify(out) + '\n');
  client.close();
}

if (mode === 'serve') {
  serve();
} else if (mode === 'drive-component') {
  driveComponent(args[0], args[1]);
} else if (mode === 'drive-callbacks') {
  driveCallbacks(args[0], JSON.parse(args[1]));
} else {
  process.stderr.write('unknown mode ' + mode + '\n');
  process.exit(2);
}
