// A real ledvar for the browser tests: started on a fresh database in a temporary folder
// and a free port, stopped with SIGTERM at the end.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export async function startLedvar(binary, env = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'ledvar-browser-'));
  const port = await freePort();
  const proc = spawn(binary, [], {
    env: { ...process.env, ...env, DB_PATH: join(dir, 'ledvar.db'), PORT: String(port) },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  let exited = null;
  proc.on('exit', (code, signal) => {
    exited = signal ?? code;
  });
  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 10000;
  for (;;) {
    if (exited !== null) throw new Error(`ledvar ended at start (${exited})`);
    try {
      if ((await fetch(`${base}/api/v1/health`)).ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error('ledvar did not answer its health check in 10 s');
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    base,
    async api(method, path, body) {
      const res = await fetch(base + path, {
        method,
        headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await res.text();
      if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
      return text ? JSON.parse(text) : null;
    },
    async stop() {
      if (exited === null) {
        const ended = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGTERM');
        await ended;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
