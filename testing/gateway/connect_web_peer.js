// An independent gRPC-Web client of the gateway frame's tests: connect-node's
// gRPC-Web transport over HTTP/1.1, with the service read at run time from a
// descriptor set that protoc wrote for the test schema. It shares no code
// with the gateway.
//
//   node connect_web_peer.js DESCRIPTOR_SET BASE_URL TOKEN
//       calls Unary and ServerStream of gatewaytest.v1.Counter without a
//       token, with one that is no token, and with TOKEN ("r-p" p1, "r-cs"
//       cs1, "x-echo" as metadata); one JSON line per call {"call", "code",
//       "message", "answers", "text"}.
'use strict';

const fs = require('fs');
const {createFileRegistry, fromBinary} = require('@bufbuild/protobuf');
const {FileDescriptorSetSchema} = require('@bufbuild/protobuf/wkt');
const {createClient, ConnectError} = require('@connectrpc/connect');
const {createGrpcWebTransport} = require('@connectrpc/connect-node');

const [descriptorSet, baseUrl, token] = process.argv.slice(2);
const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, fs.readFileSync(descriptorSet)));
const service = registry.getService('gatewaytest.v1.Counter');
const client = createClient(service, createGrpcWebTransport({baseUrl, httpVersion: '1.1'}));

function headers(kind) {
  const h = {'r-p': 'p1', 'r-cs': 'cs1', 'x-echo': 'from connect'};
  if (kind === 'bad') h.authorization = 'not-a-token';
  if (kind === 'valid') h.authorization = token;
  return h;
}

async function run(call, kind, fn) {
  const line = {call, case: kind, code: 0, message: '', answers: 0, text: ''};
  try {
    for await (const answer of fn()) {
      line.answers += 1;
      line.text = answer.text;
    }
  } catch (err) {
    const e = ConnectError.from(err);
    line.code = e.code;
    line.message = e.rawMessage;
  }
  process.stdout.write(JSON.stringify(line) + '\n');
}

(async () => {
  const ask = {count: 3, replyBytes: 5, echoKey: 'x-echo'};
  for (const kind of ['none', 'bad', 'valid']) {
    await run('Unary', kind, async function* () {
      yield await client.unary(ask, {headers: headers(kind), timeoutMs: 10000});
    });
    await run('ServerStream', kind, () => client.serverStream(ask, {headers: headers(kind), timeoutMs: 10000}));
  }
})();
