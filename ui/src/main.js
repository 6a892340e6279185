// The dashboard: reads the choice from the address, asks the API for the P&L, the report
// and its alerts, and shows the P&L first, then a chart, a sortable table and the alerts.
import { ApiError, download, getJSON, postJSON, storedKey, storeKey } from './api.js';
import { clearBars, drawBars } from './bars.js';
import {
  VERSIONS,
  apiQuery,
  fiscalNow,
  choiceFromSearch,
  searchFromChoice,
  yearToDateEnd,
} from './choice.js';
import { STATUS_MARKS, formatMoney, formatPct, periodsLabel, statusLabel } from './format.js';
import { fiscalStart, periodLabel, pnlQuery, renderPnl } from './pnl.js';

const $ = (id) => document.getElementById(id);

const CHART_LINES = 60;

const COLUMNS = [
  { key: 'gl_code', text: true },
  { key: 'gl_description', text: true },
  { key: 'gl_type', text: true },
  { key: 'department', text: true },
  { key: 'budget' },
  { key: 'actual' },
  { key: 'variance_abs' },
  { key: 'variance_pct' },
  { key: 'status', text: true },
];

let choice = choiceFromSearch(location.search);
let report = null;
let loadSerial = 0;
let departmentsLoaded = false;
let pnl = null;
// The calendar month of period 1, as the server's reports state it; 1 until one has come.
let start = 1;
const openedBare = location.search === '';
// The P&L rows a reader has opened; kept while the choice changes.
const opened = new Set();

function el(tag, props = {}, children = []) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'class') e.className = v;
    else e.setAttribute(k, v);
  }
  for (const c of [].concat(children)) e.append(c);
  return e;
}

function options(select, values, labelOf = (v) => v) {
  const keep = select.value;
  select.replaceChildren(...values.map((v) => el('option', { value: v }, labelOf(v))));
  if (values.includes(keep)) select.value = keep;
}

// A value that the address holds but the list lacks is offered all the same, so that the
// form shows what is asked for and the API's reply says what is wrong with it.
function selectValue(select, value) {
  if (![...select.options].some((o) => o.value === value)) {
    select.append(el('option', { value }, value));
  }
  select.value = value;
}

const PERIODS = Array.from({ length: 12 }, (_, i) => String(i + 1));

function fillForm() {
  $('year').value = choice.year;
  for (const r of document.querySelectorAll('input[name="mode"]')) {
    r.checked = r.value === choice.mode;
  }
  const year = /^\d{4}$/.test(choice.year) ? choice.year : '';
  for (const id of ['period', 'from', 'to']) {
    options($(id), PERIODS, (p) => (year ? periodLabel(year, p, start) : `P${p}`));
  }
  selectValue($('period'), choice.from);
  selectValue($('from'), choice.from);
  selectValue($('to'), choice.to);
  options($('version'), VERSIONS);
  selectValue($('version'), choice.version);
  selectValue($('dept'), choice.dept);
  $('threshold').value = choice.threshold;
  const prior = `@${Number(choice.year) - 1}`;
  const bases = [...VERSIONS, 'actual', `actual${prior}`, `original${prior}`];
  options($('base'), ['', ...bases], (v) => (v === '' ? 'the version' : v));
  selectValue($('base'), choice.base);
  options($('compare'), ['', ...bases], (v) => (v === '' ? 'actual' : v));
  selectValue($('compare'), choice.compare);
  options($('outturn'), ['', ...Array.from({ length: 13 }, (_, i) => String(i))], (v) =>
    v === '' ? 'no outturn' : `P${v}, then forecast`,
  );
  selectValue($('outturn'), choice.outturn);
  $('compare').disabled = choice.outturn !== '';
  $('tol-pct').value = choice.tolPct;
  $('tol-abs').value = choice.tolAbs;
  showMode();
}

function showMode() {
  const single = choice.mode === 'period';
  $('period-field').hidden = !single;
  $('from-field').hidden = single;
  $('to-field').hidden = single;
}

