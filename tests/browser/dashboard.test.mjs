// The dashboard in a real browser (Debian's chromium, driven by playwright-core) against a
// real ledvar holding a small fixture loaded through the API. Screenshots of each state go
// to LEDVAR_SCREENSHOTS.
//
// Environment: LEDVAR_BINARY (the server), LEDVAR_BROWSER_MODULES (node_modules holding
// playwright-core), LEDVAR_SCREENSHOTS (a folder), CHROMIUM (optional, the browser).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { accessSync, constants, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { delimiter, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startLedvar } from './server.mjs';

const modules = process.env.LEDVAR_BROWSER_MODULES ?? join(import.meta.dirname ?? '.', 'node_modules');
const { chromium } = createRequire(join(modules, 'noop.js'))('playwright-core');
const shots = process.env.LEDVAR_SCREENSHOTS ?? 'screenshots';
mkdirSync(shots, { recursive: true });

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      try {
        accessSync(join(dir, name), constants.X_OK);
        return join(dir, name);
      } catch {
        // not here
      }
    }
  }
  throw new Error('no chromium on PATH: install Debian chromium (scripts/test does)');
}

const YEAR = 2030;
const amount = new Intl.NumberFormat('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
const fmt = (n) => amount.format(n);
// An amount as the page shows it: with the reporting currency beside it.
const money = (n, currency = 'DKK') => `${fmt(n)}\u00a0${currency}`;
const pct = (n) => (n === null ? 'n/a' : `${fmt(n)} %`);
const STATUS = { favourable: '▲ Favourable', on_budget: '● On budget', unfavourable: '▼ Unfavourable' };

let server;
let browser;
// The view most steps use.
const VIEW = `year=${YEAR}&from=1&to=3`;

// The fixture: every status, a zero budget, a second version, and spending that nobody
// budgeted (FINANCE on 6500).
async function loadFixture() {
  const depts = new Map((await server.api('GET', '/api/v1/departments')).map((d) => [d.code, d.id]));
  const gls = new Map((await server.api('GET', '/api/v1/gl-accounts')).map((g) => [g.code, g.id]));
  const budgets = [
    // dept, gl, version, period, amount
    ['ENG', '5000', 'original', [1000, 1000, 1000]],
    ['ENG', '6100', 'original', [80000.25, 80000.25, 80000.25]],
    ['SALES', '4000', 'original', [50000, 52000, 54000]],
    ['SALES', '6300', 'original', [0, 0, 0]],
    ['MKTG', '6400', 'original', [2000, 2000, 2000]],
    ['ENG', '5000', 'forecast_1', [1500, 1500, 1500]],
  ];
  for (const [dept, gl, version, amounts] of budgets) {
    for (const [i, a] of amounts.entries()) {
      await server.api('POST', '/api/v1/budgets', {
        fiscal_year: YEAR,
        fiscal_period: i + 1,
        version,
        department_id: depts.get(dept),
        gl_account_id: gls.get(gl),
        amount: a,
        currency: 'DKK',
        created_by: 'browser-test',
      });
    }
  }
  const actuals = [
    ['ENG', '5000', [1234.5, 1100, 1000]],
    ['ENG', '6100', [79000, 80000.25, 78500.5]],
    ['SALES', '4000', [56000.75, 52000, 60000]],
    ['SALES', '6300', [120, 0, 0]],
    ['MKTG', '6400', [2000, 2000, 2000]],
    ['FINANCE', '6500', [0, 333.33, 0]],
  ];
  for (const [dept, gl, amounts] of actuals) {
    for (const [i, a] of amounts.entries()) {
      if (a === 0 && dept === 'FINANCE') continue;
      await server.api('POST', '/api/v1/actuals/ingest', {
        fiscal_year: YEAR,
        fiscal_period: i + 1,
        dept_code: dept,
        gl_code: gl,
        amount: a,
        currency: 'DKK',
        source: 'browser-test',
      });
    }
  }
}

before(async () => {
  server = await startLedvar(process.env.LEDVAR_BINARY ?? 'build/src/ledvar');
  await loadFixture();
  browser = await chromium.launch({
    executablePath: findChromium(),
    // Chromium's sandbox cannot start as root; anyone else keeps it.
    args: process.getuid?.() === 0 ? ['--no-sandbox'] : [],
  });
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// A page that records every console error, uncaught exception, Content-Security-Policy
// violation and failed request; assertClean() fails the test on any that was not expected.
async function openPage(path, { width = 1280, height = 900 } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()} (${m.location().url})`);
  });
  page.on('pageerror', (e) => problems.push(`exception: ${e.message}`));
  // A request the page gave up itself (a reload while the icon still loads) is no fault of
  // the server's: the server's failures read otherwise (a reset, an empty reply).
  page.on('requestfailed', (r) => {
    const why = r.failure()?.errorText;
    if (why !== 'net::ERR_ABORTED') problems.push(`request failed: ${r.url()} ${why}`);
  });
  await page.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`),
    );
  });
  page.problems = problems;
  page.assertClean = async (allowed = []) => {
    const csp = await page.evaluate(() => window.__cspViolations);
    assert.deepEqual(csp, [], 'no request or script refused by the Content-Security-Policy');
    const unexpected = problems.filter((p) => !allowed.some((re) => re.test(p)));
    assert.deepEqual(unexpected, [], 'no console error, exception or failed request');
  };
  page.done = async () => context.close();
  if (path !== undefined) await page.goto(server.base + path);
  return page;
}

async function settled(page) {
  await page.waitForFunction(() => document.querySelector('#view').dataset.state !== 'loading');
  return page.evaluate(() => document.querySelector('#view').dataset.state);
}

const tableRows = (page, selector = '#lines tbody tr') =>
  page.$$eval(selector, (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent.trim())));

function expectedRow(line, report) {
  const dept = line.department ?? report.department;
  return [
    line.gl_code,
    line.unbudgeted ? `${line.gl_description} unbudgeted` : line.gl_description,
    line.gl_type,
    dept || '—',
    money(line.budget, line.currency),
    money(line.actual, line.currency),
    money(line.variance_abs, line.currency),
    pct(line.variance_pct),
    STATUS[line.status],
  ];
}

