// An independent gRPC client of the gateway frame's tests, on @grpc/grpc-js
// and @grpc/proto-loader, loading the test schema's own .proto file. It
// shares no code with the gateway.
//
//   node grpc_js_peer.js PROTO_DIR TARGET TOKEN
//       walks every method of gatewaytest.v1.Counter, as the loaded service
//       definition lists them, three times: without a token, with a token
//       that is no token, and with TOKEN (with "r-p" p1 and "r-cs" cs1); one
//       JSON line per call {"method", "case", "code", "details", "answers"}.
'use strict';

const grpc = require('@grpc/grpc-js');
const loader = require('@grpc/proto-loader');

const [protoDir, target, token] = process.argv.slice(2);
const options = {keepCase: true, longs: Number, enums: String, defaults: false, includeDirs: [protoDir]};
const loaded = grpc.loadPackageDefinition(loader.loadSync('gatewaytest/v1/counter.proto', options));
const Counter = loaded.gatewaytest.v1.Counter;
const client = new Counter(target, grpc.credentials.createInsecure());

function metadata(kind) {
  const md = new grpc.Metadata();
  if (kind === 'bad') {
    md.set('authorization', 'not-a-token');
  } else if (kind === 'valid') {
    md.set('authorization', token);
  }
  md.set('r-p', 'p1');
  md.set('r-cs', 'cs1');
  return md;
}

function call(name, def, kind) {
  return new Promise((resolve) => {
    const answers = [];
    const options = {deadline: Date.now() + 10000};
    const ask = {count: 2, reply_bytes: 3};
    const done = (err) => resolve({method: def.path, case: kind, code: err ? err.code : 0,
                                   details: err ? err.details : '', answers: answers.length});
    const method = client[name].bind(client);
    if (!def.requestStream && !def.responseStream) {
      method(ask, metadata(kind), options, (err, answer) => {
        if (answer) answers.push(answer);
        done(err);
      });
    } else if (!def.requestStream) {
      const c = method(ask, metadata(kind), options);
      c.on('data', (a) => answers.push(a));
      c.on('error', (err) => done(err));
      c.on('end', () => done(null));
    } else if (!def.responseStream) {
      const c = method(metadata(kind), options, (err, answer) => {
        if (answer) answers.push(answer);
        done(err);
      });
      c.write(ask);
      c.end();
    } else {
      const c = method(metadata(kind), options);
      c.on('data', (a) => answers.push(a));
      c.on('error', (err) => done(err));
      c.on('end', () => done(null));
      c.write(ask);
      c.end();
    }
  });
}

(async () => {
  for (const kind of ['none', 'bad', 'valid']) {
    for (const [name, def] of Object.entries(Counter.service)) {
      process.stdout.write(JSON.stringify(await call(name, def, kind)) + '\n');
    }
  }
  client.close();
})();