function readForm() {
  const mode = document.querySelector('input[name="mode"]:checked')?.value ?? 'range';
  const c = { ...choice, mode };
  c.year = $('year').value.trim();
  if (mode === 'period') {
    // Switching from a range keeps its first period, and back again a range of one.
    const p = choice.mode === 'period' ? $('period').value : $('from').value;
    c.from = c.to = p;
  } else if (choice.mode === 'period') {
    c.from = c.to = $('period').value;
  } else {
    c.from = $('from').value;
    c.to = $('to').value;
  }
  c.version = $('version').value;
  c.dept = $('dept').value;
  c.threshold = $('threshold').value.trim() || '10';
  c.base = $('base').value;
  c.compare = $('compare').value;
  c.outturn = $('outturn').value;
  c.tolPct = $('tol-pct').value.trim();
  c.tolAbs = $('tol-abs').value.trim();
  return c;
}

// A new choice goes into the address (one history entry each), then the view follows it.
function choose(c) {
  choice = c;
  const search = searchFromChoice(c);
  if (search !== location.search) history.pushState(null, '', search);
  fillForm();
  load();
}

function setState(state) {
  $('view').dataset.state = state;
  $('loading').hidden = state !== 'loading';
  $('error').hidden = state !== 'error';
  $('key-prompt').hidden = state !== 'key';
  $('empty').hidden = state !== 'empty';
  $('report').hidden = state !== 'ready';
  $('forget-key').hidden = storedKey() === '';
}

function showError(e) {
  if (e instanceof ApiError && e.status === 401) {
    $('key-reason').textContent = storedKey()
      ? 'The server refused the key given. Enter another with the read or write role.'
      : 'Enter a key with the read or write role. It is kept only until this browser tab is closed.';
    setState('key');
    $('key-input').value = '';
    $('key-input').focus();
    return;
  }
  const status = e instanceof ApiError && e.status ? `${e.status}: ` : '';
  $('error-text').textContent = `${status}${e.message}`;
  showMissingRates(e instanceof ApiError ? e.problem?.missing_rates : null);
  setState('error');
}

// A report with figures in a currency that has no rate for their period names every such
// pair: listed one by one, each period with its month, so that the rates can be loaded.
function showMissingRates(missing) {
  const list = Array.isArray(missing) ? missing : [];
  $('missing-rates').hidden = list.length === 0;
  $('error-advice').hidden = list.length > 0;
  if (list.length === 0) return;
  const one = list.length === 1;
  $('missing-rates-lead').textContent = one
    ? 'This exchange rate is missing, so the report cannot convert its figures:'
    : `These ${list.length} exchange rates are missing, so the report cannot convert its figures:`;
  $('missing-rates-list').replaceChildren(
    ...list.map((m) => el('li', {}, `${m.currency} for ${periodLabel(m.year, m.period, start)}`)),
  );
}

// The departments as a tree: each below its parent, indented, roots in code order.
async function loadDepartments() {
  const list = [];
  for (let url = '/api/v2/departments?limit=1000'; url; ) {
    const page = await getJSON(url);
    list.push(...page.items);
    url = page.next_cursor ? `/api/v2/departments?limit=1000&cursor=${encodeURIComponent(page.next_cursor)}` : '';
  }
  const codes = new Set(list.map((d) => d.code));
  const children = new Map();
  for (const d of list) {
    const parent = d.parent && codes.has(d.parent) ? d.parent : '';
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(d);
  }
  const opts = [];
  const seen = new Set();
  const walk = (parent, depth) => {
    for (const d of children.get(parent) ?? []) {
      if (seen.has(d.code)) continue;
      seen.add(d.code);
      const indent = '\u00a0\u00a0'.repeat(depth) + (depth > 0 ? '└ ' : '');
      opts.push(el('option', { value: d.code, 'data-depth': String(depth) }, `${indent}${d.code} · ${d.name}`));
      walk(d.code, depth + 1);
    }
  };
  walk('', 0);
  const select = $('dept');
  const all = select.options[0];
  select.replaceChildren(all, ...opts);
  selectValue(select, choice.dept);
  departmentsLoaded = true;
}

