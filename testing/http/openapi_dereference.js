// Reads an API document with @apidevtools/swagger-parser, references inside
// the document resolved (a reference back into a schema being resolved, and
// one to another file, left as its "$ref" object), checks it against the
// parser's own OpenAPI meta-schemas, and prints one JSON object: for every
// path and method, its parameters (in, name, schema), the body schema
// (Swagger 2.0: every "in": "body" parameter's; OpenAPI 3: the request
// body's schema by media type) and the response schemas by code (Swagger
// 2.0) or by code and media type (OpenAPI 3); beside them the whole document
// as the parser resolved it, for the references it left.
//
//   node openapi_dereference.js DOCUMENT
//
// The module is looked up in the folder named by OPENAPI_PEERS_DIR.
const path = require('path');
const SwaggerParser = require(path.join(process.env.OPENAPI_PEERS_DIR || '.', 'node_modules', '@apidevtools', 'swagger-parser'));

const methods = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];

async function main() {
  const file = process.argv[2];
  const options = {resolve: {external: false}, dereference: {circular: 'ignore'}};
  await SwaggerParser.validate(file, options);
  const api = await SwaggerParser.dereference(file, options);
  const v2 = typeof api.swagger === 'string';
  const out = {};
  for (const [p, item] of Object.entries(api.paths || {})) {
    for (const m of methods) {
      const op = item[m];
      if (!op || (v2 && m === 'trace')) continue;
      const entry = {parameters: [], body: {}, responses: {}};
      for (const prm of op.parameters || []) {
        entry.parameters.push({in: prm.in, name: prm.name, schema: prm.schema === undefined ? null : prm.schema});
        if (v2 && prm.in === 'body') entry.body[prm.name] = prm.schema;
      }
      if (!v2 && op.requestBody && op.requestBody.content) {
        for (const [mt, media] of Object.entries(op.requestBody.content)) {
          entry.body[mt] = media.schema === undefined ? null : media.schema;
        }
      }
      for (const [code, resp] of Object.entries(op.responses || {})) {
        if (v2) {
          entry.responses[code] = resp.schema === undefined ? null : resp.schema;
        } else {
          const content = {};
          for (const [mt, media] of Object.entries(resp.content || {})) {
            content[mt] = media.schema === undefined ? null : media.schema;
          }
          entry.responses[code] = content;
        }
      }
      out[m + ' ' + p] = entry;
    }
  }
  process.stdout.write(JSON.stringify({operations: out, document: api}));
}

main().catch((e) => {
  process.stderr.write(String(e && e.message ? e.message : e) + '\n');
  process.exit(1);
});
