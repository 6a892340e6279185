// The generated client: openapi-typescript writes the types of docs/openapi.yaml, the
// TypeScript compiler checks client/every_operation.ts against them with every strict option,
// and that program must call every /api/v2 operation the document lists.
// Usage: node tests/api/check_client.mjs WORK_DIR
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import YAML from 'yaml';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const work = path.resolve(process.argv[2] ?? path.join(root, 'build/api-client'));
const bin = (name) => path.join(here, 'node_modules/.bin', name);
const program = path.join(here, 'client/every_operation.ts');

fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(work, { recursive: true });
fs.symlinkSync(path.join(here, 'node_modules'), path.join(work, 'node_modules'), 'dir');
fs.writeFileSync(path.join(work, 'package.json'), JSON.stringify({ type: 'module' }));
fs.copyFileSync(program, path.join(work, 'every_operation.ts'));
fs.writeFileSync(path.join(work, 'tsconfig.json'), JSON.stringify({
  compilerOptions: {
    strict: true, noEmit: true, target: 'es2022', module: 'nodenext',
    moduleResolution: 'nodenext', exactOptionalPropertyTypes: true,
    noUncheckedIndexedAccess: true, types: [],
  },
  files: ['every_operation.ts', 'schema.d.ts'],
}));

const run = (cmd, args) => {
  try {
    execFileSync(cmd, args, { cwd: work, stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (e) {
    process.stdout.write(e.stdout?.toString() ?? '');
    process.stderr.write(e.stderr?.toString() ?? '');
    console.error(`check-api: ${path.basename(cmd)} failed`);
    process.exit(1);
  }
};
run(bin('openapi-typescript'), [path.join(root, 'docs/openapi.yaml'), '-o', 'schema.d.ts']);
run(bin('tsc'), ['-p', '.']);

const doc = YAML.parse(fs.readFileSync(path.join(root, 'docs/openapi.yaml'), 'utf8'));
const source = fs.readFileSync(program, 'utf8');
const methods = ['get', 'post', 'put', 'patch', 'delete'];
const missing = [];
let count = 0;
for (const [p, item] of Object.entries(doc.paths)) {
  if (!p.startsWith('/api/v2/')) continue;
  for (const m of methods) {
    if (!item[m]) continue;
    count++;
    if (!source.includes(`api.${m.toUpperCase()}("${p}"`)) {
      missing.push(`${m.toUpperCase()} ${p} (${item[m].operationId})`);
    }
  }
}
if (missing.length > 0) {
  console.error('check-api: tests/api/client/every_operation.ts calls no');
  for (const m of missing) console.error(`  ${m}`);
  console.error('check-api: add a call of each, as a client would make it');
  process.exit(1);
}
console.log(`check-api: the generated client type-checks a program that calls all ${count} /api/v2 operations`);
