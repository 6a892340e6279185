// Checks the running service against docs/openapi.yaml: it starts the real binary on a fresh
// database, sends one request of each kind (every status that the document gives for every
// route), and holds each reply to the document: the status must be listed for the route, the
// media type and the required headers must be those documented, and the body must validate
// against the schema. The document's examples are real replies: every one of them is named by a
// case below and must equal the reply to it, times aside. Every status the document lists must
// be met by some case, so the document can say neither less nor more than the server does.
//
//   node tests/api/check_replies.mjs [path/to/ledvar]
//
// The binary defaults to $LEDVAR_BINARY, then build/src/ledvar. Needs the sqlite3 shell, which
// breaks the store on purpose for the failure replies.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, renameSync, rmSync, mkdirSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { fileURLToPath } from 'node:url';

import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';
import YAML from 'yaml';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const binary = path.resolve(
  process.argv[2] ?? process.env.LEDVAR_BINARY ?? path.join(root, 'build/src/ledvar'));
const doc = YAML.parse(readFileSync(path.join(root, 'docs/openapi.yaml'), 'utf8'));

// ---------------------------------------------------------------------------------------------
// The document

function resolve(node) {
  while (node && node.$ref) {
    if (!node.$ref.startsWith('#/')) throw new Error(`external $ref ${node.$ref}`);
    node = node.$ref.slice(2).split('/').reduce((n, key) => n?.[key.replace(/~1/g, '/').replace(/~0/g, '~')], doc);
    if (node === undefined) throw new Error('dangling $ref');
  }
  return node;
}

const operations = new Map();  // "POST /api/v1/departments" -> { path, method, op }
for (const [p, item] of Object.entries(doc.paths)) {
  for (const method of ['get', 'put', 'post', 'delete', 'patch', 'head', 'options']) {
    if (item[method]) operations.set(`${method.toUpperCase()} ${p}`, { path: p, method, op: item[method] });
  }
}

// The schemas are JSON Schema 2020-12; the component schemas go in under one id so that the
// document's $refs resolve. Strict mode makes a misspelt keyword an error, not a silent pass.
const ajv = new Ajv2020({ strict: true, allowUnionTypes: true, allErrors: true });
addFormats(ajv);
ajv.addFormat('int64', { type: 'number', validate: Number.isInteger });
ajv.addFormat('double', { type: 'number', validate: () => true });
const toAjvRefs = (schema) => JSON.parse(JSON.stringify(schema).replaceAll('"#/components/schemas/', '"doc#/$defs/'));
ajv.addSchema({ $id: 'doc', $defs: toAjvRefs(doc.components.schemas) });
const validators = new Map();
function validate(schema, value) {
  const key = JSON.stringify(schema);
  if (!validators.has(key)) validators.set(key, ajv.compile(toAjvRefs(schema)));
  const v = validators.get(key);
  return v(value) ? [] : v.errors.map((e) => `${e.instancePath || '(body)'} ${e.message}${e.params?.allowedValues ? ' ' + JSON.stringify(e.params.allowedValues) : ''}${e.params?.additionalProperty ? ` '${e.params.additionalProperty}'` : ''}`);
}

// Times differ from run to run, also inside a CSV text; everything else in an example must be
// the real reply.
const mask = (v) => JSON.parse(JSON.stringify(v), (_, x) =>
  typeof x === 'string' ? x.replace(/\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ/g, '<time>') : x);

// ---------------------------------------------------------------------------------------------
// The cases: [operation, expected status, request, example of the reply]. The request's method
// and path default to the operation's; `body` is a text sent as is, a value sent as JSON, or
// { example } for the operation's request example of that name.

const ex = (name) => ({ example: name });
const walkThrough = [
  // The user guide's walk-through, in its order, on a fresh database.
  ['POST /api/v1/departments', 201, { body: ex('ops') }, 'inserted'],
  ['POST /api/v1/gl-accounts', 201, { body: ex('cloudTooling') }, 'inserted'],
  ['POST /api/v1/budgets', 201, { body: ex('opsCloudTooling') }, 'created'],
  ['POST /api/v1/actuals/ingest', 201, { body: ex('opsCloudTooling') }, 'stored'],
  ['GET /api/v1/variance', 200, { target: '/api/v1/variance?year=2026&period=3&dept=OPS' }, 'ops'],
  ['GET /api/v1/variance/alerts', 200, { target: '/api/v1/variance/alerts?year=2026&period=3&dept=OPS&threshold=15' }, 'ops'],
  ['GET /api/v1/variance/range', 200, { target: '/api/v1/variance/range?year=2026&from=1&to=3&dept=OPS' }, 'ops'],
  ['GET /api/v1/variance/range/alerts', 200, { target: '/api/v1/variance/range/alerts?year=2026&from=1&to=3&threshold=15' }, 'ops'],
  ['GET /api/v1/variance.csv', 200, { target: '/api/v1/variance.csv?year=2026&period=3&dept=OPS' }, 'ops'],
  ['GET /api/v1/variance/alerts.csv', 200, { target: '/api/v1/variance/alerts.csv?year=2026&period=3&dept=OPS&threshold=15' }, 'ops'],
  ['GET /api/v1/variance/range.csv', 200, { target: '/api/v1/variance/range.csv?year=2026&from=1&to=3&dept=OPS' }, 'ops'],
  ['GET /api/v1/variance/range/alerts.csv', 200, { target: '/api/v1/variance/range/alerts.csv?year=2026&from=1&to=3&threshold=15' }, 'ops'],
  ['GET /api/v1/export/budgets', 200, { target: '/api/v1/export/budgets?year=2026&dept=OPS' }, 'ops'],
  ['GET /api/v1/export/budgets.csv', 200, { target: '/api/v1/export/budgets.csv?year=2026&dept=OPS' }, 'ops'],
  ['GET /api/v1/export/actuals', 200, { target: '/api/v1/export/actuals?year=2026&dept=OPS' }, 'ops'],
  ['GET /api/v1/export/actuals.csv', 200, { target: '/api/v1/export/actuals.csv?year=2026&dept=OPS' }, 'ops'],
];

const budget = (period, version, dept, gl, amount) => ({
  fiscal_year: 2030, fiscal_period: period, version, department_id: dept, gl_account_id: gl, amount,
});
const actual = (period, dept, gl, amount) => ({
  fiscal_year: 2030, fiscal_period: period, dept_code: dept, gl_code: gl, amount, currency: 'DKK', source: 't',
});
const csv = { 'Content-Type': 'text/csv' };