// The report, or with route "/alerts" the alerts, as the page asks for them.
async function apiReport(query, route = '') {
  return server.api('GET', `/api/v2/reports/variance${route}?${query}`);
}

// The headline cards as shown, and as the API's P&L says they should read.
const HEADLINE = ['revenue', 'gross_margin', 'operating_costs', 'operating_result'];
const shownCards = (page) =>
  page.$$eval('#pnl-cards .card', (cs) =>
    cs.map((c) => [c.dataset.key, c.querySelector('.figure').textContent, c.querySelector('.card-variance').textContent, c.querySelector('.card-pct').textContent, c.querySelector('.card-status').textContent]),
  );
function expectedCards(pnl) {
  const byKey = new Map(pnl.sections.map((s) => [s.key, s]));
  return HEADLINE.map((k) => {
    const f = byKey.get(k).figures;
    const [mark, ...words] = STATUS[f.status].split(' ');
    const word = words.join(' ');
    return [k, money(f.compare, pnl.currency), `${mark} ${money(f.variance, pnl.currency)}`, `(${pct(f.variance_pct)})`, word];
  });
}

describe('the dashboard', () => {
  test('serves its page and assets with their headers', async () => {
    const res = await fetch(`${server.base}/ui/`);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-security-policy'), "default-src 'self'; frame-ancestors 'none'");
    assert.equal(res.headers.get('x-frame-options'), 'DENY');
    assert.equal(res.headers.get('x-content-type-options'), 'nosniff');
    assert.match(res.headers.get('etag'), /^"[0-9a-f]+"$/);
    const again = await fetch(`${server.base}/ui/`, {
      headers: { 'If-None-Match': res.headers.get('etag') },
    });
    assert.equal(again.status, 304);
  });

  const views = [
    {
      name: 'year to date, all departments',
      path: `/ui/?year=${YEAR}&from=1&to=3`,
      query: `year=${YEAR}&from=1&to=3&version=original`,
      pnl: `year=${YEAR}&from=1&to=3&by=child&version=original`,
      // Hand-checked: 1234.5 + 1100 + 1000 against 3 x 1000.
      anchor: ['5000', 'Cloud Infrastructure', 'cogs', 'ENG', '3,000.00\u00a0DKK', '3,334.50\u00a0DKK', '334.50\u00a0DKK', '11.15 %', '▼ Unfavourable'],
      cards: null,
      shot: 'ready-year-to-date',
    },
    {
      name: 'one period, one department',
      path: `/ui/?year=${YEAR}&period=1&dept=ENG`,
      query: `year=${YEAR}&from=1&to=1&dept=ENG&version=original`,
      pnl: `year=${YEAR}&period=1&dept=ENG&by=child&version=original`,
      anchor: ['6100', 'Salaries & Wages', 'headcount', 'ENG', '80,000.25\u00a0DKK', '79,000.00\u00a0DKK', '-1,000.25\u00a0DKK', '-1.25 %', '▲ Favourable'],
      // Hand-checked: no revenue; cogs 1,234.50 against 1,000; salaries 79,000 against
      // 80,000.25; the result -80,234.50 against -81,000.25.
      cards: [
        ['revenue', '0.00\u00a0DKK', '● 0.00\u00a0DKK', '(n/a)', 'On budget'],
        ['gross_margin', '-1,234.50\u00a0DKK', '▼ -234.50\u00a0DKK', '(-23.45 %)', 'Unfavourable'],
        ['operating_costs', '79,000.00\u00a0DKK', '▲ -1,000.25\u00a0DKK', '(-1.25 %)', 'Favourable'],
        ['operating_result', '-80,234.50\u00a0DKK', '▲ 765.75\u00a0DKK', '(0.95 %)', 'Favourable'],
      ],
      shot: 'ready-one-period',
    },
    {
      name: 'another version',
      path: `/ui/?year=${YEAR}&period=2&version=forecast_1`,
      query: `year=${YEAR}&from=2&to=2&version=forecast_1`,
      pnl: `year=${YEAR}&period=2&by=child&version=forecast_1`,
      anchor: ['5000', 'Cloud Infrastructure', 'cogs', 'ENG', '1,500.00\u00a0DKK', '1,100.00\u00a0DKK', '-400.00\u00a0DKK', '-26.67 %', '▲ Favourable'],
      cards: null,
      shot: 'ready-forecast',
    },
  ];
  for (const v of views) {
    test(`shows the API's report: ${v.name}`, async () => {
      const page = await openPage(v.path);
      assert.equal(await settled(page), 'ready');
      const report = await apiReport(v.query);
      const rows = await tableRows(page);
      assert.deepEqual(rows, report.lines.map((l) => expectedRow(l, report)));
      assert.ok(rows.some((r) => JSON.stringify(r) === JSON.stringify(v.anchor)), `a row ${v.anchor.join(' | ')}`);
      // The headline is the P&L's cards; one sum of revenue and costs is not shown.
      const cards = await shownCards(page);
      assert.deepEqual(cards, expectedCards(await server.api('GET', `/api/v2/reports/pnl?${v.pnl}`)));
      if (v.cards) assert.deepEqual(cards, v.cards);
      assert.equal(await page.locator('.totals').count(), 0);
      const alerts = (await apiReport(`${v.query}&threshold=10`, '/alerts')) ?? [];
      assert.deepEqual(
        (await tableRows(page, '#alerts tbody tr')).map((r) => r[0]),
        alerts.map((a) => a.gl_code),
      );
      await page.screenshot({ path: join(shots, `${v.shot}.png`), fullPage: true });
      await page.assertClean();
      await page.done();
    });
  }

  test('marks spending that nobody budgeted', async () => {
    const page = await openPage(`/ui/?year=${YEAR}&period=2&dept=FINANCE`);
    assert.equal(await settled(page), 'ready');
    assert.deepEqual(await tableRows(page), [
      ['6500', 'Consulting & Contractors unbudgeted', 'opex', 'FINANCE', '0.00\u00a0DKK', '333.33\u00a0DKK', '333.33\u00a0DKK', 'n/a', '▼ Unfavourable'],
    ]);
    await page.assertClean();
    await page.done();
  });

  test('sorts by every column, both ways, from the keyboard too', async () => {
    const page = await openPage(`/ui/?${VIEW}`);
    assert.equal(await settled(page), 'ready');
    const report = await apiReport(`${VIEW}&version=original`);
    const columns = ['gl_code', 'gl_description', 'gl_type', 'department', 'budget', 'actual', 'variance_abs', 'variance_pct', 'status'];
    for (const [i, key] of columns.entries()) {
      const th = page.locator(`#lines th[data-key="${key}"]`);
      for (const dir of ['ascending', 'descending']) {
        if (dir === 'ascending') await th.locator('button').click();
        else {
          await th.locator('button').focus();
          await page.keyboard.press('Enter');
        }
        assert.equal(await th.getAttribute('aria-sort'), dir, `${key} ${dir}`);
        const cells = (await tableRows(page)).map((r) => r[i]);
        const values = report.lines.map((l) => expectedRow(l, report)[i]);
        const numeric = !['gl_code', 'gl_description', 'gl_type', 'department', 'status'].includes(key);
        const num = (s) => Number(s.replace(/[, %]/g, ''));
        let want;
        if (numeric) {
          // A missing percentage stays last either way.
          const present = values.filter((s) => s !== 'n/a').sort((a, b) => num(a) - num(b));
          if (dir === 'descending') present.reverse();
          want = [...present, ...values.filter((s) => s === 'n/a')];
          assert.deepEqual(cells.map(num), want.map(num), `${key} ${dir}`);
        } else if (key === 'status') {
          // From good to bad news.
          const rank = (v) => Object.values(STATUS).indexOf(v);
          want = [...values].sort((a, b) => rank(a) - rank(b));
          if (dir === 'descending') want.reverse();
          assert.deepEqual(cells, want, `${key} ${dir}`);
        } else {
          want = [...values].sort((a, b) => a.localeCompare(b, 'en'));
          if (dir === 'descending') want.reverse();
          assert.deepEqual(cells, want, `${key} ${dir}`);
        }
      }
    }
    // The sort is part of the address, so a reload keeps it.
    assert.match(page.url(), /sort=-status/);
    await page.reload();
    assert.equal(await settled(page), 'ready');
    assert.equal(await page.locator('#lines th[data-key="status"]').getAttribute('aria-sort'), 'descending');
    await page.screenshot({ path: join(shots, 'sorted.png'), fullPage: true });
    await page.assertClean();
    await page.done();
  });

  test('draws the chart with every status colour', async () => {
    const page = await openPage(`/ui/?year=${YEAR}&period=1`);
    assert.equal(await settled(page), 'ready');
    const seen = await page.evaluate(() => {
      const canvas = document.querySelector('#chart');
      const g = canvas.getContext('2d');
      const { data } = g.getImageData(0, 0, canvas.width, canvas.height);
      const colours = new Set();
      for (let i = 0; i < data.length; i += 4) {
        colours.add(`${data[i]},${data[i + 1]},${data[i + 2]}`);
      }
      return { width: canvas.width, height: canvas.height, colours: [...colours] };
    });
    assert.ok(seen.width > 300 && seen.height > 150, `canvas ${seen.width}x${seen.height}`);
    // Budget grey, favourable green, unfavourable red and on-budget grey, as drawn.
    for (const rgb of ['168,179,191', '26,127,55', '207,34,46', '87,96,106']) {
      assert.ok(seen.colours.includes(rgb), `the chart has bars of ${rgb}`);
    }
    await page.assertClean();
    await page.done();
  });

  test('offers the same rows as CSV and as a spreadsheet', async () => {
    const page = await openPage(`/ui/?${VIEW}`);
    assert.equal(await settled(page), 'ready');
    const href = await page.locator('#csv').getAttribute('href');
    assert.equal(href, `/api/v2/reports/variance.csv?${VIEW}&version=original`);
    assert.equal(await page.locator('#xlsx').innerText(), 'Download Excel');
    assert.equal(await page.locator('#xlsx').getAttribute('href'), `/api/v2/reports/variance.xlsx?${VIEW}&version=original`);
    const res = await page.request.get(server.base + href);
    assert.equal(res.status(), 200);
    const text = await res.text();
    // The link itself downloads the same file, under the server's name for it.
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#csv')]);
    assert.equal(download.suggestedFilename(), 'variance.csv');
    let saved = '';
    for await (const chunk of await download.createReadStream()) saved += chunk;
    assert.equal(saved, text);
    // A report's file opens in a spreadsheet program as UTF-8: it starts with a byte order mark.
    assert.ok(text.startsWith('\ufeff'), 'the report CSV starts with a byte order mark');
    const [header, ...records] = parseCSV(text.slice(1));
    const col = (name) => {
      const i = header.indexOf(name);
      assert.ok(i >= 0, `the CSV has a ${name} column (header: ${header.join(',')})`);
      return i;
    };
    const [gl, dept, budget, actual] = ['gl_code', 'department', 'budget', 'actual'].map(col);
    const lines = records.filter((r) => r.length > 1 && r[dept] !== 'Total');
    const totals = records.filter((r) => r[dept] === 'Total');
    const num = (s) => Number(s.replace(/[^\d.-]/g, ''));
    const shown = (await tableRows(page)).map((r) => [r[0], r[3], num(r[4]), num(r[5])]);
    assert.deepEqual(lines.map((r) => [r[gl], r[dept], Number(r[budget]), Number(r[actual])]), shown);
    const report = await apiReport(`${VIEW}&version=original`);
    assert.deepEqual(
      totals.map((r) => [Number(r[budget]), Number(r[actual])]),
      [[report.total_budget, report.total_actual]],
    );

    // The spreadsheet holds the table's lines as numbers in the currency's two decimals.
    const [sheet] = await Promise.all([page.waitForEvent('download'), page.click('#xlsx')]);
    assert.equal(sheet.suggestedFilename(), 'variance.xlsx');
    const file = join(shots, 'variance.xlsx');
    await sheet.saveAs(file);
    const book = readXlsx(file);
    assert.deepEqual(book.map((s) => s.title), ['Variance', 'Selection']);
    const [xhead, ...xrows] = book[0].rows;
    assert.deepEqual(xhead.map((c) => c.value), header);
    const xlines = xrows.filter((r) => r[dept].value !== 'Total');
    assert.deepEqual(xlines.map((r) => [r[gl].value, r[dept].value, r[budget].value, r[actual].value]), shown);
    for (const r of xlines) {
      assert.deepEqual([r[budget].type, r[budget].format], ['n', '#,##0.00']);
    }
    const total = xrows.at(-1);
    assert.deepEqual([total[dept].value, total[budget].value, total[actual].value, total[dept].bold],
      ['Total', report.total_budget, report.total_actual, true]);

    // The P&L's own links, beside it.
    assert.equal(await page.locator('#pnl-xlsx').getAttribute('href'), `/api/v2/reports/pnl.xlsx?year=${YEAR}&from=1&to=3&by=child&version=original`);
    const [pnlSheet] = await Promise.all([page.waitForEvent('download'), page.click('#pnl-xlsx')]);
    assert.equal(pnlSheet.suggestedFilename(), 'pnl.xlsx');
    await page.assertClean();
    await page.done();
  });

  test('keeps the choice in the address, and a link reopens it', async () => {
    const page = await openPage(`/ui/?year=${YEAR}&period=1`);
    assert.equal(await settled(page), 'ready');
    await page.selectOption('#dept', 'ENG');
    await settled(page);
    await page.selectOption('#period', '2');
    await settled(page);
    await page.selectOption('#version', 'forecast_1');
    await settled(page);
    await page.fill('#threshold', '5');
    await page.keyboard.press('Enter');
    await settled(page);
    const url = new URL(page.url());
    assert.equal(url.search, `?year=${YEAR}&period=2&version=forecast_1&dept=ENG&threshold=5`);
    const before = await tableRows(page);
    const form = (p) =>
      p.evaluate(() => ({
        year: document.querySelector('#year').value,
        mode: document.querySelector('input[name="mode"]:checked').value,
        period: document.querySelector('#period').value,
        version: document.querySelector('#version').value,
        dept: document.querySelector('#dept').value,
        threshold: document.querySelector('#threshold').value,
      }));
    const chosen = await form(page);
    assert.deepEqual(chosen, { year: String(YEAR), mode: 'period', period: '2', version: 'forecast_1', dept: 'ENG', threshold: '5' });

    const other = await openPage(url.pathname + url.search);
    assert.equal(await settled(other), 'ready');
    assert.deepEqual(await form(other), chosen);
    assert.deepEqual(await tableRows(other), before);
    await other.assertClean();
    await other.done();

    // Back goes to the views before: period 1 of ENG, then of all departments.
    await page.goBack();
    await page.goBack();
    await page.goBack();
    assert.equal(await settled(page), 'ready');
    assert.equal(new URL(page.url()).search, `?year=${YEAR}&period=1&dept=ENG`);
    assert.equal(await page.locator('#dept').inputValue(), 'ENG');
    assert.equal(await page.locator('#period').inputValue(), '1');
    await page.assertClean();
    await page.done();
  });

  test('opens on this year to date', async () => {
    const page = await openPage('/ui/');
    await settled(page);
    const now = new Date();
    const month = String(now.getMonth() + 1);
    const form = await page.evaluate(() => ({
      year: document.querySelector('#year').value,
      mode: document.querySelector('input[name="mode"]:checked').value,
      from: document.querySelector('#from').value,
      to: document.querySelector('#to').value,
      period: document.querySelector('#period').value,
    }));
    assert.deepEqual(form, { year: String(now.getFullYear()), mode: 'range', from: '1', to: month, period: '1' });
    assert.equal(new URL(page.url()).search, '', 'the default view leaves the address alone');
    await page.assertClean();
    await page.done();
  });

  test('a year to date button and a range', async () => {
    const page = await openPage(`/ui/?year=${YEAR}&period=2`);
    assert.equal(await settled(page), 'ready');
    await page.click('#ytd');
    await settled(page);
    assert.equal(new URL(page.url()).search, `?year=${YEAR}&from=1&to=12`);
    await page.selectOption('#to', '3');
    await settled(page);
    const report = await apiReport(`year=${YEAR}&from=1&to=3&version=original`);
    assert.deepEqual(await tableRows(page), report.lines.map((l) => expectedRow(l, report)));
    await page.assertClean();
    await page.done();
  });

  test('charts the lines that vary most when there are too many to draw', async () => {
    // 7 departments x 12 accounts in one period of its own year.
    const year = YEAR + 5;
    for (const code of ['OPS', 'LEGAL']) {
      await server.api('POST', '/api/v1/departments', { code, name: code });
    }
    const depts = await server.api('GET', '/api/v1/departments');
    const gls = await server.api('GET', '/api/v1/gl-accounts');
    const jobs = [];
    for (const d of depts) {
      for (const [i, g] of gls.entries()) {
        jobs.push(
          server.api('POST', '/api/v1/budgets', {
            fiscal_year: year, fiscal_period: 1, version: 'original', department_id: d.id,
            gl_account_id: g.id, amount: 1000, currency: 'DKK',
          }),
          server.api('POST', '/api/v1/actuals/ingest', {
            fiscal_year: year, fiscal_period: 1, dept_code: d.code, gl_code: g.code,
            amount: 1000 + i * d.id, currency: 'DKK', source: 'browser-test',
          }),
        );
      }
    }
    await Promise.all(jobs);
    const lines = depts.length * gls.length;
    const page = await openPage(`/ui/?year=${year}&period=1`);
    assert.equal(await settled(page), 'ready');
    assert.equal((await tableRows(page)).length, lines);
    assert.equal(
      await page.locator('#chart-note').innerText(),
      `The 60 lines of largest variance of ${lines}; the table holds them all.`,
    );
    const box = await page.locator('#chart').boundingBox();
    assert.ok(box.height > 60 * 30 && box.height < 60 * 40, `chart ${box.height} px high`);
    await page.assertClean();
    await page.done();
  });

  test('says what to do when there is nothing to show', async () => {
    const page = await openPage(`/ui/?year=${YEAR + 1}&period=1`);
    assert.equal(await settled(page), 'empty');
    const text = await page.locator('#empty').innerText();
    assert.match(text, /No figures/);
    assert.match(text, /POST \/api\/v1\/budgets/);
    assert.match(text, /scripts\/demo/);
    await page.screenshot({ path: join(shots, 'empty.png'), fullPage: true });
    await page.assertClean();
    await page.done();
  });

  test("shows the API's error text", async () => {
    // The report refuses a range that runs backwards and an unknown version; the page
    // passes the address on as it is, and shows the problem with every error it lists.
    const page = await openPage(`/ui/?year=${YEAR}&from=3&to=1&version=nope`);
    assert.equal(await settled(page), 'error');
    const res = await fetch(`${server.base}/api/v2/reports/variance?year=${YEAR}&from=3&to=1&version=nope`);
    const body = await res.json();
    assert.equal(res.status, 422);
    assert.equal(body.errors.length, 2);
    const each = body.errors.map((e) => `${e.parameter}: ${e.detail}`).join('; ');
    const shown = await page.locator('#error-text').innerText();
    assert.equal(shown, `422: ${body.detail} (${each})`);
    assert.match(shown, /^422: the request has 2 problems \(.*to: must not be before from/);
    await page.screenshot({ path: join(shots, 'error.png'), fullPage: true });
    await page.assertClean([/status of 422/]);
    await page.done();

    // A store failure as the server words it, injected: a real one cannot be made on cue.
    const failing = await openPage();
    const internal = {
      type: 'urn:ledvar:problem:internal',
      title: 'Internal error',
      status: 500,
      detail: "an internal error stopped the request; the service's log names its request id",
      request_id: 'r-42',
    };
    await failing.route('**/api/v2/reports/variance**', (route) =>
      route.fulfill({ status: 500, contentType: 'application/problem+json', body: `${JSON.stringify(internal)}\n` }),
    );
    await failing.goto(`${server.base}/ui/?year=${YEAR}&period=1`);
    assert.equal(await settled(failing), 'error');
    assert.equal(await failing.locator('#error-text').innerText(), `500: ${internal.detail} [request r-42]`);
    await failing.assertClean([/status of 500/]);
    await failing.done();
  });

  test('lists the exchange rates a report is missing, and shows it once they are loaded', async () => {
    // Figures in EUR and GBP of a year without rates: the report refuses, naming each pair.
    const year = YEAR + 2;
    await server.api('POST', '/api/v2/actuals/import', [
      { fiscal_year: year, fiscal_period: 3, dept_code: 'SALES', gl_code: '4000', amount: 100, currency: 'EUR' },
      { fiscal_year: year, fiscal_period: 4, dept_code: 'ENG', gl_code: '5000', amount: 50, currency: 'GBP' },
      { fiscal_year: year, fiscal_period: 4, dept_code: 'ENG', gl_code: '6100', amount: 70, currency: 'DKK' },
    ]);
    const page = await openPage(`/ui/?year=${year}&from=1&to=12`);
    assert.equal(await settled(page), 'error');
    const res = await fetch(`${server.base}/api/v2/reports/variance?year=${year}&from=1&to=12&version=original`);
    assert.equal(res.status, 422);
    const problem = await res.json();
    assert.deepEqual(problem.missing_rates, [
      { currency: 'EUR', year, period: 3 },
      { currency: 'GBP', year, period: 4 },
    ]);
    assert.equal(await page.locator('#error-text').innerText(), `422: ${problem.detail}`);
    assert.ok(await page.locator('#missing-rates').isVisible(), 'the missing rates are shown');
    assert.equal(await page.locator('#missing-rates-lead').innerText(),
      'These 2 exchange rates are missing, so the report cannot convert its figures:');
    assert.deepEqual(await page.locator('#missing-rates-list li').allInnerTexts(),
      [`EUR for P3 Mar ${year}`, `GBP for P4 Apr ${year}`]);
    assert.equal(await page.locator('#lines tbody tr').count(), 0);
    await page.screenshot({ path: join(shots, 'missing-rates.png'), fullPage: true });

    // Once the rates are there, the same view is the report, in the reporting currency.
    await server.api('PUT', `/api/v2/rates/${year}/3/EUR`, { rate: 7.46 });
    await server.api('PUT', `/api/v2/rates/${year}/4/GBP`, { rate: 8.5 });
    await page.click('button[type="submit"]');
    assert.equal(await settled(page), 'ready');
    assert.ok(await page.locator('#missing-rates').isHidden());
    const rows = await tableRows(page);
    assert.deepEqual(rows.map((r) => [r[0], r[5]]), [
      ['4000', money(746)],
      ['5000', money(425)],
      ['6100', money(70)],
    ]);
    await page.assertClean([/status of 422/]);
    await page.done();
  });

  test('asks for an API key when the server wants one, and sends it', async () => {
    const page = await openPage();
    const sent = [];
    // The server's answer when keys are on, for every API call without the right key.
    await page.route('**/api/**', (route) => {
      const auth = route.request().headers().authorization ?? '';
      sent.push(auth);
      if (auth === 'Bearer ledvar_good') return route.continue();
      return route.fulfill({
        status: 401,
        contentType: 'application/json',
        headers: { 'WWW-Authenticate': 'Bearer realm="ledvar"' },
        body: '{"error":"unauthorized"}\n',
      });
    });
    await page.goto(`${server.base}/ui/?year=${YEAR}&period=1`);
    assert.equal(await settled(page), 'key');
    assert.ok(await page.locator('#key-input').evaluate((e) => e === document.activeElement), 'the key field has the focus');
    await page.screenshot({ path: join(shots, 'key-prompt.png'), fullPage: true });

    await page.keyboard.type('ledvar_wrong');
    await page.keyboard.press('Enter');
    assert.equal(await settled(page), 'key');
    assert.match(await page.locator('#key-reason').innerText(), /refused/);

    await page.fill('#key-input', 'ledvar_good');
    await page.keyboard.press('Enter');
    assert.equal(await settled(page), 'ready');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('ledvar.apiKey')), 'ledvar_good');
    assert.equal(await page.evaluate(() => localStorage.length), 0, 'nothing kept beyond the session');
    assert.equal(sent.at(-1), 'Bearer ledvar_good');
    assert.ok((await tableRows(page)).length > 0);

    // A plain link cannot carry the key, so the download asks for the CSV itself.
    const href = await page.locator('#csv').getAttribute('href');
    const csv = await fetch(server.base + href);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#csv')]);
    assert.equal(sent.at(-1), 'Bearer ledvar_good');
    assert.equal(download.suggestedFilename(), 'variance.csv');
    let text = '';
    for await (const chunk of await download.createReadStream()) text += chunk;
    assert.equal(text, Buffer.from(await csv.arrayBuffer()).toString());

    await page.click('#forget-key');
    assert.equal(await settled(page), 'key');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('ledvar.apiKey')), null);
    await page.assertClean([/status of 401/]);
    await page.done();
  });

  test('fits a 360 px wide screen and every control is reachable by keyboard', async () => {
    const page = await openPage(`/ui/?${VIEW}`, { width: 360, height: 740 });
    assert.equal(await settled(page), 'ready');
    const widths = await page.evaluate(() => ({
      page: document.documentElement.scrollWidth,
      view: window.innerWidth,
    }));
    assert.ok(widths.page <= widths.view, `the page scrolls sideways: ${widths.page} > ${widths.view}`);
    const reached = new Set();
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press('Tab');
      reached.add(
        await page.evaluate(() => {
          const e = document.activeElement;
          return e.id || e.closest('th')?.dataset.key || e.name || e.tagName;
        }),
      );
    }
    for (const id of ['year', 'mode', 'from', 'to', 'ytd', 'version', 'dept', 'threshold', 'csv', 'gl_code', 'status']) {
      assert.ok(reached.has(id), `Tab reaches ${id} (reached: ${[...reached].join(', ')})`);
    }
    await page.screenshot({ path: join(shots, 'narrow.png'), fullPage: true });
    await page.assertClean();
    await page.done();
  });
});

