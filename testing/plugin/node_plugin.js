// An independent plug-in executable on @grpc/grpc-js and @grpc/proto-loader,
// loading the project's schema files; it shares no code with the agent.
//
//   node node_plugin.js PROTO_DIR HOST_PROTO_DIR
//
// It checks the handshake cookie and the offered protocol versions, serves
// the component services, the host's broker, controller and standard-stream
// services on a Unix-domain socket of its own, prints the handshake line,
// and offers a callable "echo" (three responses) and a source "counter";
// once its component starts it logs one record through the agent's log
// service. It exits when the agent asks it to shut down.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const grpc = require('@grpc/grpc-js');
const loader = require('@grpc/proto-loader');

const COOKIE_KEY = 'TARVO_PLUGIN_C';
const COOKIE_VALUE = '3f9a61c4e27b4d08a5c913e6f07b';

if (process.env[COOKIE_KEY] !== COOKIE_VALUE) {
  process.stderr.write('This binary is a plugin. These are not meant to be executed directly.\n');
  process.exit(1);
}
if (!(process.env.PLUGIN_PROTOCOL_VERSIONS || '').split(',').includes('1')) {
  process.stderr.write('no supported protocol version\n');
  process.exit(1);
}

const [protoDir, hostProtoDir] = process.argv.slice(2);
const options = {keepCase: true, longs: Number, enums: String, defaults: true, oneofs: true,
                 includeDirs: [protoDir, hostProtoDir]};
const loaded = grpc.loadPackageDefinition(loader.loadSync(
    ['componentpb/tarvo_agent_shared_component.proto', 'logspb/tarvo_agent_shared_log.proto',
     'pluginpb/plugin_host.proto'],
    options));
const componentpb = loaded.agentkit.proto.componentpb;
const logspb = loaded.agentkit.proto.logspb;
const host = loaded.plugin;

// The agent's announcements on the broker stream, by service id.
const announced = new Map();
const waiting = new Map();
function announce(info) {
  announced.set(info.service_id, info);
  (waiting.get(info.service_id) || []).forEach((resolve) => resolve(info));
  waiting.delete(info.service_id);
}
function dial(id) {
  if (announced.has(id)) return Promise.resolve(announced.get(id));
  return new Promise((resolve) => waiting.set(id, [...(waiting.get(id) || []), resolve]));
}

let name = '';
let state = 0;
let logBroker = 0;

function sendLog(record) {
  if (!logBroker) return;
  dial(logBroker).then((info) => {
    const client = new logspb.Log('unix:' + info.address, grpc.credentials.createInsecure());
    client.Log({log_payload: Buffer.from(JSON.stringify(record))}, {deadline: Date.now() + 10000}, () => client.close());
  });
}

const ok = (reply) => (call, done) => done(null, reply || {});
const echoDefinition = {schema: {request_schema: '{"type":"string"}', response_schema: '{"type":"string"}'},
                        children: [], hash: 'n1', is_nil: false};

const server = new grpc.Server();
server.addService(componentpb.ComponentServices.service, {
  Start: (call, done) => {
    state = 2;
    sendLog({level: 'info', msg: 'node plugin started', name});
    done(null, {});
  },
  Stop: (call, done) => { state = 0; done(null, {}); },
  State: (call, done) => done(null, {component_state: state}),
  RegisterStateCB: ok(),
  ComponentID: ok({component_id: 'node-plugin'}),
  InstanceName: (call, done) => done(null, {instance_name: name}),
  SetConfig: (call, done) => {
    const field = (call.request.settings && call.request.settings.interface_map || {}).name;
    name = field && field.str ? field.str : name;
    done(null, {});
  },
  UpdateTimeSyncManager: ok(),
  GetCallableDefinition: (call, done) =>
    done(null, call.request.topic === 'echo' ? {service_definition: echoDefinition, ok: true} : {ok: false}),
  GetCallableDefinitions: ok({out: {service_definition_map: {echo: echoDefinition}}}),
  RegisterServiceDefinitionsCB: ok(),
  HandleCall: (call) => {
    const request = call.request.request || {};
    for (let i = 1; i <= 3; i++) {
      call.write({status: i < 3 ? 2 : 0, msg: 'node echo ' + i, payload: request.payload, tx_id: request.tx_id || ''});
    }
    call.end();
  },
  GetSourceDefinition: ok({ok: false}),
  GetSourceDefinitions: ok({}),
  RegisterSourceDefinitionsCB: ok(),
  Subscribe: ok(),
  Unsubscribe: ok(),
  HandleControl: ok(),
  HandleControlWithAck: ok(),
  Destination: (call, done) => done(null, {strings: '/' + name}),
  PassBroker: ok(),
  PassTelemetryRouterOutBrokerID: ok(),
  PassLoggingBrokerID: (call, done) => { logBroker = call.request.broker_id; done(null, {}); },
  PassCallbacksBrokerID: ok(),
  PassPluginPath: ok(),
  StartPluginClients: ok(),
  StopPlugin: ok(),
});
server.addService(host.GRPCBroker.service, {
  StartStream: (call) => {
    call.on('data', announce);
    call.on('end', () => call.end());
    call.on('error', () => {});
  },
});
server.addService(host.GRPCController.service, {
  Shutdown: (call, done) => {
    done(null, {});
    setImmediate(() => server.tryShutdown(() => process.exit(0)));
    setTimeout(() => process.exit(0), 500).unref();
  },
});

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'node-plugin-'));
const socket = path.join(dir, 'plugin.sock');
process.on('exit', () => fs.rmSync(dir, {recursive: true, force: true}));
server.bindAsync('unix:' + socket, grpc.ServerCredentials.createInsecure(), (err) => {
  if (err) {
    process.stderr.write('could not serve: ' + err + '\n');
    process.exit(1);
  }
  process.stderr.write('[INFO] node plugin serving\n');
  process.stdout.write('1|1|unix|' + socket + '|grpc\n');
});