// /api/v2, after the cases above (so its ids follow theirs). Every request names its id, so the
// problem examples are whole replies.
const rid = { 'X-Request-Id': 'doc-1' };
const patchJson = { ...rid, 'Content-Type': 'application/merge-patch+json' };
const stale = { 'If-Match': '"0000000000000000"' };
const big = JSON.stringify({ code: 'X', name: 'y'.repeat(1 << 21) });
const v2Budget = (period, amount) => ({
  fiscal_year: 2026, fiscal_period: period, version: 'original', department_id: 2, gl_account_id: 1, amount, currency: 'DKK',
});
const v2Cases = [
  ['POST /api/v2/departments', 201, { body: ex('ops'), headers: rid }, 'created'],
  ['GET /api/v2/departments', 200, { target: '/api/v2/departments?limit=2', headers: rid }],
  ['GET /api/v2/departments/{code}', 200, { target: '/api/v2/departments/OPS2', headers: rid }],
  ['GET /api/v2/departments/{code}', 304, { target: '/api/v2/departments/OPS2', headers: { ...rid, 'If-None-Match': '*' } }],
  ['PATCH /api/v2/departments/{code}', 200, { target: '/api/v2/departments/OPS2', body: ex('rename'), headers: patchJson }],
  ['PUT /api/v2/departments/{code}', 200, { target: '/api/v2/departments/OPS2', body: { name: 'Ops', cost_center: 'CC-901' }, headers: rid }],
  ['POST /api/v2/departments', 400, { body: '{"code":', headers: rid }, 'notJson'],
  ['POST /api/v2/departments', 409, { body: { code: 'SALES', name: 'Sales again' }, headers: rid }, 'exists'],
  ['POST /api/v2/departments', 413, { body: big, headers: rid }, 'tooLarge'],
  ['POST /api/v2/departments', 415, { body: '{}', headers: { ...rid, 'Content-Type': 'text/plain' } }, 'notJson'],
  ['POST /api/v2/departments', 422, { body: { code: 'bad code!', nam: 'x', active: 'yes' }, headers: rid }, 'departmentFields'],
  ['GET /api/v2/departments', 422, { target: '/api/v2/departments?limit=0&sort=name', headers: rid }, 'pageParameters'],
  ['PATCH /api/v2/departments/{code}', 400, { target: '/api/v2/departments/OPS2', body: '[', headers: patchJson }],
  ['PATCH /api/v2/departments/{code}', 412, { target: '/api/v2/departments/OPS2', body: ex('rename'), headers: { ...patchJson, ...stale } }, 'changed'],
  ['PATCH /api/v2/departments/{code}', 413, { target: '/api/v2/departments/OPS2', body: big, headers: patchJson }],
  ['PATCH /api/v2/departments/{code}', 415, { target: '/api/v2/departments/OPS2', body: '{}', headers: { ...rid, 'Content-Type': 'text/csv' } }],
  ['PATCH /api/v2/departments/{code}', 422, { target: '/api/v2/departments/OPS2', body: '{"name":null}', headers: patchJson }, 'nameRequired'],
  ['PUT /api/v2/departments/{code}', 400, { target: '/api/v2/departments/OPS2', body: '{', headers: rid }],
  ['PUT /api/v2/departments/{code}', 412, { target: '/api/v2/departments/OPS2', body: { name: 'Ops' }, headers: { ...rid, ...stale } }],
  ['PUT /api/v2/departments/{code}', 413, { target: '/api/v2/departments/OPS2', body: big, headers: rid }],
  ['PUT /api/v2/departments/{code}', 415, { target: '/api/v2/departments/OPS2', body: '{}', headers: { ...rid, 'Content-Type': 'text/xml' } }],
  ['PUT /api/v2/departments/{code}', 422, { target: '/api/v2/departments/OPS2', body: { code: 'OPS3', name: 'Ops' }, headers: rid }, 'codeInPath'],
  ['GET /api/v2/departments/{code}', 404, { target: '/api/v2/departments/eng', headers: rid }, 'noSuchDepartment'],
  ['DELETE /api/v2/departments/{code}', 409, { target: '/api/v2/departments/OPS', headers: rid }, 'stillReferred'],
  ['DELETE /api/v2/departments/{code}', 412, { target: '/api/v2/departments/OPS2', headers: { ...rid, ...stale } }],
  ['DELETE /api/v2/departments/{code}', 204, { target: '/api/v2/departments/OPS2', headers: rid }],

  ['POST /api/v2/gl-accounts', 201, { body: ex('rent'), headers: rid }, 'created'],
  ['GET /api/v2/gl-accounts', 200, { target: '/api/v2/gl-accounts?type=opex&limit=3', headers: rid }],
  ['GET /api/v2/gl-accounts', 422, { target: '/api/v2/gl-accounts?type=OPEX', headers: rid }],
  ['GET /api/v2/gl-accounts/{code}', 200, { target: '/api/v2/gl-accounts/6800', headers: rid }],
  ['GET /api/v2/gl-accounts/{code}', 304, { target: '/api/v2/gl-accounts/6800', headers: { ...rid, 'If-None-Match': '*' } }],
  ['PATCH /api/v2/gl-accounts/{code}', 200, { target: '/api/v2/gl-accounts/6800', body: ex('retire'), headers: patchJson }],
  ['PATCH /api/v2/gl-accounts/{code}', 400, { target: '/api/v2/gl-accounts/6800', body: '{"active":', headers: patchJson }],
  ['PATCH /api/v2/gl-accounts/{code}', 412, { target: '/api/v2/gl-accounts/6800', body: ex('retire'), headers: { ...patchJson, ...stale } }],
  ['PATCH /api/v2/gl-accounts/{code}', 413, { target: '/api/v2/gl-accounts/6800', body: big, headers: patchJson }],
  ['PATCH /api/v2/gl-accounts/{code}', 415, { target: '/api/v2/gl-accounts/6800', body: '{}', headers: { ...rid, 'Content-Type': 'text/plain' } }],
  ['PATCH /api/v2/gl-accounts/{code}', 422, { target: '/api/v2/gl-accounts/6800', body: '{"type":"rent"}', headers: patchJson }],
  ['PUT /api/v2/gl-accounts/{code}', 200, { target: '/api/v2/gl-accounts/6800', body: { description: 'Rent and service', type: 'opex' }, headers: rid }],
  ['PUT /api/v2/gl-accounts/{code}', 400, { target: '/api/v2/gl-accounts/6800', body: 'x', headers: rid }],
  ['PUT /api/v2/gl-accounts/{code}', 412, { target: '/api/v2/gl-accounts/6800', body: { description: 'Rent', type: 'opex' }, headers: { ...rid, ...stale } }],
  ['PUT /api/v2/gl-accounts/{code}', 413, { target: '/api/v2/gl-accounts/6800', body: big, headers: rid }],
  ['PUT /api/v2/gl-accounts/{code}', 415, { target: '/api/v2/gl-accounts/6800', body: '{}', headers: { ...rid, 'Content-Type': 'text/plain' } }],
  ['PUT /api/v2/gl-accounts/{code}', 422, { target: '/api/v2/gl-accounts/6800', body: { type: 'opex', id: 14 }, headers: rid }],
  ['POST /api/v2/gl-accounts', 400, { body: '', headers: rid }],
  ['POST /api/v2/gl-accounts', 409, { body: { code: '4000', description: 'Again', type: 'revenue' }, headers: rid }],
  ['POST /api/v2/gl-accounts', 413, { body: big, headers: rid }],
  ['POST /api/v2/gl-accounts', 415, { body: '{}', headers: { ...rid, 'Content-Type': 'text/plain' } }],
  ['POST /api/v2/gl-accounts', 422, { body: { code: '6900', description: 'x'.repeat(1001), type: 'opex', favour_high: 1 }, headers: rid }],
  ['DELETE /api/v2/gl-accounts/{code}', 409, { target: '/api/v2/gl-accounts/6700', headers: rid }],
  ['DELETE /api/v2/gl-accounts/{code}', 412, { target: '/api/v2/gl-accounts/6800', headers: { ...rid, ...stale } }],
  ['DELETE /api/v2/gl-accounts/{code}', 204, { target: '/api/v2/gl-accounts/6800', headers: rid }],

  ['POST /api/v2/budgets', 201, { body: ex('salesPlan'), headers: rid }, 'created'],
  ['GET /api/v2/budgets', 200, { target: '/api/v2/budgets?year=2026&dept=SALES', headers: rid }],
  ['GET /api/v2/budgets', 422, { target: '/api/v2/budgets?year=26&from=4&to=2', headers: rid }, 'range'],
  ['GET /api/v2/budgets/{id}', 200, { target: '/api/v2/budgets/8', headers: rid }],
  ['GET /api/v2/budgets/{id}', 304, { target: '/api/v2/budgets/8', headers: { ...rid, 'If-None-Match': '*' } }],
  ['GET /api/v2/budgets/{id}', 404, { target: '/api/v2/budgets/99', headers: rid }, 'noSuchBudget'],
  ['PATCH /api/v2/budgets/{id}', 200, { target: '/api/v2/budgets/8', body: ex('raise'), headers: patchJson }],
  ['PATCH /api/v2/budgets/{id}', 400, { target: '/api/v2/budgets/8', body: '{', headers: patchJson }],
  ['PATCH /api/v2/budgets/{id}', 409, { target: '/api/v2/budgets/8', body: '{"department_id":6,"gl_account_id":13}', headers: patchJson }, 'keyExists'],
  ['PATCH /api/v2/budgets/{id}', 412, { target: '/api/v2/budgets/8', body: ex('raise'), headers: { ...patchJson, ...stale } }],
  ['PATCH /api/v2/budgets/{id}', 413, { target: '/api/v2/budgets/8', body: big, headers: patchJson }],
  ['PATCH /api/v2/budgets/{id}', 415, { target: '/api/v2/budgets/8', body: '{}', headers: { ...rid, 'Content-Type': 'text/plain' } }],
  ['PATCH /api/v2/budgets/{id}', 422, { target: '/api/v2/budgets/8', body: '{"amount":1e16,"department_id":99}', headers: patchJson }],
  ['PUT /api/v2/budgets/{id}', 200, { target: '/api/v2/budgets/8', body: { ...v2Budget(3, 12500), notes: 'Q1 plan, raised' }, headers: rid }],
  ['PUT /api/v2/budgets/{id}', 400, { target: '/api/v2/budgets/8', body: '[1,', headers: rid }],
  ['PUT /api/v2/budgets/{id}', 409, { target: '/api/v2/budgets/8', body: { ...v2Budget(3, 1), department_id: 6, gl_account_id: 13 }, headers: rid }],
  ['PUT /api/v2/budgets/{id}', 412, { target: '/api/v2/budgets/8', body: v2Budget(3, 1), headers: { ...rid, ...stale } }],
  ['PUT /api/v2/budgets/{id}', 413, { target: '/api/v2/budgets/8', body: big, headers: rid }],
  ['PUT /api/v2/budgets/{id}', 415, { target: '/api/v2/budgets/8', body: '{}', headers: { ...rid, 'Content-Type': 'text/plain' } }],
  ['PUT /api/v2/budgets/{id}', 422, { target: '/api/v2/budgets/8', body: { notes: 'x' }, headers: rid }, 'putMissing'],
  ['POST /api/v2/budgets', 400, { body: '{"fiscal_year":2026,,}', headers: rid }],
  ['POST /api/v2/budgets', 409, { body: v2Budget(3, 1), headers: rid }, 'keyExists'],
  ['POST /api/v2/budgets', 413, { body: big, headers: rid }],
  ['POST /api/v2/budgets', 415, { body: '{}', headers: { ...rid, 'Content-Type': 'text/plain' } }],
  ['POST /api/v2/budgets', 422, { body: { fiscal_year: -5, fiscal_period: 13, version: 'draft', department_id: 99, gl_account_id: 1, amount: 1e300, currency: 'dkk!', note: 'typo' }, headers: rid }, 'budgetFields'],
  ['POST /api/v2/budgets', 422, { body: { ...v2Budget(5, 1), department_id: 99 }, headers: rid }, 'noSuchDepartmentId'],

  ['POST /api/v2/actuals', 201, { body: ex('salesMarch'), headers: rid }],
  ['POST /api/v2/actuals', 200, { body: ex('salesMarch'), headers: rid }],
  ['GET /api/v2/actuals', 200, { target: '/api/v2/actuals?year=2026&period=3&dept=SALES', headers: rid }],
  ['GET /api/v2/actuals', 422, { target: '/api/v2/actuals?version=original', headers: rid }],
  ['GET /api/v2/actuals/{id}', 200, { target: '/api/v2/actuals/5', headers: rid }],
  ['GET /api/v2/actuals/{id}', 304, { target: '/api/v2/actuals/5', headers: { ...rid, 'If-None-Match': '*' } }],
  ['POST /api/v2/actuals', 400, { body: '{"amount":1', headers: rid }],
  ['POST /api/v2/actuals', 413, { body: big, headers: rid }],
  ['POST /api/v2/actuals', 415, { body: '{}', headers: { ...rid, 'Content-Type': 'text/plain' } }],
  ['POST /api/v2/actuals', 422, { body: { fiscal_year: 2026, fiscal_period: 3, dept_code: 'eng', gl_code: '4000', amount: 1 }, headers: rid }, 'noSuchDeptCode'],

  ['GET /api/v2/reports/variance', 200, { target: '/api/v2/reports/variance?year=2026&period=3&dept=SALES', headers: rid }, 'march'],
  ['GET /api/v2/reports/variance', 200, { target: '/api/v2/reports/variance?year=2026&period=3&version=forecast_3', headers: rid }],
  ['GET /api/v2/reports/variance', 422, { target: '/api/v2/reports/variance?period=2&from=1', headers: rid }, 'reportParameters'],
  ['GET /api/v2/reports/variance', 200, { target: '/api/v2/reports/variance?year=2026&by=child', headers: rid }],
  ['GET /api/v2/reports/variance/alerts', 200, { target: '/api/v2/reports/variance/alerts?year=2026&dept=SALES&by=child&threshold=1', headers: rid }],
  ['GET /api/v2/reports/variance/alerts', 200, { target: '/api/v2/reports/variance/alerts?year=2026&period=3&dept=SALES', headers: rid }, 'march'],
  ['GET /api/v2/reports/variance/alerts', 422, { target: '/api/v2/reports/variance/alerts?year=2026&threshold=x', headers: rid }],
  ['GET /api/v2/reports/pnl', 200, { target: '/api/v2/reports/pnl?year=2026&dept=SALES&by=child&tolerance_pct=1', headers: rid }],
  ['GET /api/v2/reports/pnl', 200, { target: '/api/v2/reports/pnl?year=2026&outturn=3', headers: rid }],
  ['GET /api/v2/reports/pnl', 200, { target: '/api/v2/reports/pnl?year=2026&base=actual@2025', headers: rid }],
  ['GET /api/v2/reports/pnl', 404, { target: '/api/v2/reports/pnl?year=2026&dept=NOPE', headers: rid }],
  ['GET /api/v2/reports/pnl', 422, { target: '/api/v2/reports/pnl?year=2026&outturn=13&by=parent', headers: rid }],
  ['GET /api/v2/reports/pnl.csv', 200, { target: '/api/v2/reports/pnl.csv?year=2026&period=3', headers: rid }],
  ['GET /api/v2/reports/pnl.csv', 404, { target: '/api/v2/reports/pnl.csv?year=2026&dept=NOPE', headers: rid }],
  ['GET /api/v2/reports/pnl.csv', 422, { target: '/api/v2/reports/pnl.csv?compare=budget', headers: rid }],

  ['POST /api/v2/actuals/import', 201, { body: ex('aprilFigures'), headers: rid }],
  ['POST /api/v2/actuals/import', 201, { body: ex('aprilFiguresCsv'), headers: { ...rid, ...csv } }],
  ['POST /api/v2/actuals/import', 400, { body: '[{"amount":', headers: rid }],
  ['POST /api/v2/actuals/import', 413, { body: 'fiscal_year,fiscal_period,dept_code,gl_code,amount\n' + '2027,1,ENG,4000,1\n'.repeat(200001), headers: { ...rid, ...csv } }],
  ['POST /api/v2/actuals/import', 415, { body: '[]', headers: { ...rid, 'Content-Type': 'text/plain' } }],
  ['POST /api/v2/actuals/import', 422, { body: 'fiscal_year,fiscal_period,dept_code,gl_code,amount\n2027,13,ENG,4000,1\n2027,1,eng,4000,x\n', headers: { ...rid, ...csv } }, 'importLines'],
  ['POST /api/v2/budgets/import', 201, { body: ex('planningRound'), headers: rid }],
  ['POST /api/v2/budgets/import', 201, { body: ex('planningRoundCsv'), headers: { ...rid, ...csv } }],
  ['POST /api/v2/budgets/import', 400, { body: '{}', headers: rid }],
  ['POST /api/v2/budgets/import', 413, { body: '[' + '{},'.repeat(200000) + '{}]', headers: rid }],
  ['POST /api/v2/budgets/import', 415, { body: '[]', headers: { ...rid, 'Content-Type': 'application/xml' } }],
  ['POST /api/v2/budgets/import', 422, { body: [{ fiscal_year: 2026, fiscal_period: 1, version: 'original', dept_code: 'SALES', gl_code: '4000', amount: 1 }], headers: rid }],

  ['GET /api/v2/departments.csv', 200, { headers: rid }],
  ['GET /api/v2/departments.csv', 422, { target: '/api/v2/departments.csv?limit=5', headers: rid }],
  ['GET /api/v2/gl-accounts.csv', 200, { target: '/api/v2/gl-accounts.csv?type=revenue', headers: rid }],
  ['GET /api/v2/gl-accounts.csv', 422, { target: '/api/v2/gl-accounts.csv?type=x', headers: rid }],
  ['GET /api/v2/budgets.csv', 200, { target: '/api/v2/budgets.csv?year=2026', headers: rid }],
  ['GET /api/v2/budgets.csv', 422, { target: '/api/v2/budgets.csv?cursor=x', headers: rid }],
  ['GET /api/v2/actuals.csv', 200, { target: '/api/v2/actuals.csv?dept=SALES', headers: rid }],
  ['GET /api/v2/actuals.csv', 422, { target: '/api/v2/actuals.csv?version=original', headers: rid }],
  ['GET /api/v2/departments.xlsx', 200, { headers: rid }],
  ['GET /api/v2/departments.xlsx', 422, { target: '/api/v2/departments.xlsx?limit=5', headers: rid }],
  ['GET /api/v2/gl-accounts.xlsx', 200, { target: '/api/v2/gl-accounts.xlsx?type=revenue', headers: rid }],
  ['GET /api/v2/gl-accounts.xlsx', 422, { target: '/api/v2/gl-accounts.xlsx?type=x', headers: rid }],
  ['GET /api/v2/budgets.xlsx', 200, { target: '/api/v2/budgets.xlsx?year=2026', headers: rid }],
  ['GET /api/v2/budgets.xlsx', 422, { target: '/api/v2/budgets.xlsx?cursor=x', headers: rid }],
  ['GET /api/v2/actuals.xlsx', 200, { target: '/api/v2/actuals.xlsx?dept=SALES', headers: rid }],
  ['GET /api/v2/actuals.xlsx', 422, { target: '/api/v2/actuals.xlsx?version=original', headers: rid }],
  ['GET /api/v2/audit.csv', 200, { target: '/api/v2/audit.csv?entity=budget', headers: rid }],
  ['GET /api/v2/audit.csv', 422, { target: '/api/v2/audit.csv?limit=2', headers: rid }],
  ['GET /api/v2/audit.xlsx', 200, { target: '/api/v2/audit.xlsx?action=create', headers: rid }],
  ['GET /api/v2/audit.xlsx', 422, { target: '/api/v2/audit.xlsx?action=edit', headers: rid }],
  ['GET /api/v2/reports/variance.csv', 200, { target: '/api/v2/reports/variance.csv?year=2026&period=3', headers: rid }],
  ['GET /api/v2/reports/variance.csv', 404, { target: '/api/v2/reports/variance.csv?year=2026&dept=NOPE', headers: rid }],
  ['GET /api/v2/reports/variance.csv', 422, { target: '/api/v2/reports/variance.csv?period=2&from=1', headers: rid }],
  ['GET /api/v2/reports/variance.xlsx', 200, { target: '/api/v2/reports/variance.xlsx?year=2026&dept=SALES&by=child', headers: rid }],
  ['GET /api/v2/reports/variance.xlsx', 404, { target: '/api/v2/reports/variance.xlsx?year=2026&dept=NOPE', headers: rid }],
  ['GET /api/v2/reports/variance.xlsx', 422, { target: '/api/v2/reports/variance.xlsx?year=2026&to=13', headers: rid }],
  ['GET /api/v2/reports/variance/alerts.csv', 200, { target: '/api/v2/reports/variance/alerts.csv?year=2026&threshold=1', headers: rid }],
  ['GET /api/v2/reports/variance/alerts.csv', 404, { target: '/api/v2/reports/variance/alerts.csv?year=2026&dept=NOPE', headers: rid }],
  ['GET /api/v2/reports/variance/alerts.csv', 422, { target: '/api/v2/reports/variance/alerts.csv?year=2026&threshold=x', headers: rid }],
  ['GET /api/v2/reports/variance/alerts.xlsx', 200, { target: '/api/v2/reports/variance/alerts.xlsx?year=2026&period=3', headers: rid }],
  ['GET /api/v2/reports/variance/alerts.xlsx', 404, { target: '/api/v2/reports/variance/alerts.xlsx?year=2026&dept=NOPE', headers: rid }],
  ['GET /api/v2/reports/variance/alerts.xlsx', 422, { target: '/api/v2/reports/variance/alerts.xlsx', headers: rid }],
  ['GET /api/v2/reports/pnl.xlsx', 200, { target: '/api/v2/reports/pnl.xlsx?year=2026&dept=SALES&by=child', headers: rid }],
  ['GET /api/v2/reports/pnl.xlsx', 404, { target: '/api/v2/reports/pnl.xlsx?year=2026&dept=NOPE', headers: rid }],
  ['GET /api/v2/reports/pnl.xlsx', 422, { target: '/api/v2/reports/pnl.xlsx?compare=budget', headers: rid }],

  ['DELETE /api/v2/actuals/{id}', 412, { target: '/api/v2/actuals/5', headers: { ...rid, ...stale } }],
  ['DELETE /api/v2/actuals/{id}', 204, { target: '/api/v2/actuals/5', headers: rid }],
  ['DELETE /api/v2/budgets/{id}', 412, { target: '/api/v2/budgets/8', headers: { ...rid, ...stale } }],
  ['DELETE /api/v2/budgets/{id}', 204, { target: '/api/v2/budgets/8', headers: rid }],

  // The trail, periods and deletes of a selection.
  ['GET /api/v2/audit', 200, { target: '/api/v2/audit?entity=budget&limit=2', headers: rid }],
  ['GET /api/v2/audit', 422, { target: '/api/v2/audit?action=edit', headers: rid }],
  ['GET /api/v2/budgets/{id}/history', 200, { target: '/api/v2/budgets/1/history', headers: rid }],
  ['GET /api/v2/budgets/{id}/history', 422, { target: '/api/v2/budgets/1/history?limit=0', headers: rid }],
  ['GET /api/v2/periods', 200, { target: '/api/v2/periods?year=2026', headers: rid }],
  ['GET /api/v2/periods', 422, { target: '/api/v2/periods', headers: rid }],
  ['POST /api/v2/periods/{year}/{period}/close', 200, { target: '/api/v2/periods/2031/1/close', body: ex('closeReason'), headers: rid }],
  ['POST /api/v2/periods/{year}/{period}/close', 409, { target: '/api/v2/periods/2031/1/close', body: {}, headers: rid }],
  ['POST /api/v2/periods/{year}/{period}/close', 400, { target: '/api/v2/periods/2031/2/close', body: '{', headers: rid }],
  ['POST /api/v2/periods/{year}/{period}/close', 413, { target: '/api/v2/periods/2031/2/close', body: big, headers: rid }],
  ['POST /api/v2/periods/{year}/{period}/close', 415, { target: '/api/v2/periods/2031/2/close', body: '{}', headers: { ...rid, 'Content-Type': 'text/plain' } }],
  ['POST /api/v2/periods/{year}/{period}/close', 422, { target: '/api/v2/periods/2031/2/close', body: { reasons: 'x' }, headers: rid }],
  ['POST /api/v2/periods/{year}/{period}/reopen', 200, { target: '/api/v2/periods/2031/1/reopen', body: ex('reopenReason'), headers: rid }],
  ['POST /api/v2/periods/{year}/{period}/reopen', 409, { target: '/api/v2/periods/2031/1/reopen', body: { reason: 'again' }, headers: rid }],
  ['POST /api/v2/periods/{year}/{period}/reopen', 400, { target: '/api/v2/periods/2031/1/reopen', body: '{', headers: rid }],
  ['POST /api/v2/periods/{year}/{period}/reopen', 413, { target: '/api/v2/periods/2031/1/reopen', body: big, headers: rid }],
  ['POST /api/v2/periods/{year}/{period}/reopen', 415, { target: '/api/v2/periods/2031/1/reopen', body: '{}', headers: { ...rid, 'Content-Type': 'text/plain' } }],
  ['POST /api/v2/periods/{year}/{period}/reopen', 422, { target: '/api/v2/periods/2031/1/reopen', body: {}, headers: rid }],
  ['POST /api/v2/budgets', 201, { body: { ...v2Budget(1, 5), fiscal_year: 2032 }, headers: rid }],
  ['POST /api/v2/actuals', 201, { body: { fiscal_year: 2032, fiscal_period: 1, dept_code: 'ENG', gl_code: '4000', amount: 5 }, headers: rid }],
  ['POST /api/v2/periods/{year}/{period}/close', 200, { target: '/api/v2/periods/2032/1/close', headers: rid }],
  ['DELETE /api/v2/budgets', 409, { target: '/api/v2/budgets?year=2032', headers: rid }],
  ['DELETE /api/v2/actuals', 409, { target: '/api/v2/actuals?year=2032&dept=ENG', headers: rid }],
  ['DELETE /api/v2/budgets', 422, { target: '/api/v2/budgets?period=1', headers: rid }],
  ['DELETE /api/v2/actuals', 422, { target: '/api/v2/actuals?year=2032&version=original', headers: rid }],
  ['DELETE /api/v2/budgets', 200, { target: '/api/v2/budgets?year=2031&version=forecast_1', headers: rid }],
  ['DELETE /api/v2/actuals', 200, { target: '/api/v2/actuals?year=2031&period=2', headers: rid }],

  // Budget approvals.
  ...approvalCases(),

  // Comments on report lines: comment 1 is made, read, changed and deleted; comment 2 stays.
  ['POST /api/v2/comments', 201, { body: ex('lateInvoice'), headers: rid }],
  ['POST /api/v2/comments', 201, { body: { fiscal_year: 2026, from_period: 1, to_period: 3, department: 'ENG', gl_code: '6300', text: 'Q1' }, headers: rid }],
  ['POST /api/v2/comments', 400, { body: '{', headers: rid }],
  ['POST /api/v2/comments', 413, { body: big, headers: rid }],
  ['POST /api/v2/comments', 415, { body: '{}', headers: { ...rid, 'Content-Type': 'text/plain' } }],
  ['POST /api/v2/comments', 422, { body: { fiscal_year: 2026, fiscal_period: 3, department: 'NOPE', gl_code: '4000', text: 'x' }, headers: rid }],
  ['GET /api/v2/comments', 200, { target: '/api/v2/comments?year=2026&from=1&to=3&dept=SALES', headers: rid }],
  ['GET /api/v2/comments', 422, { target: '/api/v2/comments?version=final', headers: rid }],
  ['GET /api/v2/comments/{id}', 200, { target: '/api/v2/comments/1', headers: rid }],
  ['GET /api/v2/comments/{id}', 304, { target: '/api/v2/comments/1', headers: { ...rid, 'If-None-Match': '*' } }],
  ['GET /api/v2/comments/{id}', 404, { target: '/api/v2/comments/99', headers: rid }],
  ['PATCH /api/v2/comments/{id}', 200, { target: '/api/v2/comments/1', body: ex('reworded'), headers: patchJson }],
  ['PATCH /api/v2/comments/{id}', 400, { target: '/api/v2/comments/1', body: '{', headers: patchJson }],
  ['PATCH /api/v2/comments/{id}', 412, { target: '/api/v2/comments/1', body: { text: 'y' }, headers: { ...patchJson, ...stale } }],
  ['PATCH /api/v2/comments/{id}', 413, { target: '/api/v2/comments/1', body: big, headers: patchJson }],
  ['PATCH /api/v2/comments/{id}', 415, { target: '/api/v2/comments/1', body: '{}', headers: { ...rid, 'Content-Type': 'text/plain' } }],
  ['PATCH /api/v2/comments/{id}', 422, { target: '/api/v2/comments/1', body: { department: 'ENG' }, headers: patchJson }],
  ['DELETE /api/v2/comments/{id}', 412, { target: '/api/v2/comments/1', headers: { ...rid, ...stale } }],
  ['DELETE /api/v2/comments/{id}', 204, { target: '/api/v2/comments/1', headers: rid }],

  // Exchange rates, and a report whose figures need one that is missing.
  ['POST /api/v2/rates', 201, { body: ex('euroInMarch'), headers: rid }],
  ['POST /api/v2/rates', 200, { body: { fiscal_year: 2026, fiscal_period: 3, currency: 'EUR', rate: 7.4605 }, headers: rid }],
  ['POST /api/v2/rates', 400, { body: '{"rate":', headers: rid }],
  ['POST /api/v2/rates', 409, { body: { fiscal_year: 2032, fiscal_period: 1, currency: 'EUR', rate: 7.46 }, headers: rid }],
  ['POST /api/v2/rates', 413, { body: big, headers: rid }],
  ['POST /api/v2/rates', 415, { body: '{}', headers: { ...rid, 'Content-Type': 'text/plain' } }],
  ['POST /api/v2/rates', 422, { body: { fiscal_year: 2026, fiscal_period: 3, currency: 'XAU', rate: 0 }, headers: rid }],
  ['PUT /api/v2/rates/{year}/{period}/{currency}', 201, { target: '/api/v2/rates/2026/3/USD', body: ex('usdInMarch'), headers: rid }],
  ['PUT /api/v2/rates/{year}/{period}/{currency}', 200, { target: '/api/v2/rates/2026/3/USD', body: { rate: 6.9 }, headers: rid }],
  ['PUT /api/v2/rates/{year}/{period}/{currency}', 400, { target: '/api/v2/rates/2026/3/USD', body: '[', headers: rid }],
  ['PUT /api/v2/rates/{year}/{period}/{currency}', 404, { target: '/api/v2/rates/2026/3/XXX', body: { rate: 1 }, headers: rid }],
  ['PUT /api/v2/rates/{year}/{period}/{currency}', 409, { target: '/api/v2/rates/2032/1/USD', body: { rate: 6.9 }, headers: rid }],
  ['PUT /api/v2/rates/{year}/{period}/{currency}', 413, { target: '/api/v2/rates/2026/3/USD', body: big, headers: rid }],
  ['PUT /api/v2/rates/{year}/{period}/{currency}', 415, { target: '/api/v2/rates/2026/3/USD', body: '{}', headers: { ...rid, 'Content-Type': 'text/plain' } }],
  ['PUT /api/v2/rates/{year}/{period}/{currency}', 422, { target: '/api/v2/rates/2026/3/DKK', body: { rate: 7 }, headers: rid }],
  ['POST /api/v2/rates/import', 201, { body: ex('firstQuarter'), headers: rid }],
  ['POST /api/v2/rates/import', 201, { body: ex('firstQuarterCsv'), headers: { ...rid, ...csv } }],
  ['POST /api/v2/rates/import', 400, { body: '[{"rate":', headers: rid }],
  ['POST /api/v2/rates/import', 413, { body: '[' + '{},'.repeat(200000) + '{}]', headers: rid }],
  ['POST /api/v2/rates/import', 415, { body: '[]', headers: { ...rid, 'Content-Type': 'text/plain' } }],
  ['POST /api/v2/rates/import', 422, { body: 'fiscal_year,fiscal_period,currency,rate\n2026,4,EUR,-1\n', headers: { ...rid, ...csv } }],
  ['GET /api/v2/rates', 200, { target: '/api/v2/rates?year=2026&currency=EUR', headers: rid }],
  ['GET /api/v2/rates', 422, { target: '/api/v2/rates?currency=eur', headers: rid }],
  ['GET /api/v2/rates.csv', 200, { target: '/api/v2/rates.csv?year=2026', headers: rid }],
  ['GET /api/v2/rates.csv', 422, { target: '/api/v2/rates.csv?year=0', headers: rid }],
  ['GET /api/v2/rates.xlsx', 200, { target: '/api/v2/rates.xlsx?currency=EUR', headers: rid }],
  ['GET /api/v2/rates.xlsx', 422, { target: '/api/v2/rates.xlsx?month=1', headers: rid }],
  ['POST /api/v2/actuals', 201, { body: { fiscal_year: 2041, fiscal_period: 2, dept_code: 'ENG', gl_code: '4000', amount: 5, currency: 'GBP' }, headers: rid }],
  ['POST /api/v2/actuals', 201, { body: { fiscal_year: 2041, fiscal_period: 1, dept_code: 'ENG', gl_code: '4000', amount: 5, currency: 'EUR' }, headers: rid }],
  ['GET /api/v2/reports/variance', 422, { target: '/api/v2/reports/variance?year=2041', headers: rid }, 'missingRates'],
];