async function load() {
  const serial = ++loadSerial;
  setState('loading');
  $('subtitle').textContent = subtitle();
  updateDownloadLinks();
  try {
    const [[rep, alerts]] = await Promise.all([
      fetchReport(),
      departmentsLoaded ? null : loadDepartments(),
    ]);
    if (serial !== loadSerial) return;
    // After the report, so that its failure is the one shown when both fail.
    const p = await getJSON(`/api/v2/reports/pnl?${pnlQuery(choice)}`);
    if (serial !== loadSerial) return;
    report = rep;
    pnl = p;
    const s = fiscalStart(p);
    if (s !== start) {
      start = s;
      // A page opened without a choice opens on the fiscal year to date.
      if (openedBare && s !== 1) {
        const f = fiscalNow(s);
        choice = { ...choice, mode: 'range', year: f.year, from: '1', to: f.period };
        history.replaceState(null, '', searchFromChoice(choice));
        fillForm();
        load();
        return;
      }
      fillForm();
    }
    render(alerts);
  } catch (e) {
    if (serial !== loadSerial) return;
    report = null;
    $('approval').hidden = true;
    clearBars();
    showError(e);
  }
}

async function fetchReport() {
  return Promise.all([
    getJSON(`/api/v2/reports/variance?${apiQuery(choice)}`),
    getJSON(`/api/v2/reports/variance/alerts?${apiQuery(choice, { threshold: true })}`),
  ]);
}

function subtitle() {
  const dept = choice.dept === '' ? 'all departments' : choice.dept;
  return `${periodsLabel(choice)} · ${choice.version} · ${dept}`;
}

// The files of the view: the variance lines and the P&L, each as CSV and as a spreadsheet.
const DOWNLOADS = {
  csv: () => `/api/v2/reports/variance.csv?${apiQuery(choice)}`,
  xlsx: () => `/api/v2/reports/variance.xlsx?${apiQuery(choice)}`,
  'pnl-csv': () => `/api/v2/reports/pnl.csv?${pnlQuery(choice)}`,
  'pnl-xlsx': () => `/api/v2/reports/pnl.xlsx?${pnlQuery(choice)}`,
};

function updateDownloadLinks() {
  for (const [id, href] of Object.entries(DOWNLOADS)) {
    const a = $(id);
    a.href = href();
    a.setAttribute('download', '');
  }
}

function render(alerts) {
  renderApproval();
  const lines = report.lines ?? [];
  if (lines.length === 0) {
    $('empty-text').textContent = `Nothing is budgeted or booked for ${subtitle()}.`;
    document.querySelector('#lines tbody').replaceChildren();
    document.querySelector('#alerts tbody').replaceChildren();
    clearBars();
    setState('empty');
    return;
  }
  setState('ready');
  renderPnl(pnl, opened, togglePnl);
  $('lines-caption').textContent = `Variance lines, ${subtitle()}, in ${report.currency}`;
  $('chart-heading').textContent = `Budget against actual, in ${report.currency}`;
  renderLines();
  renderAlerts(alerts ?? []);
  renderComments();
  $('view').dataset.state = 'ready';
}

const APPROVAL_LABEL = { draft: 'draft', submitted: 'submitted for approval', approved: 'approved' };

function renderApproval() {
  const a = $('approval');
  a.hidden = !report.approval;
  a.dataset.state = report.approval ?? '';
  a.textContent = `Budget ${report.version} ${report.fiscal_year}: ${APPROVAL_LABEL[report.approval] ?? report.approval}`;
}

const lineName = (l) => `${l.gl_code} · ${l.department || '—'} · ${l.gl_description}`;

