// Walks every method of a gateway's services with independent clients, to
// see each refused: grpc-js with @grpc/proto-loader (the schemas' own .proto
// files), or connect-node's gRPC-Web transport over HTTP/1.1 (the services
// read from a descriptor set protoc wrote). It shares no code with the
// gateways.
//
//   node walk_peer.js grpc PROTO_DIRS PROTO_FILES SERVICES TARGET CASES
//   node walk_peer.js web DESCRIPTOR_SET SERVICES BASE_URL CASES
//
// PROTO_DIRS, PROTO_FILES and SERVICES are comma-separated lists (services
// by full name); CASES is JSON, {case name: {metadata key: value}}. Every
// method of every service, as the loaded definition lists it, is called
// once per case with an empty request (a streaming request sends one and
// ends); one JSON line per call {"method", "case", "code", "details",
// "answers"}. Over gRPC-Web a method whose requests stream (which
// connect-node serves only over HTTP/2) is listed as {"method", "case",
// "skipped": true}.
'use strict';

const fs = require('fs');

const [transport, ...rest] = process.argv.slice(2);
const out = (line) => process.stdout.write(JSON.stringify(line) + '\n');
const lookup = (root, name) => name.split('.').reduce((node, part) => node && node[part], root);

async function grpcWalk(protoDirs, protoFiles, services, target, cases) {
  const grpc = require('@grpc/grpc-js');
  const loader = require('@grpc/proto-loader');
  const options = {keepCase: true, longs: Number, enums: String, defaults: false, oneofs: true,
                   includeDirs: protoDirs.split(',')};
  const loaded = grpc.loadPackageDefinition(loader.loadSync(protoFiles.split(','), options));
  for (const serviceName of services.split(',')) {
    const Client = lookup(loaded, serviceName);
    if (!Client) {
      out({method: serviceName, case: '', code: 'no such service', details: '', answers: 0});
      continue;
    }
    const client = new Client(target, grpc.credentials.createInsecure());
    for (const [name, def] of Object.entries(Client.service)) {
      for (const [kind, headers] of Object.entries(cases)) {
        const md = new grpc.Metadata();
        for (const [k, v] of Object.entries(headers)) md.set(k, v);
        const line = await new Promise((resolve) => {
          let answers = 0;
          let settled = false;
          const done = (err) => {
            if (!settled) {
              settled = true;
              resolve({method: def.path, case: kind, code: err ? err.code : 0, details: err ? err.details : '',
                       answers});
            }
          };
          const options = {deadline: Date.now() + 10000};
          const method = client[name].bind(client);
          let c;
          if (!def.requestStream && !def.responseStream) {
            method({}, md, options, (err, answer) => {
              if (answer) ++answers;
              done(err);
            });
            return;
          } else if (!def.requestStream) {
            c = method({}, md, options);
          } else if (!def.responseStream) {
            c = method(md, options, (err, answer) => {
              if (answer) ++answers;
              done(err);
            });
          } else {
            c = method(md, options);
          }
          c.on('data', () => ++answers);
          c.on('error', (err) => done(err));
          c.on('end', () => done(null));
          if (def.requestStream) {
            c.write({});
            c.end();
          }
        });
        out(line);
      }
    }
    client.close();
  }
}

async function webWalk(descriptorSet, services, baseUrl, cases) {
  const {createFileRegistry, fromBinary} = require('@bufbuild/protobuf');
  const {FileDescriptorSetSchema} = require('@bufbuild/protobuf/wkt');
  const {createClient, ConnectError} = require('@connectrpc/connect');
  const {createGrpcWebTransport} = require('@connectrpc/connect-node');
  const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, fs.readFileSync(descriptorSet)));
  const transport = createGrpcWebTransport({baseUrl, httpVersion: '1.1'});
  for (const serviceName of services.split(',')) {
    const service = registry.getService(serviceName);
    if (!service) {
      out({method: serviceName, case: '', code: 'no such service', message: '', answers: 0});
      continue;
    }
    const client = createClient(service, transport);
    for (const method of service.methods) {
      const path = '/' + serviceName + '/' + method.name;
      for (const [kind, headers] of Object.entries(cases)) {
        if (method.methodKind === 'client_streaming' || method.methodKind === 'bidi_streaming') {
          out({method: path, case: kind, skipped: true});
          continue;
        }
        const line = {method: path, case: kind, code: 0, details: '', answers: 0};
        try {
          const call = client[method.localName];
          if (method.methodKind === 'unary') {
            await call({}, {headers, timeoutMs: 10000});
            line.answers = 1;
          } else {
            for await (const answer of call({}, {headers, timeoutMs: 10000})) {
              void answer;
              line.answers += 1;
            }
          }
        } catch (err) {
          const e = ConnectError.from(err);
          line.code = e.code;
          line.details = e.rawMessage;
        }
        out(line);
      }
    }
  }
}

(async () => {
  if (transport === 'grpc') {
    const [dirs, files, services, target, cases] = rest;
    await grpcWalk(dirs, files, services, target, JSON.parse(cases));
  } else if (transport === 'web') {
    const [descriptorSet, services, baseUrl, cases] = rest;
    await webWalk(descriptorSet, services, baseUrl, JSON.parse(cases));
  }
})().then(() => process.exit(0), (err) => {
  out({crash: String(err && err.stack || err)});
  process.exit(1);
});