// Each step of an approval: taken, refused in the wrong state, and its bad input; a version
// of 2035 goes submit, return, submit, approve, reopen.
function approvalCases() {
  const at = (step, version = 'original') => `/api/v2/approvals/2035/${version}/${step}`;
  const bad = (name, target) => [
    [name, 400, { target, body: '{', headers: rid }],
    [name, 413, { target, body: big, headers: rid }],
    [name, 415, { target, body: '{}', headers: { ...rid, 'Content-Type': 'text/plain' } }],
    [name, 422, { target, body: { reasons: 'x' }, headers: rid }],
    [name, 404, { target: target.replace('/2035/original/', '/2035/final/'), body: { reason: 'x' }, headers: rid }],
  ];
  const submit = 'POST /api/v2/approvals/{year}/{version}/submit';
  const approve = 'POST /api/v2/approvals/{year}/{version}/approve';
  const back = 'POST /api/v2/approvals/{year}/{version}/return';
  const reopen = 'POST /api/v2/approvals/{year}/{version}/reopen';
  return [
    ['GET /api/v2/approvals', 200, { target: '/api/v2/approvals?year=2035', headers: rid }],
    ['GET /api/v2/approvals', 422, { target: '/api/v2/approvals', headers: rid }],
    ...bad(submit, at('submit')),
    ...bad(approve, at('approve')),
    ...bad(back, at('return')),
    ...bad(reopen, at('reopen')),
    [approve, 409, { target: at('approve'), headers: rid }],
    [submit, 200, { target: at('submit'), body: ex('submitReason'), headers: rid }],
    [submit, 409, { target: at('submit'), headers: rid }],
    [back, 200, { target: at('return'), body: ex('returnReason'), headers: rid }],
    [back, 409, { target: at('return'), body: { reason: 'again' }, headers: rid }],
    [submit, 200, { target: at('submit'), headers: rid }],
    [approve, 200, { target: at('approve'), body: ex('approveReason'), headers: rid }],
    [reopen, 200, { target: at('reopen'), body: ex('reopenReason'), headers: rid }],
    [reopen, 409, { target: at('reopen'), body: { reason: 'again' }, headers: rid }],
  ];
}