// Every comment is text: it goes into the page as text nodes, never as markup.
function renderComments() {
  const lines = report.lines ?? [];
  const items = [];
  for (const l of lines) {
    for (const c of l.comments ?? []) {
      const when = c.updated_at.slice(0, 16).replace('T', ' ');
      items.push(
        el('li', {}, [
          el('span', { class: 'comment-line' }, `${l.gl_code} · ${l.department || '—'}`),
          el('span', { class: 'comment-text' }, c.text),
          el('span', { class: 'comment-by' }, `${c.author}, ${when} UTC`),
        ]),
      );
    }
  }
  $('comment-list').replaceChildren(...items);
  $('comments-none').hidden = items.length > 0;
  const select = $('comment-line');
  const keep = select.value;
  select.replaceChildren(...lines.map((l, i) => el('option', { value: String(i) }, lineName(l))));
  if (keep !== '' && Number(keep) < lines.length) select.value = keep;
}

async function addComment() {
  const line = (report?.lines ?? [])[Number($('comment-line').value)];
  const text = $('comment-text').value;
  if (!line || text.trim() === '') return;
  const status = $('comment-status');
  status.textContent = 'Saving…';
  try {
    await postJSON('/api/v2/comments', {
      fiscal_year: report.fiscal_year,
      from_period: report.from_period,
      to_period: report.to_period,
      department: line.department,
      gl_code: line.gl_code,
      version: report.version,
      text,
    });
    $('comment-text').value = '';
    status.textContent = 'Comment added.';
    await load();
  } catch (e) {
    const why = e instanceof ApiError && e.status ? `${e.status}: ` : '';
    status.textContent = `The comment was not saved. The server answered: ${why}${e.message}`;
  }
}

function togglePnl(key) {
  if (opened.has(key)) opened.delete(key);
  else opened.add(key);
  renderPnl(pnl, opened, togglePnl);
  document.querySelector(`#pnl-table button[data-key="${CSS.escape(key)}"]`)?.focus();
}

function sortState() {
  const desc = choice.sort.startsWith('-');
  const key = desc ? choice.sort.slice(1) : choice.sort;
  return COLUMNS.some((c) => c.key === key) ? { key, desc } : { key: '', desc: false };
}

// Statuses sort from good news to bad.
const STATUS_RANK = { favourable: 0, on_budget: 1, unfavourable: 2 };

function compare(a, b, col) {
  const x = a[col.key];
  const y = b[col.key];
  if (col.key === 'status') return (STATUS_RANK[x] ?? 3) - (STATUS_RANK[y] ?? 3);
  if (col.text) return String(x ?? '').localeCompare(String(y ?? ''), 'en');
  // A missing percentage sorts after every number, either way round.
  if (x === null || x === undefined) return y === null || y === undefined ? 0 : 1;
  if (y === null || y === undefined) return -1;
  return x - y;
}

function sortedLines() {
  const lines = [...(report.lines ?? [])];
  const { key, desc } = sortState();
  if (!key) return lines;
  const col = COLUMNS.find((c) => c.key === key);
  const nullsLast = (a, b) => {
    const missing = (l) => l[key] === null || l[key] === undefined;
    if (!col.text && (missing(a) || missing(b))) return compare(a, b, col);
    return desc ? -compare(a, b, col) : compare(a, b, col);
  };
  // The API's order breaks ties, so equal keys keep their place.
  return lines.map((l, i) => [l, i]).sort((p, q) => nullsLast(p[0], q[0]) || p[1] - q[1]).map((p) => p[0]);
}

function statusCell(status) {
  return el('td', { class: `status ${status}` }, `${STATUS_MARKS[status] ?? ''} ${statusLabel(status)}`.trim());
}

