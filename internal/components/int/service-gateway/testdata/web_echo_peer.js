// A browser's call to an agent's service through the gateway: connect-node's
// gRPC-Web transport (which sends no "Origin"), the service read from a
// descriptor set protoc wrote. It shares no code with the gateway.
//
//   node web_echo_peer.js DESCRIPTOR_SET WEB_URL PROJECT CALLSIGN PAYLOAD
//
// Waits until the gateway lists the callsign's receiver, then calls its
// "echo" component's "echo" service once; prints {"receiver", "said",
// "code", "message"}, the returns' payloads in "said".
'use strict';

const fs = require('fs');
const {createFileRegistry, fromBinary} = require('@bufbuild/protobuf');
const {FileDescriptorSetSchema} = require('@bufbuild/protobuf/wkt');
const {createClient, ConnectError} = require('@connectrpc/connect');
const {createGrpcWebTransport} = require('@connectrpc/connect-node');

const [descriptorSet, baseUrl, project, callsign, payload] = process.argv.slice(2);
const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, fs.readFileSync(descriptorSet)));
const web = createClient(registry.getService('placemat.v1.WebServiceCaller'),
                         createGrpcWebTransport({baseUrl, httpVersion: '1.1'}));
const headers = {'r-p': project, 'r-cs': 'ops', 'r-s': 'ui'};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

(async () => {
  let receiver = null;
  for (let i = 0; i < 1000 && receiver === null; ++i) {
    const listed = await web.listKnownReceivers({}, {headers, timeoutMs: 5000});
    receiver = listed.records.find((r) => r.callsign === callsign) || null;
    if (receiver === null) await sleep(20);
  }
  const line = {receiver: receiver && `${receiver.project}/${receiver.callsign}/${receiver.subsystem}`,
                said: [], code: 0, message: ''};
  try {
    const request = {
      uid: {version: 0, content: {case: 'hash', value: 'echo-1'}},
      payload: Buffer.from(payload),
      header: {source: {path: {project, callsign, subsystem: receiver ? receiver.subsystem : '', component: 'echo',
                               topic: 'echo'}}},
    };
    for await (const m of web.callService(request, {headers, timeoutMs: 20000})) {
      if (m.content.case === 'responses') {
        for (const r of m.content.value.responses) {
          if (r.content.case === 'return') line.said.push(Buffer.from(r.content.value.payload).toString());
          if (r.content.case === 'result') line.said.push('result:' + r.content.value.status);
        }
      } else if (m.content.case === 'chunks') {
        for (const c of m.content.value.chunks) {
          if (c.content.case === 'payload') line.said.push(Buffer.from(c.content.value).toString());
          if (c.content.case === 'result') line.said.push('result:' + c.content.value.status);
        }
      }
    }
  } catch (err) {
    const e = ConnectError.from(err);
    line.code = e.code;
    line.message = e.rawMessage;
  }
  process.stdout.write(JSON.stringify(line) + '\n');
})();
