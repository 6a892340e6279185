// Takes docs/dashboard.png, the README's picture of the dashboard: a real ledvar on a fresh
// database, the year that scripts/demo loads, and the page as a browser shows it.
//
//   node tests/browser/readme-screenshot.mjs [build/src/ledvar]
// Needs playwright-core (the build installs it in build/tests/browser) and chromium.
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startLedvar } from './server.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const binary = resolve(process.argv[2] ?? join(root, 'build/src/ledvar'));
const modules = process.env.LEDVAR_BROWSER_MODULES ?? join(root, 'build/tests/browser/node_modules');
const { chromium } = createRequire(join(modules, 'noop.js'))('playwright-core');

const year = 2026;
const server = await startLedvar(binary);
try {
  execFileSync(join(root, 'scripts/demo'), ['--url', server.base, '--year', String(year)], {
    stdio: 'inherit',
  });
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    args: process.getuid?.() === 0 ? ['--no-sandbox'] : [],
  });
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(`${server.base}/ui/?year=${year}&${process.env.VIEW ?? 'from=1&to=12'}`);
  await page.waitForSelector('#view[data-state="ready"]');
  await page.screenshot({ path: join(root, 'docs/dashboard.png'), fullPage: true });
  await browser.close();
  console.log('readme-screenshot: wrote docs/dashboard.png');
} finally {
  await server.stop();
}