function renderLines() {
  const { key, desc } = sortState();
  for (const th of document.querySelectorAll('#lines thead th')) {
    if (th.dataset.key === key) th.setAttribute('aria-sort', desc ? 'descending' : 'ascending');
    else th.removeAttribute('aria-sort');
  }
  const lines = sortedLines();
  const rows = lines.map((l) => {
    const desc = el('td', {}, l.gl_description);
    if (l.unbudgeted) desc.append(' ', el('span', { class: 'tag' }, 'unbudgeted'));
    return el('tr', {}, [
      el('td', {}, l.gl_code),
      desc,
      el('td', {}, l.gl_type),
      el('td', {}, l.department || '—'),
      el('td', { class: 'num' }, formatMoney(l.budget, l.currency ?? report.currency)),
      el('td', { class: 'num' }, formatMoney(l.actual, l.currency ?? report.currency)),
      el('td', { class: 'num' }, formatMoney(l.variance_abs, l.currency ?? report.currency)),
      el('td', { class: 'num' }, formatPct(l.variance_pct)),
      statusCell(l.status),
    ]);
  });
  document.querySelector('#lines tbody').replaceChildren(...rows);
  const showDepartment = lines.some((l) => l.department);
  // A canvas cannot grow without end, nor can a reader follow hundreds of bars: past
  // CHART_LINES the chart keeps the lines that vary most, in the table's order.
  let charted = lines;
  if (lines.length > CHART_LINES) {
    const keep = new Set(
      [...lines].sort((a, b) => Math.abs(b.variance_abs) - Math.abs(a.variance_abs)).slice(0, CHART_LINES),
    );
    charted = lines.filter((l) => keep.has(l));
  }
  $('chart-note').hidden = charted === lines;
  $('chart-note').textContent = `The ${CHART_LINES} lines of largest variance of ${lines.length}; the table holds them all.`;
  drawBars($('chart'), $('chart-box'), charted, showDepartment && choice.dept === '');
}

function renderAlerts(alerts) {
  $('alerts-heading').textContent = `Alerts at ± ${choice.threshold} % or more`;
  const none = $('alerts-none');
  none.hidden = alerts.length > 0;
  $('alerts-wrap').hidden = alerts.length === 0;
  none.textContent = `No line's variance reaches ${choice.threshold} % either way.`;
  const rows = alerts.map((a) =>
    el('tr', {}, [
      el('td', {}, a.gl_code),
      el('td', {}, a.description),
      el('td', {}, a.department || '—'),
      el('td', { class: 'num' }, formatMoney(a.budget, report.currency)),
      el('td', { class: 'num' }, formatMoney(a.actual, report.currency)),
      el('td', { class: 'num' }, formatPct(a.variance_pct)),
      statusCell(a.status),
    ]),
  );
  document.querySelector('#alerts tbody').replaceChildren(...rows);
}

function sortBy(key) {
  const { key: current, desc } = sortState();
  const sort = current === key && !desc ? `-${key}` : key;
  choice = { ...choice, sort };
  history.replaceState(null, '', searchFromChoice(choice));
  renderLines();
}

function wire() {
  $('choice').addEventListener('submit', (e) => {
    e.preventDefault();
    choose(readForm());
  });
  $('choice').addEventListener('change', (e) => {
    if (['year', 'threshold', 'tol-pct', 'tol-abs'].includes(e.target.id)) {
      if (!e.target.checkValidity()) return;
    }
    choose(readForm());
  });
  $('ytd').addEventListener('click', () => {
    const year = $('year').value.trim() || choice.year;
    choose({ ...readForm(), mode: 'range', year, from: '1', to: yearToDateEnd(year, new Date(), start) });
  });
  for (const th of document.querySelectorAll('#lines thead th')) {
    th.querySelector('button').addEventListener('click', () => sortBy(th.dataset.key));
  }
  $('comment-form').addEventListener('submit', (e) => {
    e.preventDefault();
    addComment();
  });
  for (const [id, href] of Object.entries(DOWNLOADS)) {
    $(id).addEventListener('click', (e) => {
      // Without a key the link downloads by itself; with one the request must carry it.
      if (!storedKey()) return;
      e.preventDefault();
      download(href()).catch(showError);
    });
  }
  $('key-form').addEventListener('submit', (e) => {
    e.preventDefault();
    storeKey($('key-input').value.trim());
    departmentsLoaded = false;
    load();
  });
  $('forget-key').addEventListener('click', () => {
    storeKey('');
    departmentsLoaded = false;
    load();
  });
  window.addEventListener('popstate', () => {
    choice = choiceFromSearch(location.search);
    fillForm();
    load();
  });
}

wire();
fillForm();
load();