// The P&L as a controller uses it, on /api/v2: every figure on the page is the API's.
describe('the P&L view', () => {
  const LABELS = {
    revenue: 'Revenue',
    cogs: 'Cost of goods sold',
    gross_margin: 'Gross margin',
    operating_costs: 'Operating costs',
    operating_result: 'Operating result',
    capex: 'Capex (not in the result)',
  };
  const figures = (f) => [money(f.base), money(f.compare), money(f.variance), pct(f.variance_pct), STATUS[f.status]];
  const pnlRows = (page) =>
    page.$$eval('#pnl-table tbody tr', (rows) =>
      rows.map((r) => [r.dataset.row, ...[...r.cells].map((c) => c.textContent.trim())]),
    );
  const apiPnl = (query) => server.api('GET', `/api/v2/reports/pnl?${query}`);

  before(async () => {
    // A tree: MKTG below ENG.
    await server.api('PATCH', '/api/v2/departments/MKTG', { parent: 'ENG' });
  });
  after(async () => {
    await server.api('PATCH', '/api/v2/departments/MKTG', { parent: null });
  });

  test('opens with the headline cards and the groups, and expands to accounts and departments', async () => {
    const page = await openPage(`/ui/?${VIEW}`);
    assert.equal(await settled(page), 'ready');
    const report = await apiPnl(`year=${YEAR}&from=1&to=3&by=child&version=original`);
    const byKey = new Map(report.sections.map((s) => [s.key, s]));
    const cards = await shownCards(page);
    assert.deepEqual(cards, expectedCards(report));
    // Hand-checked: revenue is SALES 4000, 156,000 budgeted against 168,000.75.
    assert.deepEqual(cards[0], ['revenue', '168,000.75\u00a0DKK', '▲ 12,000.75\u00a0DKK', '(7.69 %)', 'Favourable']);
    assert.deepEqual(
      await pnlRows(page),
      report.sections.map((s) => [`s:${s.key}`, LABELS[s.key], ...figures(s.figures)]),
    );

    // Operating costs open to their accounts, an account to its departments.
    await page.click('#pnl-table button[data-key="s:operating_costs"]');
    const costs = byKey.get('operating_costs');
    let rows = await pnlRows(page);
    const lineRows = rows.filter((r) => r[0].startsWith('l:'));
    assert.deepEqual(
      lineRows,
      costs.lines.map((l) => [`l:operating_costs:${l.gl_code}`, `${l.gl_code} ${l.gl_description}`, ...figures(l.figures)]),
    );
    const line = costs.lines.find((l) => l.gl_code === '6400');
    await page.click('#pnl-table button[data-key="l:operating_costs:6400"]');
    rows = await pnlRows(page);
    assert.deepEqual(
      rows.filter((r) => r[0].startsWith('d:')),
      line.departments.map((d) => [`d:operating_costs:6400:${d.department}`, d.department, ...figures(d.figures)]),
    );
    assert.equal(await page.locator('#pnl-table button[data-key="s:operating_costs"]').getAttribute('aria-expanded'), 'true');
    await page.screenshot({ path: join(shots, 'pnl.png'), fullPage: true });
    await page.assertClean();
    await page.done();
  });

  test('the department tree, base and compare, outturn and tolerance are chosen and kept in the address', async () => {
    const page = await openPage(`/ui/?${VIEW}`);
    assert.equal(await settled(page), 'ready');
    // MKTG is offered below ENG.
    const options = await page.$$eval('#dept option', (os) => os.map((o) => [o.value, o.dataset.depth ?? '']));
    const eng = options.findIndex((o) => o[0] === 'ENG');
    assert.deepEqual(options[eng + 1], ['MKTG', '1']);

    const steps = [
      { act: () => page.selectOption('#dept', 'ENG'), search: 'dept=ENG', query: `year=${YEAR}&from=1&to=3&dept=ENG` },
      { act: () => page.selectOption('#base', 'forecast_1'), search: 'base=forecast_1', query: `year=${YEAR}&from=1&to=3&dept=ENG&base=forecast_1` },
      { act: () => page.selectOption('#outturn', '2'), search: 'outturn=2', query: `year=${YEAR}&outturn=2&dept=ENG&base=forecast_1` },
      {
        act: async () => {
          await page.fill('#tol-pct', '2');
          await page.locator('#tol-pct').dispatchEvent('change');
        },
        search: 'tolerance_pct=2',
        query: `year=${YEAR}&outturn=2&dept=ENG&base=forecast_1&tolerance_pct=2`,
      },
    ];
    for (const [i, step] of steps.entries()) {
      await step.act();
      await page.waitForFunction((s) => location.search.includes(s), step.search);
      assert.equal(await settled(page), 'ready');
      const report = await apiPnl(`${step.query}&by=child`);
      assert.deepEqual(
        (await pnlRows(page)).filter((r) => r[0].startsWith('s:')),
        report.sections.map((s) => [`s:${s.key}`, LABELS[s.key], ...figures(s.figures)]),
        step.search,
      );
      await page.screenshot({ path: join(shots, `pnl-choice-${i + 1}.png`), fullPage: true });
    }
    assert.equal(await page.locator('#pnl-compare-head').innerText(), 'outturn through P2');
    assert.match(await page.locator('#pnl-months').innerText(), /actual P1–P2 .* \+ forecast_1 P3–P12/);
    // The address reopens the same view.
    const url = page.url();
    const again = await openPage(url.slice(server.base.length));
    assert.equal(await settled(again), 'ready');
    assert.equal(await again.locator('#tol-pct').inputValue(), '2');
    assert.equal(await again.locator('#outturn').inputValue(), '2');
    assert.deepEqual(await pnlRows(again), await pnlRows(page));
    await again.assertClean();
    await again.done();
    await page.assertClean();
    await page.done();
  });

  test('at 360 px no number wraps and the table scrolls sideways under a fixed first column', async () => {
    const page = await openPage(`/ui/?${VIEW}`, { width: 360, height: 740 });
    assert.equal(await settled(page), 'ready');
    await page.click('#pnl-table button[data-key="s:operating_costs"]');
    const layout = await page.evaluate(() => {
      const oneLine = (e) => {
        const r = document.createRange();
        r.selectNodeContents(e);
        const tops = new Set([...r.getClientRects()].map((x) => Math.round(x.top)));
        return tops.size <= 1;
      };
      const wrap = document.querySelector('.pnl-wrap');
      const cells = [...document.querySelectorAll('#pnl-table td.num, #pnl-cards .figure, #pnl-cards .card-variance, #pnl-cards .card-pct')];
      const firstBefore = document.querySelector('#pnl-table tbody th').getBoundingClientRect().left;
      wrap.scrollLeft = wrap.scrollWidth;
      const firstAfter = document.querySelector('#pnl-table tbody th').getBoundingClientRect().left;
      return {
        page: document.documentElement.scrollWidth,
        view: window.innerWidth,
        wrapped: cells.filter((c) => !oneLine(c)).map((c) => c.textContent),
        scrolls: wrap.scrollWidth > wrap.clientWidth && wrap.scrollLeft > 0,
        firstBefore,
        firstAfter,
      };
    });
    assert.ok(layout.page <= layout.view, `the page scrolls sideways: ${layout.page} > ${layout.view}`);
    assert.deepEqual(layout.wrapped, [], 'no number wraps');
    assert.ok(layout.scrolls, 'the table scrolls sideways');
    assert.equal(layout.firstAfter, layout.firstBefore, 'the first column stays');
    await page.screenshot({ path: join(shots, 'pnl-narrow.png'), fullPage: true });
    await page.assertClean();
    await page.done();
  });
});

