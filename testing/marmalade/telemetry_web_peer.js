// An independent gRPC-Web receiver of the telemetry gateway: connect-node's
// gRPC-Web transport over HTTP/1.1, the service read at run time from a
// descriptor set protoc wrote. It shares no code with the gateway.
//
//   node telemetry_web_peer.js DESCRIPTOR_SET BASE_URL ARGS_JSON
//
// ARGS_JSON {"callsign", "source", "count"}: RegisterReceiver as a server
// stream, and at its first message (the subscriber id) RequestTelemetry
// "subscribe" of the source of the callsign as a unary call; {"event":
// "subscribed", "id", "code"} (the request's code), {"event": "ready"} once
// it has answered, then {"event": "message", "source", "payload", "meta"}
// per telemetry message until count have come, and {"event": "ended"}.
// Every call carries "r-p" p1 and "r-cs" viewer.
'use strict';

const fs = require('fs');
const {createFileRegistry, fromBinary} = require('@bufbuild/protobuf');
const {FileDescriptorSetSchema} = require('@bufbuild/protobuf/wkt');
const {createClient, ConnectError} = require('@connectrpc/connect');
const {createGrpcWebTransport} = require('@connectrpc/connect-node');

const [descriptorSet, baseUrl, argText] = process.argv.slice(2);
const args = JSON.parse(argText || '{}');
const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, fs.readFileSync(descriptorSet)));
const transport = createGrpcWebTransport({baseUrl, httpVersion: '1.1'});
const headers = {'r-p': 'p1', 'r-cs': 'viewer'};
const out = (line) => process.stdout.write(JSON.stringify(line) + '\n');
const client = createClient(registry.getService('marmalade.v1.TelemetryGateway'), transport);

(async () => {
  const abort = new AbortController();
  let got = 0;
  try {
    for await (const m of client.registerReceiver({}, {headers, signal: abort.signal, timeoutMs: 30000})) {
      if (m.source === '/tarvo/agent/telemetry/subscribed') {
        const id = JSON.parse(Buffer.from(m.payload).toString()).subscriberId;
        let code = 0;
        try {
          await client.requestTelemetry(
              {subscriberId: id, requestedActions: [{operation: 'subscribe', callsigns: [args.callsign],
                                                     sources: [args.source]}]},
              {headers, timeoutMs: 10000});
        } catch (err) {
          code = ConnectError.from(err).code;
        }
        out({event: 'subscribed', id, code});
        out({event: 'ready'});
      } else if (m.source !== '/tarvo/agent/telemetry/noop') {
        out({event: 'message', source: m.source, payload: Buffer.from(m.payload).toString(), meta: m.meta});
        if (++got >= args.count) abort.abort();
      }
    }
  } catch (err) {
    // The abort once every message has come.
  }
  out({event: 'ended'});
})();