const dataCases = [
  ['GET /api/v1/departments', 200, {}, 'seededAndOps'],
  ['GET /api/v1/gl-accounts', 200, {}, 'seededAndCloudTooling'],
  ['POST /api/v1/departments', 201, { body: ex('opsRenamed') }, 'updated'],
  ['PUT /api/v1/budgets/{id}', 200, { target: '/api/v1/budgets/1', body: ex('raise') }, 'notesCleared'],
  ['GET /api/v1/health', 200, { target: '/api/v1/health?verbose=1' }, 'ok'],
  ['GET /metrics', 200, {}],

  // Reports beside the walk-through's: empty, a version outside the stored set repeated as
  // given, a period outside 1 to 12, a zero budget (null percentages) over all departments.
  ['GET /api/v1/variance', 200, {}, 'empty'],
  ['GET /api/v1/variance', 200, { target: '/api/v1/variance?year=2026&period=3&version=FORECAST_1' }],
  ['GET /api/v1/variance', 200, { target: '/api/v1/variance?year=2026&period=13' }],
  ['POST /api/v1/budgets', 201, { body: { ...budget(4, 'forecast_1', 1, 1, 0), notes: '', created_by: 'bo' } }],
  ['POST /api/v1/budgets', 201, { body: budget(4, 'forecast_1', 1, 3, 250) }],
  ['POST /api/v1/actuals/ingest', 201, { body: actual(4, 'ENG', '4000', 5) }],
  ['POST /api/v1/actuals/ingest', 201, { body: actual(4, 'ENG', '4000', 7) }],
  ['GET /api/v1/variance', 200, { target: '/api/v1/variance?year=2030&period=4&version=forecast_1' }],
  ['GET /api/v1/variance/alerts', 200, { target: '/api/v1/variance/alerts?year=2030&period=4&version=forecast_1&threshold=-1' }],
  ['GET /api/v1/variance/alerts', 200, { target: '/api/v1/variance/alerts?year=2026&period=3&threshold=50' }, 'none'],
  ['GET /api/v1/variance/range', 200, { target: '/api/v1/variance/range?year=2030&from=4&to=4&dept=ENG' }, 'unbudgeted'],
  ['GET /api/v1/variance/range', 200, { target: '/api/v1/variance/range?year=2030&from=1&to=12&version=forecast_1' }],
  ['GET /api/v1/variance/range/alerts', 200, { target: '/api/v1/variance/range/alerts?year=2030&from=4&to=4&version=forecast_1&threshold=-1' }],
  ['GET /api/v1/variance/range/alerts', 200, { target: '/api/v1/variance/range/alerts?year=2026&from=1&to=3&threshold=50' }, 'none'],
  ['GET /api/v1/variance/range', 400, { target: '/api/v1/variance/range?from=1&to=3' }, 'missingYear'],
  ['GET /api/v1/variance/range', 400, { target: '/api/v1/variance/range?year=2026&from=1.5&to=3' }, 'notAnInteger'],
  ['GET /api/v1/variance/range/alerts', 400, { target: '/api/v1/variance/range/alerts?year=2026&from=3&to=2' }, 'outOfOrder'],
  ['GET /api/v1/export/budgets', 200, { target: '/api/v1/export/budgets?year=1999' }, 'none'],
  ['GET /api/v1/export/actuals', 200, { target: '/api/v1/export/actuals?year=1999' }, 'none'],
  ['GET /api/v1/export/budgets', 200, { target: '/api/v1/export/budgets?year=2030&period=4&version=forecast_1' }],
  ['GET /api/v1/export/budgets', 400, { target: '/api/v1/export/budgets?period=3' }, 'missingYear'],
  ['GET /api/v1/export/actuals', 400, { target: '/api/v1/export/actuals?year=2026&period=13' }, 'badPeriod'],
  ['GET /api/v1/export/budgets.csv', 400, { target: '/api/v1/export/budgets.csv?year=2026&period=x' }],
  ['GET /api/v1/export/actuals.csv', 400, { target: '/api/v1/export/actuals.csv' }],
  ['GET /api/v1/variance/range.csv', 400, { target: '/api/v1/variance/range.csv?year=2026&from=0&to=2' }],
  ['GET /api/v1/variance/range/alerts.csv', 400, { target: '/api/v1/variance/range/alerts.csv?year=x&from=1&to=2' }],
  ['DELETE /api/v1/budgets/{id}', 204, { target: '/api/v1/budgets/2' }],
  ['DELETE /api/v1/departments/{id}', 204, { target: '/api/v1/departments/999' }],
  ['DELETE /api/v1/gl-accounts/{id}', 204, { target: '/api/v1/gl-accounts/999' }],

  // What the endpoints refuse themselves.
  ['POST /api/v1/departments', 400, { body: '' }, 'emptyBody'],
  ['POST /api/v1/departments', 400, { body: '{code:"ENG"}' }, 'badJSON'],
  ['POST /api/v1/departments', 400, { body: { code: 'HR', name: ' \t\u00a0' } }, 'missingName'],
  ['POST /api/v1/gl-accounts', 400, { body: { code: '7000', type: 'opex' } }, 'missingDescription'],
  ['POST /api/v1/gl-accounts', 400, { body: { code: '7000', description: 'Rent', type: 'OPEX' } }, 'badType'],
  ['DELETE /api/v1/departments/{id}', 400, { target: '/api/v1/departments/abc' }, 'invalidId'],
  ['DELETE /api/v1/gl-accounts/{id}', 400, { target: '/api/v1/gl-accounts/1.5' }, 'invalidId'],
  ['POST /api/v1/budgets', 400, { body: { fiscal_year: '2026' } }, 'invalidBody'],
  ['PUT /api/v1/budgets/{id}', 400, { target: '/api/v1/budgets/x', body: '[' }, 'invalidId'],
  ['PUT /api/v1/budgets/{id}', 400, { target: '/api/v1/budgets/1', body: '[' }, 'invalidBody'],
  ['DELETE /api/v1/budgets/{id}', 400, { target: '/api/v1/budgets/1e3' }, 'invalidId'],
  ['POST /api/v1/actuals/ingest', 400, { body: { amount: '1' } }, 'invalidBody'],

  // What the store refuses.
  ['POST /api/v1/budgets', 500, { body: ex('opsCloudTooling') }, 'duplicate'],
  ['POST /api/v1/budgets', 500, { body: budget(13, 'original', 1, 1, 1) }, 'periodOutOfRange'],
  ['POST /api/v1/budgets', 500, { body: budget(1, 'original', 999, 1, 1) }, 'noSuchDepartment'],
  ['PUT /api/v1/budgets/{id}', 500, { target: '/api/v1/budgets/99', body: {} }, 'noSuchBudget'],
  ['DELETE /api/v1/budgets/{id}', 500, { target: '/api/v1/budgets/99' }, 'noSuchBudget'],
  ['DELETE /api/v1/departments/{id}', 500, { target: '/api/v1/departments/6' }, 'stillReferenced'],
  ['DELETE /api/v1/gl-accounts/{id}', 500, { target: '/api/v1/gl-accounts/13' }, 'stillReferenced'],
  ['POST /api/v1/actuals/ingest', 500, { body: actual(3, 'XYZ', '6700', 1) }, 'noSuchDepartment'],
  ['POST /api/v1/actuals/ingest', 500, { body: actual(3, 'OPS', '9999', 1) }, 'noSuchGLAccount'],
  ['POST /api/v1/actuals/ingest', 500, { body: actual(0, 'OPS', '6700', 1) }, 'periodOutOfRange'],

  // Figures near the double range make a total or a variance infinite, which JSON cannot carry.
  ['POST /api/v1/budgets', 201, { body: budget(1, 'original', 1, 1, 1e308) }],
  ['POST /api/v1/budgets', 201, { body: budget(1, 'original', 1, 3, 1e308) }],
  ['POST /api/v1/actuals/ingest', 201, { body: actual(1, 'ENG', '5000', -1e308) }],
  ['GET /api/v1/variance', 500, { target: '/api/v1/variance?year=2030&period=1' }, 'notFinite'],
  ['GET /api/v1/variance/alerts', 500, { target: '/api/v1/variance/alerts?year=2030&period=1' }, 'notFinite'],
  ['GET /api/v1/variance/range', 500, { target: '/api/v1/variance/range?year=2030&from=1&to=1' }, 'notFinite'],
  ['GET /api/v1/variance/range/alerts', 500, { target: '/api/v1/variance/range/alerts?year=2030&from=1&to=1' }, 'notFinite'],
  ['GET /api/v1/variance.csv', 500, { target: '/api/v1/variance.csv?year=2030&period=1' }, 'notFinite'],
  ['GET /api/v1/variance/alerts.csv', 500, { target: '/api/v1/variance/alerts.csv?year=2030&period=1' }, 'notFinite'],
  ['GET /api/v1/variance/range.csv', 500, { target: '/api/v1/variance/range.csv?year=2030&from=1&to=1' }, 'notFinite'],
  ['GET /api/v1/variance/range/alerts.csv', 500, { target: '/api/v1/variance/range/alerts.csv?year=2030&from=1&to=1' }, 'notFinite'],

  ['GET /api/v1/departments', 301, { target: '/api/v1//departments?x=1' }, 'doubledSlash'],

  // Bulk imports, JSON and CSV: stored, refused whole, past the limits, of another media type.
  ['POST /api/v1/import/actuals', 201, { body: ex('twoFigures') }, 'createdAndReplaced'],
  ['POST /api/v1/import/actuals', 201, { body: ex('twoFiguresCsv'), headers: csv }],
  ['POST /api/v1/import/actuals', 201, { body: '[]' }, 'nothingToImport'],
  ['POST /api/v1/import/actuals', 400, { body: '[{"amount":"1"}]' }, 'unreadableItem'],
  ['POST /api/v1/import/actuals', 400, { body: 'fiscal_year,fiscal_period,dept_code,gl_code,amount\n2027,1,ENG,4000,1\n2027,1,ENG,4000,"1,5"\n', headers: csv }, 'badCell'],
  ['POST /api/v1/import/actuals', 400, { body: 'fiscal_year,fiscal_period,dept_code,amount\n', headers: csv }, 'missingColumn'],
  ['POST /api/v1/import/actuals', 500, { body: [actual(5, 'ENG', '4000', 1), actual(5, 'ENG', '6000', 1)] }, 'noSuchGLAccount'],
  ['POST /api/v1/import/actuals', 413, { body: 'fiscal_year,fiscal_period,dept_code,gl_code,amount\n' + '2027,1,ENG,4000,1\n'.repeat(200001), headers: csv }, 'tooManyLines'],
  ['POST /api/v1/import/actuals', 415, { body: 'x', headers: { 'Content-Type': 'text/plain' } }, 'unsupported'],
  ['POST /api/v1/import/budgets', 201, { body: ex('planningRound') }],
  ['POST /api/v1/import/budgets', 201, { body: ex('planningRoundCsv'), headers: csv }, 'createdAndReplaced'],
  ['POST /api/v1/import/budgets', 400, { body: 'fiscal_year,owner\n', headers: csv }, 'unknownColumn'],
  ['POST /api/v1/import/budgets', 500, { body: 'fiscal_year,fiscal_period,version,dept_code,gl_code,amount\n2027,3,draft,ENG,6300,1\n', headers: csv }, 'versionOutsideTheFour'],
  ['POST /api/v1/import/budgets', 413, { body: '[' + '{},'.repeat(200000) + '{}]' }, 'tooManyLines'],
  ['POST /api/v1/import/budgets', 415, { body: '[]', headers: { 'Content-Type': 'application/xml' } }, 'unsupported'],
];