// With the fiscal year starting in April, periods read with their months and "year to date"
// runs to this month's period of the fiscal year that runs now.
// A version's approval and comments on its lines, as a controller meets them: what a
// comment holds is shown as the text typed, never run as markup.
describe('approvals and comments', () => {
  const VERSION_VIEW = `year=${YEAR}&from=1&to=3&version=forecast_1`;
  const shownComments = (page) =>
    page.$$eval('#comment-list li', (ls) =>
      ls.map((l) => [...l.children].map((c) => c.textContent)),
    );

  before(async () => {
    for (const step of ['submit', 'approve']) {
      await server.api('POST', `/api/v2/approvals/${YEAR}/forecast_1/${step}`);
    }
  });
  after(async () => {
    await server.api('POST', `/api/v2/approvals/${YEAR}/forecast_1/reopen`, { reason: 'tested' });
    for (const c of (await server.api('GET', `/api/v2/comments?year=${YEAR}`)).items) {
      await server.api('DELETE', `/api/v2/comments/${c.id}`);
    }
  });

  test('shows where the version stands, and a comment added on a line as plain text', async () => {
    const page = await openPage();
    const dialogs = [];
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      d.dismiss();
    });
    await page.goto(`${server.base}/ui/?${VERSION_VIEW}`);
    assert.equal(await settled(page), 'ready');
    assert.equal(await page.locator('#approval').innerText(), `Budget forecast_1 ${YEAR}: approved`);
    assert.ok(await page.locator('#comments-none').isVisible());

    const evil = '<img src=x onerror=alert(1)>';
    await page.selectOption('#comment-line', { label: '5000 · ENG · Cloud Infrastructure' });
    await page.fill('#comment-text', evil);
    await page.click('#comment-form button[type="submit"]');
    await page.waitForFunction(() => document.querySelectorAll('#comment-list li').length === 1);
    assert.equal(await settled(page), 'ready');
    const [shown] = await shownComments(page);
    assert.equal(shown[0], '5000 · ENG');
    assert.equal(shown[1], evil);
    assert.match(shown[2], /^anonymous, \d{4}-\d\d-\d\d \d\d:\d\d UTC$/);
    assert.equal(await page.locator('#comment-status').innerText(), 'Comment added.');
    assert.equal(await page.locator('#comment-text').inputValue(), '');
    assert.ok(await page.locator('#comments-none').isHidden());

    // Stored on its line as typed, and read back as text after a reload too.
    const stored = await server.api('GET', `/api/v2/comments?year=${YEAR}&gl=5000`);
    assert.deepEqual(
      stored.items.map((c) => [c.department, c.from_period, c.to_period, c.version, c.text]),
      [['ENG', 1, 3, 'forecast_1', evil]],
    );
    await page.reload();
    assert.equal(await settled(page), 'ready');
    assert.equal((await shownComments(page))[0][1], evil);
    assert.equal(await page.locator('img').count(), 0, 'no element made from the text');
    assert.equal(await page.evaluate(() => document.querySelector('#comment-list').innerHTML.includes('<img')), false);
    assert.deepEqual(dialogs, []);
    await page.screenshot({ path: join(shots, 'comments.png'), fullPage: true });
    await page.assertClean();
    await page.done();

    // The version's own view only: the original version's report has none.
    const other = await openPage(`/ui/?${VIEW}`);
    assert.equal(await settled(other), 'ready');
    assert.equal(await other.locator('#approval').innerText(), `Budget original ${YEAR}: draft`);
    assert.deepEqual(await shownComments(other), []);
    await other.assertClean();
    await other.done();
  });

  test('says why a comment was not saved, and keeps its text', async () => {
    const page = await openPage();
    await page.route('**/api/v2/comments', (route) =>
      route.request().method() === 'POST'
        ? route.fulfill({ status: 403, contentType: 'application/json', body: '{"error":"forbidden: read-only key"}\n' })
        : route.continue(),
    );
    await page.goto(`${server.base}/ui/?${VERSION_VIEW}`);
    assert.equal(await settled(page), 'ready');
    const before = await shownComments(page);
    await page.fill('#comment-text', 'A late invoice');
    await page.press('#comment-text', 'Tab');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('#comment-status').textContent.includes('not saved'));
    assert.equal(
      await page.locator('#comment-status').innerText(),
      'The comment was not saved. The server answered: 403: forbidden: read-only key',
    );
    assert.equal(await page.locator('#comment-text').inputValue(), 'A late invoice');
    assert.deepEqual(await shownComments(page), before);
    await page.assertClean([/status of 403/]);
    await page.done();
  });
});

