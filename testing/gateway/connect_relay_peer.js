// An independent gRPC-Web caller of the control and command gateways:
// connect-node's gRPC-Web transport over HTTP/1.1, the services read at run
// time from a descriptor set protoc wrote. It shares no code with the gateway.
//
//   node connect_relay_peer.js DESCRIPTOR_SET BASE_URL control
//       ControlRobotCallWithAckStream to the robot r1 of project p1 with the
//       payload "web" (asked again while the robot is not filed yet);
//       {"acks": [{"stage", "seq", "message", "txid"}], "code", "message"}.
//   node connect_relay_peer.js DESCRIPTOR_SET BASE_URL command
//       CallCommand to r1 of p1 at level ALL with the txid "web-tx", asked
//       again while the receiver is not registered yet;
//       {"responses": [{"txid", "kind", "status"}], "code", "message"}.
'use strict';

const fs = require('fs');
const {createFileRegistry, fromBinary} = require('@bufbuild/protobuf');
const {FileDescriptorSetSchema} = require('@bufbuild/protobuf/wkt');
const {createClient, ConnectError, Code} = require('@connectrpc/connect');
const {createGrpcWebTransport} = require('@connectrpc/connect-node');

const [descriptorSet, baseUrl, mode] = process.argv.slice(2);
const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, fs.readFileSync(descriptorSet)));
const transport = createGrpcWebTransport({baseUrl, httpVersion: '1.1'});
const headers = {'r-p': 'p1', 'r-cs': 'r1'};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function collect(fn, take) {
  const line = {code: 0, message: '', items: []};
  try {
    for await (const answer of fn()) line.items.push(take(answer));
  } catch (err) {
    const e = ConnectError.from(err);
    line.code = e.code;
    line.message = e.rawMessage;
  }
  return line;
}

async function control() {
  const client = createClient(registry.getService('quoits.v1.RobotControl'), transport);
  for (let i = 0; i < 500; ++i) {
    const line = await collect(
        () => client.controlRobotCallWithAckStream({txid: 'web', payload: Buffer.from('web')},
                                                   {headers, timeoutMs: 20000}),
        (a) => ({stage: a.stage, seq: a.seq, message: a.message, txid: a.txid, success: a.success}));
    if (line.code !== Code.NotFound || i === 499) return {acks: line.items, code: line.code, message: line.message};
    await sleep(20);
  }
}

async function command() {
  const client = createClient(registry.getService('tusker.v1.Command'), transport);
  const request = {txid: 'web-tx', resLevel: 0, deadlineMs: BigInt(Date.now() + 20000),
                   uri: {path: {project: 'p1', callsign: 'r1', component: 'x', topic: 'y'}}};
  for (let i = 0; i < 500; ++i) {
    const line = await collect(() => client.callCommand(request, {headers, timeoutMs: 20000}), (m) => {
      const r = m.content.value;
      const kind = r.ack ? 'ack' : r.return ? 'return' : r.result ? 'result' : 'none';
      return {txid: r.txid, kind, status: r.result ? r.result.status : r.ack ? r.ack.status : 0};
    });
    if (line.code !== Code.NotFound || i === 499) return {responses: line.items, code: line.code, message: line.message};
    await sleep(20);
  }
}

(async () => {
  process.stdout.write(JSON.stringify(mode === 'control' ? await control() : await command()) + '\n');
})();