// The router's replies, for every operation: a path with a doubled slash, one with a trailing
// slash (where that is not another route's path), and a method that no route has.
const routingCases = [...operations.keys()].flatMap((name) => {
  const [method, p] = name.split(' ');
  const target = p.replace('{id}', '1').replace('{file}', 'missing.js').replace('{code}', p.includes('gl-accounts') ? '4000' : 'ENG');
  const absent = ['PATCH', 'OPTIONS'].find((m) => !methodsAt(target).includes(m));
  const doubled = target.startsWith('/api/v1/') ? target.replace('/api/v1/', '/api/v1//') : `/${target}`;
  return [
    [name, 301, { method, target: doubled }],
    ...(operations.get(name).op.responses['404'] ? [[name, 404, { method, target: target + '/' }, 'notFound']] : []),
    [name, 405, { method: absent, target }, 'methodNotAllowed'],
  ];
});

// The dashboard: its page, each file the page names (their names carry a hash, so they are
// read from the page), revalidation, and a name that is no file.
async function dashboardCases(port) {
  const page = await send(port, 'GET', '/ui/');
  const files = [...page.body.matchAll(/(?:src|href)="([^"/#:]+\.[a-z]+)"/g)].map((m) => m[1]);
  if (files.length < 3) throw new Error(`the dashboard's page names ${files.length} files`);
  return [
    ['GET /ui', 301, {}, 'toDashboard'],
    ['GET /ui', 301, { target: '/ui?year=2026&period=3' }],
    ['GET /ui/', 200, { target: '/ui/?year=2026&from=1&to=3' }],
    ['GET /ui/', 304, { headers: { 'If-None-Match': page.headers.etag } }],
    ['GET /ui/{file}', 200, { target: '/ui/index.html' }],
    ...files.map((f) => ['GET /ui/{file}', 200, { target: `/ui/${f}` }]),
    ['GET /ui/{file}', 304, { target: `/ui/${files[0]}`, headers: { 'If-None-Match': '*' } }],
    ['GET /ui/{file}', 404, { target: '/ui/missing.js' }, 'notFound'],
  ];
}

// With keys on, each operation that needs a key: none (401), and a read key on every method
// but GET (403). Only the documented operations under /api/v1 and /metrics have these.
function keyCases(readKey) {
  return [...operations.entries()].flatMap(([name, { path: p, op }]) => {
    if (!op.responses['401']) return [];
    const target = p.replace('{id}', '1').replace('{code}', 'ENG');
    const cases = [[name, 401, { target }, 'unauthorized']];
    if (op.responses['403']) cases.push([name, 403, { target, headers: { Authorization: `Bearer ${readKey}` } }, 'readOnly']);
    return cases;
  });
}

async function withKeys(dir) {
  const made = spawnSync(binary, ['keys', 'new', 'checker', 'read'], { encoding: 'utf8' });
  if (made.status !== 0) throw new Error(`ledvar keys new: ${made.stderr}`);
  const [key, line] = made.stdout.split('\n');
  const keysFile = path.join(dir, 'keys');
  writeFileSync(keysFile, `${line}\n`);
  const port = await freePort();
  const child = spawn(binary, [], {
    cwd: dir,
    env: { ...process.env, PORT: String(port), DB_PATH: path.join(dir, 'keyed.db'), LEDVAR_KEYS_FILE: keysFile },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  try {
    await waitListening(port, child);
    await run(port, keyCases(key));
  } finally {
    child.kill('SIGTERM');
    if (child.exitCode === null) await new Promise((r) => child.once('exit', r));
  }
}

// After the tables are gone, the endpoints that read or write them answer the store's failure.
const brokenStoreCases = [
  ['POST /api/v1/departments', 500, { body: { code: 'HR', name: 'People' } }, 'storeFailure'],
  ['GET /api/v1/departments', 500, {}, 'storeFailure'],
  ['POST /api/v1/gl-accounts', 500, { body: { code: '7000', description: 'Rent', type: 'opex' } }, 'storeFailure'],
  ['GET /api/v1/gl-accounts', 500, {}, 'storeFailure'],
  ['GET /api/v1/export/budgets', 500, { target: '/api/v1/export/budgets?year=2026' }, 'storeFailure'],
  ['GET /api/v1/export/budgets.csv', 500, { target: '/api/v1/export/budgets.csv?year=2026' }, 'storeFailure'],
  ['GET /api/v1/export/actuals', 500, { target: '/api/v1/export/actuals?year=2026' }],
  ['GET /api/v1/export/actuals.csv', 500, { target: '/api/v1/export/actuals.csv?year=2026' }],
  ['GET /api/v2/departments', 500, { headers: rid }, 'storeFailure'],
  ['POST /api/v2/departments', 500, { body: { code: 'HR', name: 'People' }, headers: rid }],
  ['GET /api/v2/departments/{code}', 500, { target: '/api/v2/departments/ENG', headers: rid }],
  ['PATCH /api/v2/departments/{code}', 500, { target: '/api/v2/departments/ENG', body: '{}', headers: patchJson }],
  ['PUT /api/v2/departments/{code}', 500, { target: '/api/v2/departments/ENG', body: { name: 'E' }, headers: rid }],
  ['DELETE /api/v2/departments/{code}', 500, { target: '/api/v2/departments/ENG', headers: rid }],
  ['GET /api/v2/gl-accounts', 500, { headers: rid }],
  ['POST /api/v2/gl-accounts', 500, { body: { code: '7000', description: 'Rent', type: 'opex' }, headers: rid }],
  ['GET /api/v2/gl-accounts/{code}', 500, { target: '/api/v2/gl-accounts/4000', headers: rid }],
  ['PATCH /api/v2/gl-accounts/{code}', 500, { target: '/api/v2/gl-accounts/4000', body: '{}', headers: patchJson }],
  ['PUT /api/v2/gl-accounts/{code}', 500, { target: '/api/v2/gl-accounts/4000', body: { description: 'R', type: 'revenue' }, headers: rid }],
  ['DELETE /api/v2/gl-accounts/{code}', 500, { target: '/api/v2/gl-accounts/4000', headers: rid }],
  ['GET /api/v2/budgets', 500, { headers: rid }],
  ['POST /api/v2/budgets', 500, { body: v2Budget(6, 1), headers: rid }],
  ['GET /api/v2/budgets/{id}', 500, { target: '/api/v2/budgets/1', headers: rid }],
  ['PATCH /api/v2/budgets/{id}', 500, { target: '/api/v2/budgets/1', body: '{}', headers: patchJson }],
  ['PUT /api/v2/budgets/{id}', 500, { target: '/api/v2/budgets/1', body: v2Budget(6, 1), headers: rid }],
  ['DELETE /api/v2/budgets/{id}', 500, { target: '/api/v2/budgets/1', headers: rid }],
  ['GET /api/v2/actuals', 500, { headers: rid }],
  ['POST /api/v2/actuals', 500, { body: ex('salesMarch'), headers: rid }],
  ['GET /api/v2/actuals/{id}', 500, { target: '/api/v2/actuals/1', headers: rid }],
  ['DELETE /api/v2/actuals/{id}', 500, { target: '/api/v2/actuals/1', headers: rid }],
  ['GET /api/v2/reports/variance', 500, { target: '/api/v2/reports/variance?year=2026', headers: rid }],
  ['POST /api/v2/actuals/import', 500, { body: ex('aprilFigures'), headers: rid }],
  ['GET /api/v2/departments.csv', 500, { headers: rid }],
  ['GET /api/v2/gl-accounts.csv', 500, { headers: rid }],
  ['GET /api/v2/budgets.csv', 500, { headers: rid }],
  ['GET /api/v2/actuals.csv', 500, { headers: rid }],
  ['GET /api/v2/departments.xlsx', 500, { headers: rid }],
  ['GET /api/v2/gl-accounts.xlsx', 500, { headers: rid }],
  ['GET /api/v2/budgets.xlsx', 500, { headers: rid }],
  ['GET /api/v2/actuals.xlsx', 500, { headers: rid }],
  ['GET /api/v2/audit.csv', 500, { headers: rid }],
  ['GET /api/v2/audit.xlsx', 500, { headers: rid }],
  ['GET /api/v2/reports/variance.csv', 500, { target: '/api/v2/reports/variance.csv?year=2026', headers: rid }],
  ['GET /api/v2/reports/variance.xlsx', 500, { target: '/api/v2/reports/variance.xlsx?year=2026', headers: rid }],
  ['GET /api/v2/reports/variance/alerts.csv', 500, { target: '/api/v2/reports/variance/alerts.csv?year=2026', headers: rid }],
  ['GET /api/v2/reports/variance/alerts.xlsx', 500, { target: '/api/v2/reports/variance/alerts.xlsx?year=2026', headers: rid }],
  ['GET /api/v2/reports/pnl.xlsx', 500, { target: '/api/v2/reports/pnl.xlsx?year=2026', headers: rid }],
  ['POST /api/v2/budgets/import', 500, { body: ex('planningRound'), headers: rid }],
  ['GET /api/v2/reports/variance/alerts', 500, { target: '/api/v2/reports/variance/alerts?year=2026', headers: rid }],
  ['GET /api/v2/reports/pnl', 500, { target: '/api/v2/reports/pnl?year=2026', headers: rid }],
  ['GET /api/v2/reports/pnl.csv', 500, { target: '/api/v2/reports/pnl.csv?year=2026', headers: rid }],
  ['GET /api/v2/audit', 500, { headers: rid }],
  ['GET /api/v2/budgets/{id}/history', 500, { target: '/api/v2/budgets/1/history', headers: rid }],
  ['GET /api/v2/periods', 500, { target: '/api/v2/periods?year=2026', headers: rid }],
  ['POST /api/v2/periods/{year}/{period}/close', 500, { target: '/api/v2/periods/2034/1/close', headers: rid }],
  ['POST /api/v2/periods/{year}/{period}/reopen', 500, { target: '/api/v2/periods/2034/1/reopen', body: { reason: 'x' }, headers: rid }],
  ['GET /api/v2/approvals', 500, { target: '/api/v2/approvals?year=2026', headers: rid }],
  ['GET /api/v2/comments', 500, { headers: rid }],
  ['POST /api/v2/comments', 500, { body: ex('lateInvoice'), headers: rid }],
  ['GET /api/v2/comments/{id}', 500, { target: '/api/v2/comments/2', headers: rid }],
  ['PATCH /api/v2/comments/{id}', 500, { target: '/api/v2/comments/2', body: { text: 'y' }, headers: patchJson }],
  ['DELETE /api/v2/comments/{id}', 500, { target: '/api/v2/comments/2', headers: rid }],
  ['POST /api/v2/approvals/{year}/{version}/submit', 500, { target: '/api/v2/approvals/2034/original/submit', headers: rid }],
  ['POST /api/v2/approvals/{year}/{version}/approve', 500, { target: '/api/v2/approvals/2034/original/approve', headers: rid }],
  ['POST /api/v2/approvals/{year}/{version}/return', 500, { target: '/api/v2/approvals/2034/original/return', body: { reason: 'x' }, headers: rid }],
  ['POST /api/v2/approvals/{year}/{version}/reopen', 500, { target: '/api/v2/approvals/2034/original/reopen', body: { reason: 'x' }, headers: rid }],
  ['DELETE /api/v2/budgets', 500, { target: '/api/v2/budgets?year=2026', headers: rid }],
  ['DELETE /api/v2/actuals', 500, { target: '/api/v2/actuals?year=2026', headers: rid }],
  ['GET /api/v2/rates', 500, { headers: rid }],
  ['GET /api/v2/rates.csv', 500, { headers: rid }],
  ['GET /api/v2/rates.xlsx', 500, { headers: rid }],
  ['POST /api/v2/rates', 500, { body: ex('euroInMarch'), headers: rid }],
  ['PUT /api/v2/rates/{year}/{period}/{currency}', 500, { target: '/api/v2/rates/2026/3/USD', body: ex('usdInMarch'), headers: rid }],
  ['POST /api/v2/rates/import', 500, { body: ex('firstQuarter'), headers: rid }],
];

// Writes while the sqlite3 shell holds the write lock past the service's 5 s wait: 503, all at
// once so that they share one wait.
const busyCases = [
  ['POST /api/v2/departments', 503, { body: { code: 'BUSY', name: 'Busy' }, headers: rid }, 'busy'],
  ['PATCH /api/v2/departments/{code}', 503, { target: '/api/v2/departments/ENG', body: '{}', headers: patchJson }],
  ['PUT /api/v2/departments/{code}', 503, { target: '/api/v2/departments/ENG', body: { name: 'Engineering' }, headers: rid }],
  ['DELETE /api/v2/departments/{code}', 503, { target: '/api/v2/departments/PRODUCT', headers: rid }],
  ['POST /api/v2/gl-accounts', 503, { body: { code: '7100', description: 'Busy', type: 'opex' }, headers: rid }],
  ['PATCH /api/v2/gl-accounts/{code}', 503, { target: '/api/v2/gl-accounts/4000', body: '{}', headers: patchJson }],
  ['PUT /api/v2/gl-accounts/{code}', 503, { target: '/api/v2/gl-accounts/4000', body: { description: 'Subscription Revenue', type: 'revenue', favour_high: true }, headers: rid }],
  ['DELETE /api/v2/gl-accounts/{code}', 503, { target: '/api/v2/gl-accounts/6600', headers: rid }],
  ['POST /api/v2/budgets', 503, { body: v2Budget(7, 1), headers: rid }],
  ['PATCH /api/v2/budgets/{id}', 503, { target: '/api/v2/budgets/1', body: '{}', headers: patchJson }],
  ['PUT /api/v2/budgets/{id}', 503, { target: '/api/v2/budgets/1', body: v2Budget(8, 1), headers: rid }],
  ['DELETE /api/v2/budgets/{id}', 503, { target: '/api/v2/budgets/1', headers: rid }],
  ['POST /api/v2/actuals', 503, { body: ex('salesMarch'), headers: rid }],
  ['DELETE /api/v2/actuals/{id}', 503, { target: '/api/v2/actuals/1', headers: rid }],
  ['POST /api/v2/actuals/import', 503, { body: ex('aprilFigures'), headers: rid }, 'busy'],
  ['POST /api/v2/budgets/import', 503, { body: ex('planningRound'), headers: rid }, 'busy'],
  ['POST /api/v2/periods/{year}/{period}/close', 503, { target: '/api/v2/periods/2033/1/close', headers: rid }],
  ['POST /api/v2/periods/{year}/{period}/reopen', 503, { target: '/api/v2/periods/2033/1/reopen', body: { reason: 'x' }, headers: rid }],
  ['POST /api/v2/comments', 503, { body: ex('lateInvoice'), headers: rid }],
  ['PATCH /api/v2/comments/{id}', 503, { target: '/api/v2/comments/2', body: { text: 'y' }, headers: patchJson }],
  ['DELETE /api/v2/comments/{id}', 503, { target: '/api/v2/comments/2', headers: rid }],
  ['POST /api/v2/approvals/{year}/{version}/submit', 503, { target: '/api/v2/approvals/2033/original/submit', headers: rid }],
  ['POST /api/v2/approvals/{year}/{version}/approve', 503, { target: '/api/v2/approvals/2033/original/approve', headers: rid }],
  ['POST /api/v2/approvals/{year}/{version}/return', 503, { target: '/api/v2/approvals/2033/original/return', body: { reason: 'x' }, headers: rid }],
  ['POST /api/v2/approvals/{year}/{version}/reopen', 503, { target: '/api/v2/approvals/2033/original/reopen', body: { reason: 'x' }, headers: rid }],
  ['DELETE /api/v2/budgets', 503, { target: '/api/v2/budgets?year=2026', headers: rid }],
  ['DELETE /api/v2/actuals', 503, { target: '/api/v2/actuals?year=2026', headers: rid }],
  ['POST /api/v2/rates', 503, { body: { fiscal_year: 2033, fiscal_period: 2, currency: 'EUR', rate: 7 }, headers: rid }],
  ['PUT /api/v2/rates/{year}/{period}/{currency}', 503, { target: '/api/v2/rates/2033/3/EUR', body: { rate: 7 }, headers: rid }],
  ['POST /api/v2/rates/import', 503, { body: ex('firstQuarter'), headers: rid }],
];

// Imports while four others that declared 64 MiB each and sent little of it hold all the
// bytes of bodies the instance allows at once: 503 before the body is read.
const overloadedCases = [
  ['POST /api/v1/import/actuals', 503, { body: [] }, 'overloaded'],
  ['POST /api/v1/import/budgets', 503, { body: [] }, 'overloaded'],
  ['POST /api/v2/actuals/import', 503, { body: ex('aprilFigures'), headers: rid }, 'overloaded'],
  ['POST /api/v2/budgets/import', 503, { body: ex('planningRound'), headers: rid }, 'overloaded'],
];

async function whileImportsHeld(port, cases) {
  const held = [];
  try {
    for (let i = 0; i < 4; i++) {
      const s = net.connect(port, '127.0.0.1');
      s.on('error', () => {});
      s.write('POST /api/v1/import/actuals HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n' +
        'Content-Length: 67108864\r\n\r\n[');
      held.push(s);
    }
    await new Promise((r) => setTimeout(r, 300));
    await run(port, cases);
  } finally {
    for (const s of held) s.destroy();
  }
}

async function whileLocked(port, dbPath, cases) {
  const locker = spawn('sqlite3', [dbPath], { stdio: ['pipe', 'ignore', 'inherit'] });
  try {
    locker.stdin.write('BEGIN IMMEDIATE;\n');
    const deadline = Date.now() + 10000;
    while (spawnSync('sqlite3', ['-cmd', '.timeout 0', dbPath, 'BEGIN IMMEDIATE; ROLLBACK;']).status === 0) {
      if (Date.now() > deadline) throw new Error('the sqlite3 shell did not take the write lock');
      await new Promise((r) => setTimeout(r, 20));
    }
    await Promise.all(cases.map((c) => run(port, [c])));
    locker.stdin.end('ROLLBACK;\n');
  } finally {
    locker.kill();
  }
}

// ---------------------------------------------------------------------------------------------
// HTTP

function send(port, method, target, body, extra = {}) {
  return new Promise((done) => {
    const headers = { 'Content-Length': Buffer.byteLength(body ?? '') };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    Object.assign(headers, extra);
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => done({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.setTimeout(15000, () => req.destroy(new Error('no reply within 15 s')));
    req.on('error', (e) => done({ status: 0, headers: {}, body: '', error: e.message }));
    req.end(body ?? '');
  });
}

function freePort() {
  return new Promise((done, fail) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => done(port));
    }).on('error', fail);
  });
}

async function waitListening(port, child) {
  const deadline = Date.now() + 15000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`ledvar exited with status ${child.exitCode}`);
    const ok = await new Promise((done) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); done(true); }).on('error', () => done(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('ledvar did not listen within 15 s');
}

// ---------------------------------------------------------------------------------------------
// Checking one reply

const seenStatus = new Set();   // "POST /api/v1/departments 201"
const seenExample = new Set();  // the document location of each example met
let passed = 0;
let failed = 0;

function report(label, problems) {
  if (problems.length === 0) {
    passed++;
    return;
  }
  failed++;
  console.log(`FAIL ${label}`);
  for (const p of problems) console.log(`     ${p}`);
}

// The documented paths a concrete path matches: a literal path and a templated one may both
// match, as /api/v2/budgets/import and /api/v2/budgets/{id} do.
function pathsMatching(target) {
  const segs = target.split('?')[0].split('/');
  return Object.keys(doc.paths).filter((p) => {
    const ps = p.split('/');
    return ps.length === segs.length && ps.every((s, i) => s === segs[i] || (/^\{.+\}$/.test(s) && segs[i] !== ''));
  });
}
// The methods of the paths a target matches as the document has them, as the Allow header
// must list them.
function methodsAt(target) {
  return [...new Set(pathsMatching(target).flatMap((p) => Object.keys(doc.paths[p])
    .filter((k) => ['get', 'put', 'post', 'delete', 'patch', 'options'].includes(k)).map((m) => m.toUpperCase())))];
}
function allowOf(target) {
  const methods = methodsAt(target);
  if (methods.includes('GET')) methods.push('HEAD');
  return methods.sort().join(', ');
}

// The media type a case sends its body as: its own Content-Type header, else JSON.
const mediaOf = (headers) => headers?.['Content-Type'] ?? 'application/json';
const isJson = (media) => /^application\/([a-z.+-]+\+)?json(;|$)/.test(media ?? '');

function requestBody(opName, entry, body, media) {
  if (body === undefined || typeof body === 'string') return body;
  if (body.example === undefined) return JSON.stringify(body);
  const examples = entry.op.requestBody?.content?.[media]?.examples ?? {};
  if (!(body.example in examples)) throw new Error(`${opName}: no request example '${body.example}'`);
  seenExample.add(`${opName} request ${body.example}`);
  const value = resolve(examples[body.example]).value;
  return isJson(media) ? JSON.stringify(value) : value;
}

function checkReply(opName, expected, req, reply, exampleName) {
  const entry = operations.get(opName);
  const label = `${opName} -> ${expected}: ${req.method} ${req.target}`;
  const problems = [];
  if (!entry) return report(label, [`the document has no operation ${opName}`]);
  if (reply.error) return report(label, [`no reply: ${reply.error}`]);
  if (reply.status !== expected) problems.push(`status ${reply.status}, expected ${expected}: ${reply.body.trim()}`);
  seenStatus.add(`${opName} ${reply.status}`);

  const ref = entry.op.responses[String(reply.status)];
  if (!ref) return report(label, [...problems, `status ${reply.status} is not documented for ${opName}`]);
  const response = resolve(ref);
  const where = ref.$ref ?? `${opName} ${reply.status}`;

  for (const [name, h] of Object.entries(response.headers ?? {})) {
    const header = resolve(h);
    const value = reply.headers[name.toLowerCase()];
    if (value === undefined) {
      if (header.required) problems.push(`header ${name} missing`);
      continue;
    }
    problems.push(...validate(header.schema, value).map((e) => `header ${name}: ${e}`));
    if (name === 'Allow' && value !== allowOf(req.target)) {
      problems.push(`Allow is '${value}', the document's methods give '${allowOf(req.target)}'`);
    }
  }

  const contentType = reply.headers['content-type'];
  const content = response.content ?? {};
  // A redirect of a method other than GET and HEAD carries no body and so no media type.
  const bodyless = Object.keys(content).length === 0 || (reply.status === 301 && !['GET', 'HEAD'].includes(req.method));
  if (bodyless) {
    if (contentType !== undefined) problems.push(`Content-Type '${contentType}' on a reply documented without a body`);
    if (reply.body !== '') problems.push(`body '${reply.body}' on a reply documented without one`);
  } else if (!(contentType in content)) {
    problems.push(`Content-Type '${contentType}', documented: ${Object.keys(content).join(', ')}`);
  } else {
    const media = content[contentType];
    let value = reply.body;
    if (isJson(contentType)) {
      try {
        value = JSON.parse(reply.body);
      } catch (e) {
        problems.push(`body is not JSON: ${e.message}`);
      }
    }
    problems.push(...validate(media.schema, value));
    if (exampleName !== undefined) {
      const example = media.examples?.[exampleName];
      if (!example) {
        problems.push(`no example '${exampleName}' documented for this reply`);
      } else {
        seenExample.add(`${where} ${exampleName}`);
        if (!isDeepStrictEqual(mask(value), mask(resolve(example).value))) {
          problems.push(`the example '${exampleName}' differs from the reply:`, `  reply:   ${JSON.stringify(value)}`,
            `  example: ${JSON.stringify(resolve(example).value)}`);
        }
      }
    }
  }

  // What the server took must be what the document says a client may send.
  if (reply.status < 300 && req.body !== undefined && entry.op.requestBody) {
    const media = mediaOf(req.headers);
    const schema = entry.op.requestBody.content[media]?.schema;
    if (!schema) problems.push(`request body sent as ${media}, which the document does not list`);
    else if (isJson(media)) problems.push(...validate(schema, JSON.parse(req.body || 'null')).map((e) => `request body ${e}`));
    else problems.push(...validate(schema, req.body).map((e) => `request body ${e}`));
  }
  report(label, problems);
}

async function run(port, cases) {
  for (const [opName, status, r = {}, example] of cases) {
    const entry = operations.get(opName);
    const method = r.method ?? entry?.method.toUpperCase() ?? opName.split(' ')[0];
    const req = { method, target: r.target ?? entry?.path ?? opName.split(' ')[1], headers: r.headers, body: entry ? requestBody(opName, entry, r.body, mediaOf(r.headers)) : undefined };
    checkReply(opName, status, req, await send(port, req.method, req.target, req.body, r.headers), example);
  }
}

// The store keeps an idle connection that goes on answering after its directory is gone; many
// concurrent checks make it open new ones, which fail.
// The health check's 503, from a server whose store cannot open a connection. A fresh server
// holds one idle connection; a write waiting for the lock that the sqlite3 shell holds keeps
// it lent out while the database's directory is moved away, so the health check must open a
// connection of its own, and that fails.
async function unhealthy(dir) {
  const dataDir = path.join(dir, 'sick');
  mkdirSync(dataDir);
  const dbPath = path.join(dataDir, 'ledvar.db');
  const port = await freePort();
  const child = spawn(binary, [], {
    cwd: dir, env: { ...process.env, PORT: String(port), DB_PATH: dbPath }, stdio: ['ignore', 'ignore', 'inherit'],
  });
  let locker;
  try {
    await waitListening(port, child);
    locker = spawn('sqlite3', [dbPath], { stdio: ['pipe', 'ignore', 'inherit'] });
    locker.stdin.write('BEGIN IMMEDIATE;\n');
    const deadline = Date.now() + 10000;
    while (spawnSync('sqlite3', ['-cmd', '.timeout 0', dbPath, 'BEGIN IMMEDIATE; ROLLBACK;']).status === 0) {
      if (Date.now() > deadline) throw new Error('the sqlite3 shell did not take the write lock');
      await new Promise((r) => setTimeout(r, 20));
    }
    const waiting = send(port, 'POST', '/api/v1/departments', '{"code":"SICK","name":"s","cost_center":"s"}');
    await new Promise((r) => setTimeout(r, 300));
    renameSync(dataDir, dataDir + '.gone');
    const reply = await send(port, 'GET', '/api/v1/health');
    locker.stdin.end('ROLLBACK;\n');
    await waiting;
    return reply;
  } finally {
    locker?.kill();
    child.kill('SIGTERM');
    if (child.exitCode === null) await new Promise((r) => child.once('exit', r));
  }
}

// ---------------------------------------------------------------------------------------------

function coverage() {
  const problems = [];
  for (const [name, { op }] of operations) {
    for (const status of Object.keys(op.responses)) {
      if (!seenStatus.has(`${name} ${status}`)) problems.push(`no case meets ${name} ${status}`);
    }
    for (const media of Object.values(op.requestBody?.content ?? {})) {
      for (const ex of Object.keys(media.examples ?? {})) {
        if (!seenExample.has(`${name} request ${ex}`)) problems.push(`request example '${ex}' of ${name} is never sent`);
      }
    }
    for (const [status, ref] of Object.entries(op.responses)) {
      const where = ref.$ref ?? `${name} ${status}`;
      for (const media of Object.values(resolve(ref).content ?? {})) {
        for (const ex of Object.keys(media.examples ?? {})) {
          if (!seenExample.has(`${where} ${ex}`)) problems.push(`example '${ex}' of ${where} matches no reply`);
        }
      }
    }
  }
  report('every documented status and example is met by a real reply', [...new Set(problems)]);
}

async function main() {
  if (spawnSync('sqlite3', ['-version']).status !== 0) throw new Error('the sqlite3 shell is needed');
  const dir = mkdtempSync(path.join(os.tmpdir(), 'ledvar-api-'));
  const dataDir = path.join(dir, 'data');
  mkdirSync(dataDir);
  const dbPath = path.join(dataDir, 'ledvar.db');
  const port = await freePort();
  const child = spawn(binary, [], {
    cwd: dir, env: { ...process.env, PORT: String(port), DB_PATH: dbPath }, stdio: ['ignore', 'ignore', 'inherit'],
  });
  try {
    await waitListening(port, child);
    await run(port, [...walkThrough, ...dataCases, ...v2Cases, ...routingCases, ...(await dashboardCases(port))]);
    await whileLocked(port, dbPath, busyCases);
    await whileImportsHeld(port, overloadedCases);

    const dropped = spawnSync('sqlite3', [dbPath, 'DROP TABLE actuals; DROP TABLE budgets; DROP TABLE departments; DROP TABLE gl_accounts; DROP TABLE audit_trail; DROP TABLE period_states; DROP TABLE budget_approvals; DROP TABLE report_comments; DROP TABLE exchange_rates;']);
    if (dropped.status !== 0) throw new Error(`sqlite3: ${dropped.stderr}`);
    await run(port, brokenStoreCases);

    checkReply('GET /api/v1/health', 503, { method: 'GET', target: '/api/v1/health' }, await unhealthy(dir), 'unhealthy');
    await withKeys(dir);
    coverage();
  } finally {
    child.kill('SIGTERM');
    if (child.exitCode === null) await new Promise((r) => child.once('exit', r));
    rmSync(dir, { recursive: true, force: true });
  }
  console.log(`api: ${passed} passed, ${failed} failed`);
  process.exitCode = failed === 0 ? 0 : 1;
}

main().catch((e) => {
  console.error(`api: ${e.message}`);
  process.exitCode = 1;
});