describe('a fiscal year that starts in April', () => {
  let april;
  before(async () => {
    april = await startLedvar(process.env.LEDVAR_BINARY ?? 'build/src/ledvar', { LEDVAR_FISCAL_YEAR_START: '4' });
    await april.api('POST', '/api/v2/actuals', { fiscal_year: YEAR, fiscal_period: 1, dept_code: 'ENG', gl_code: '4000', amount: 100 });
  });
  after(async () => april?.stop());

  const now = new Date();
  const month = now.getMonth() + 1;
  const fiscal = { year: String(month >= 4 ? now.getFullYear() : now.getFullYear() - 1), period: String(((month - 4 + 12) % 12) + 1) };

  test('labels the periods with their months and opens on the fiscal year to date', async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    await page.goto(`${april.base}/ui/?year=${YEAR}&from=1&to=3`);
    await settled(page);
    await page.waitForFunction(() => document.querySelector('#from option')?.textContent.includes(' '));
    const labels = await page.$$eval('#from option', (os) => os.map((o) => o.textContent));
    assert.equal(labels[0], `P1 Apr ${YEAR}`);
    assert.equal(labels[9], `P10 Jan ${YEAR + 1}`);
    assert.equal(labels[11], `P12 Mar ${YEAR + 1}`);
    assert.match(await page.locator('#pnl-months').innerText(), new RegExp(`^Apr ${YEAR} to Jun ${YEAR}`));
    await page.screenshot({ path: join(shots, 'fiscal-april.png'), fullPage: true });

    await page.goto(`${april.base}/ui/`);
    await page.waitForFunction((f) => location.search === `?year=${f.year}&from=1&to=${f.period}`, fiscal);
    assert.equal(await settled(page), 'empty');
    await page.goto(`${april.base}/ui/?year=${fiscal.year}&period=1`);
    await settled(page);
    await page.click('#ytd');
    await page.waitForFunction((f) => location.search.includes(`to=${f.period}`), fiscal);
    await context.close();
  });
});

