// Checks the written contract (docs/protocol/openapi.yaml) against what the
// node really writes and sends: the record fixtures, and every call in the
// given recordings of quorvex-devcp (--record). Prints each violation.
// usage: node contract.mjs RECORDING...
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const root = path.resolve(import.meta.dirname, '../..');
const require = createRequire(path.join(root, 'tools/devcp/console/package.json'));
const Ajv2020 = require('ajv/dist/2020').default;
const YAML = require('yaml');

const api = YAML.parse(fs.readFileSync(path.join(root, 'docs/protocol/openapi.yaml'), 'utf8'));
const ajv = new Ajv2020({ allErrors: true, strict: false });
// The document's own references ("#/components/schemas/X") resolve against it.
ajv.addSchema({ $id: 'openapi', components: api.components });
const refs = (s) => JSON.parse(JSON.stringify(s).replaceAll('"#/components/', '"openapi#/components/'));
const compiled = new Map();
const validator = (schema) => {
  const key = JSON.stringify(schema);
  if (!compiled.has(key)) compiled.set(key, ajv.compile(refs(schema)));
  return compiled.get(key);
};
const named = (name) => validator({ $ref: `#/components/schemas/${name}` });

const violations = [];
let checked = 0;
function check(where, schema, value) {
  checked++;
  const v = validator(schema);
  if (!v(value)) violations.push(`${where}: ${ajv.errorsText(v.errors)}`);
}
const resolve = (obj) => (obj && obj.$ref ? obj.$ref.split('/').slice(1).reduce((o, k) => o[k], api) : obj);

// --- fixtures: each line a record of the named schema.
const fixtures = path.join(root, 'tests/fixtures/contract');
const fixtureSchemas = {
  'health_reports.jsonl': 'HealthReport', 'caps_reports.jsonl': 'CapsReport', 'telemetry.jsonl': 'Telemetry',
  'desired.jsonl': 'Desired', 'samples.jsonl': 'TsAnalyze', 'output_samples.jsonl': 'OutputSample',
};
const goodRecords = [];
for (const [file, name] of Object.entries(fixtureSchemas)) {
  fs.readFileSync(path.join(fixtures, file), 'utf8').split('\n').filter((l) => l.trim()).forEach((l, i) => {
    const rec = JSON.parse(l);
    check(`${file}:${i + 1}`, { $ref: `#/components/schemas/${name}` }, rec);
    goodRecords.push([name, rec]);
  });
}
check('desired_two_channels.json', { $ref: '#/components/schemas/Desired' },
  JSON.parse(fs.readFileSync(path.join(fixtures, 'desired_two_channels.json'), 'utf8')));

// --- the recorded calls: each must be an operation of the contract, with
// an answer it lists, and JSON bodies of the schemas it gives.
const templates = Object.keys(api.paths).map((t) => ({
  t, re: new RegExp(`^${t.replace(/\{[^}]+\}/g, '[^/]+')}$`), literal: !t.includes('{'),
}));
function operation(method, p) {
  // A literal path wins over a template ("/api/node/enrol/status" is not a node's call).
  const m = templates.filter((x) => x.re.test(p)).sort((a, b) => b.literal - a.literal)[0];
  return m && api.paths[m.t][method.toLowerCase()] ? { tmpl: m.t, op: api.paths[m.t][method.toLowerCase()] } : null;
}
const jsonSchemaOf = (content) => content && content['application/json'] && content['application/json'].schema;
let calls = 0;
for (const file of process.argv.slice(2)) {
  const lines = fs.readFileSync(file, 'utf8').split('\n').filter((l) => l.trim());
  lines.forEach((line, i) => {
    const c = JSON.parse(line);
    calls++;
    const where = `${path.basename(file)}:${i + 1} ${c.method} ${c.path} ${c.status}`;
    const found = operation(c.method, c.path);
    if (!found) { violations.push(`${where}: no such operation`); return; }
    const resp = resolve(found.op.responses[String(c.status)]);
    if (!resp) { violations.push(`${where}: answer ${c.status} not listed`); return; }
    const reqSchema = jsonSchemaOf(found.op.requestBody && found.op.requestBody.content);
    if (reqSchema && c.status < 400) {
      if (!('json' in c.request)) violations.push(`${where}: request body is not JSON`);
      else check(`${where} request`, reqSchema, c.request.json);
    }
    const respSchema = jsonSchemaOf(resp.content);
    if (respSchema) {
      if (!('json' in c.response)) violations.push(`${where}: answer body is not JSON`);
      else check(`${where} answer`, respSchema, c.response.json);
    } else if (!resp.content && c.response.length > 0) {
      violations.push(`${where}: answer has a body the contract does not list`);
    }
  });
}

// --- the schemas must bite: a good record with one required member renamed
// is refused. Without this, a schema that accepts anything would pass.
let bites = 0;
for (const [name, rec] of goodRecords) {
  const schema = resolve({ $ref: `#/components/schemas/${name}` });
  for (const key of schema.required || []) {
    if (!(key in rec)) continue;
    const renamed = { ...rec, [`${key}_renamed`]: rec[key] };
    delete renamed[key];
    if (named(name)(renamed)) violations.push(`schema ${name} accepts ${key} renamed`);
    bites++;
  }
}

for (const v of violations) console.log(`violation: ${v}`);
console.log(`${checked} records and ${calls} calls checked, ${bites} renamed members refused, ${violations.length} violations`);
if (process.argv.length > 2 && calls === 0) {
  console.log('no calls recorded');
  process.exit(1);
}
console.log(violations.length ? '0 passed, 1 failed' : '1 passed, 0 failed');
process.exit(violations.length ? 1 : 0);
