// @mcap/core's writer and reader as an independent peer of the agent's MCAP
// reader.
//
//   NODE_PATH=<mcap-peers>/node_modules node writer.js DIR
//
// writes DIR/plain.mcap (no chunks), DIR/zstd.mcap and DIR/lz4.mcap (chunks
// compressed by the zstd and lz4 programs through the writer's
// compressChunk), each holding a "json" channel, a "ros1" channel of a
// geometry_msgs/Point-like schema, a "protobuf" channel whose schema is a
// descriptor set made by protoc with its imports, and two channels on one
// topic; then reads each file back with @mcap/core's stream reader (zstd
// and lz4 chunks unpacked by the same programs, since Node's zlib has no
// zstd) and writes DIR/<name>.jsonl: one line per message in file order,
// {"topic", "encoding", "schema" (name, or null), "sequence", "data" (base64)}.

"use strict";

const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { McapWriter, McapStreamReader } = require("@mcap/core");
const { FileHandleWritable } = require("@mcap/nodejs");

const dir = process.argv[2];

function run(program, args, input) {
  return new Uint8Array(execFileSync(program, args, { input, maxBuffer: 1 << 30 }));
}

function descriptorSet() {
  const proto = path.join(dir, "stamped.proto");
  fs.writeFileSync(proto, [
    'syntax = "proto3";',
    "package tarvo.test;",
    'import "google/protobuf/timestamp.proto";',
    "message Stamped { google.protobuf.Timestamp at = 1; string label = 2; repeated int32 counts = 3; }",
  ].join("\n"));
  const out = path.join(dir, "stamped.desc");
  execFileSync("protoc", ["--include_imports", `--descriptor_set_out=${out}`, `-I${dir}`, "-I/usr/include", proto]);
  return new Uint8Array(fs.readFileSync(out));
}

// tarvo.test.Stamped{at: {seconds, nanos}, label, counts} in the wire form.
function stamped(seconds, nanos, label, counts) {
  const varint = (n) => {
    const out = [];
    do {
      let b = n & 0x7f;
      n = Math.floor(n / 128);
      if (n > 0) b |= 0x80;
      out.push(b);
    } while (n > 0);
    return out;
  };
  const at = [0x08, ...varint(seconds), 0x10, ...varint(nanos)];
  const text = [...Buffer.from(label)];
  const packed = counts.flatMap(varint);
  return new Uint8Array([0x0a, at.length, ...at, 0x12, text.length, ...text, 0x1a, packed.length, ...packed]);
}

function point(x, y, z) {
  const b = Buffer.alloc(24);
  b.writeDoubleLE(x, 0);
  b.writeDoubleLE(y, 8);
  b.writeDoubleLE(z, 16);
  return new Uint8Array(b);
}

async function write(name, options) {
  const handle = await fs.promises.open(path.join(dir, `${name}.mcap`), "w");
  const writer = new McapWriter({ writable: new FileHandleWritable(handle), ...options });
  await writer.start({ profile: "ros1", library: "tarvo-test" });
  const text = new TextEncoder();
  const json = await writer.registerChannel({ schemaId: 0, topic: "/status", messageEncoding: "json", metadata: new Map() });
  const pointSchema = await writer.registerSchema({
    name: "geometry_msgs/Point", encoding: "ros1msg", data: text.encode("float64 x\nfloat64 y\nfloat64 z\n"),
  });
  const ros1 = await writer.registerChannel({ schemaId: pointSchema, topic: "/point", messageEncoding: "ros1", metadata: new Map() });
  const countSchema = await writer.registerSchema({ name: "std_msgs/UInt32", encoding: "ros1msg", data: text.encode("uint32 data\n") });
  const count = await writer.registerChannel({ schemaId: countSchema, topic: "point", messageEncoding: "ros1", metadata: new Map() });
  const protoSchema = await writer.registerSchema({ name: "tarvo.test.Stamped", encoding: "protobuf", data: descriptorSet() });
  const proto = await writer.registerChannel({
    schemaId: protoSchema, topic: "stamped", messageEncoding: "protobuf", metadata: new Map([["k", "v"]]),
  });
  let sequence = 0;
  const add = (channelId, data) => {
    sequence += 1;
    const t = BigInt(1700000000) * 1000000000n + BigInt(sequence);
    return writer.addMessage({ channelId, sequence, logTime: t, publishTime: t, data });
  };
  for (let i = 0; i < 40; i += 1) {
    await add(json, text.encode(JSON.stringify({ i, ok: i % 2 === 0, name: `n${i}` })));
    await add(ros1, point(i, -i / 2, 1e-7 * i));
    await add(count, new Uint8Array([i, 0, 0, 1]));
    await add(proto, stamped(5 + i, 7, `label ${i}`, [i, 300, 70000]));
  }
  await writer.end();
  await handle.close();
}

function readBack(name) {
  const reader = new McapStreamReader({
    decompressHandlers: {
      zstd: (data) => run("zstd", ["-d", "-c", "-q"], data),
      lz4: (data) => run("lz4", ["-d", "-c", "-q"], data),
    },
  });
  reader.append(new Uint8Array(fs.readFileSync(path.join(dir, `${name}.mcap`))));
  const schemas = new Map();
  const channels = new Map();
  const lines = [];
  for (let record; (record = reader.nextRecord());) {
    if (record.type === "Schema") schemas.set(record.id, record);
    if (record.type === "Channel") channels.set(record.id, record);
    if (record.type === "Message") {
      const channel = channels.get(record.channelId);
      const schema = channel.schemaId === 0 ? null : schemas.get(channel.schemaId).name;
      lines.push(JSON.stringify({
        topic: channel.topic, encoding: channel.messageEncoding, schema, sequence: record.sequence,
        data: Buffer.from(record.data).toString("base64"),
      }));
    }
  }
  if (!reader.done()) throw new Error(`${name}: the reader did not reach the end`);
  fs.writeFileSync(path.join(dir, `${name}.jsonl`), lines.join("\n") + "\n");
}

async function main() {
  const small = 4096;  // several chunks per file
  await write("plain", { useChunks: false });
  await write("zstd", { chunkSize: small, compressChunk: (data) => ({ compression: "zstd", compressedData: run("zstd", ["-c", "-q"], data) }) });
  await write("lz4", { chunkSize: small, compressChunk: (data) => ({ compression: "lz4", compressedData: run("lz4", ["-c", "-q"], data) }) });
  for (const name of ["plain", "zstd", "lz4"]) readBack(name);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