describe('scripts/demo', () => {
  let demo;
  before(async () => {
    demo = await startLedvar(process.env.LEDVAR_BINARY ?? 'build/src/ledvar');
  });
  after(async () => demo?.stop());

  const script = join(import.meta.dirname ?? 'tests/browser', '../../scripts/demo');
  const run = (...args) =>
    spawnSync(script, ['--url', demo.base, '--year', String(YEAR), ...args], { encoding: 'utf8' });

  test('fills a dashboard with every kind of line, once', async () => {
    const first = run();
    assert.equal(first.status, 0, first.stderr);
    const page = await openPage();
    await page.goto(`${demo.base}/ui/?year=${YEAR}&period=6`);
    assert.equal(await settled(page), 'ready');
    const statuses = new Set((await tableRows(page)).map((r) => r[8]));
    assert.deepEqual([...statuses].sort(), Object.values(STATUS).sort());
    assert.ok((await tableRows(page, '#alerts tbody tr')).length >= 3, 'some alerts');
    assert.ok((await page.locator('#lines .tag').count()) >= 1, 'an unbudgeted line');
    await page.assertClean();
    await page.done();

    // A second run would fail on the budgets it made; it stops before writing anything.
    const second = run();
    assert.equal(second.status, 1);
    assert.match(second.stderr, new RegExp(`${YEAR} already has budgets`));
  });
});

// A spreadsheet read back by openpyxl (Debian's, for the system python3): per sheet its title
// and rows, each cell's value, type (s, n, b), number format and boldness.
function readXlsx(file) {
  const script = `
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
print(json.dumps([{"title": ws.title, "rows": [[{"value": c.value, "type": c.data_type,
    "format": c.number_format, "bold": bool(c.font.b)} for c in row] for row in ws.iter_rows()]}
    for ws in wb.worksheets]))
`;
  const r = spawnSync('/usr/bin/python3', ['-c', script, file], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

// RFC 4180: quoted fields may hold commas, quotes (doubled) and line breaks.
function parseCSV(text) {
  const rows = [];
  let row = [];
  let field = '';
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') {
        field += '"';
        i++;
      } else if (c === '"') quoted = false;
      else field += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') {
      row.push(field);
      field = '';
    } else if (c === '\n' || c === '\r') {
      if (c === '\r' && text[i + 1] === '\n') i++;
      row.push(field);
      rows.push(row);
      row = [];
      field = '';
    } else field += c;
  }
  if (field !== '' || row.length) rows.push([...row, field]);
  return rows;
}
