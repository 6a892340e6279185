// The P&L view: headline cards, then the groups, expandable to their accounts and each
// account to its departments. Figures come from /api/v2/reports/pnl as they are.
import { STATUS_MARKS, formatMoney, formatPct, statusLabel } from './format.js';

const SECTION_LABELS = {
  revenue: 'Revenue',
  cogs: 'Cost of goods sold',
  gross_margin: 'Gross margin',
  operating_costs: 'Operating costs',
  operating_result: 'Operating result',
  capex: 'Capex (not in the result)',
};

// The headline: what a controller presents first.
const CARDS = ['revenue', 'gross_margin', 'operating_costs', 'operating_result'];

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// "2026-04" as "Apr 2026".
export function monthLabel(ym) {
  const [y, m] = ym.split('-');
  return `${MONTHS[Number(m) - 1] ?? m} ${y}`;
}

function el(tag, props = {}, children = []) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'class') e.className = v;
    else e.setAttribute(k, v);
  }
  for (const c of [].concat(children)) e.append(c);
  return e;
}

// The calendar month of period 1, from the months a report states.
export function fiscalStart(report) {
  const month = Number(report.first_month.slice(5));
  return ((month - 1 - (report.from_period - 1) + 24) % 12) + 1;
}

// "P1 Apr 2026": a period with its month.
export function periodLabel(year, period, start) {
  const index = start - 1 + Number(period) - 1;
  return `P${period} ${MONTHS[index % 12]} ${Number(year) + Math.floor(index / 12)}`;
}

export function sectionLabel(key) {
  return SECTION_LABELS[key] ?? key;
}

function statusText(status) {
  return `${STATUS_MARKS[status] ?? ''} ${statusLabel(status)}`.trim();
}

// The query of /api/v2/reports/pnl for a choice: an outturn covers the whole year.
export function pnlQuery(c) {
  const p = new URLSearchParams();
  p.set('year', c.year);
  if (c.outturn !== '') {
    p.set('outturn', c.outturn);
  } else if (c.mode === 'period') {
    p.set('period', c.from);
  } else {
    p.set('from', c.from);
    p.set('to', c.to);
  }
  if (c.dept !== '') p.set('dept', c.dept);
  p.set('by', 'child');
  if (c.base !== '') p.set('base', c.base);
  else p.set('version', c.version);
  if (c.compare !== '' && c.outturn === '') p.set('compare', c.compare);
  if (c.tolPct !== '') p.set('tolerance_pct', c.tolPct);
  if (c.tolAbs !== '') p.set('tolerance_abs', c.tolAbs);
  return p.toString();
}

function figureCells(f, currency) {
  return [
    el('td', { class: 'num' }, formatMoney(f.base, currency)),
    el('td', { class: 'num' }, formatMoney(f.compare, currency)),
    el('td', { class: 'num' }, formatMoney(f.variance, currency)),
    el('td', { class: 'num' }, formatPct(f.variance_pct)),
    el('td', { class: `status ${f.status}` }, statusText(f.status)),
  ];
}

function toggle(label, key, open, level) {
  const b = el('button', { type: 'button', class: 'expand', 'aria-expanded': String(open), 'data-key': key }, label);
  return el('th', { scope: 'row', class: `level-${level}` }, b);
}

// Renders the report into the view; `open` holds the keys of the rows shown expanded and
// `onToggle` is called with a key when a reader opens or closes one.
export function renderPnl(report, open, onToggle) {
  const money = (n) => formatMoney(n, report.currency);
  const byKey = new Map(report.sections.map((s) => [s.key, s]));
  const cards = CARDS.map((key) => {
    const s = byKey.get(key);
    const f = s.figures;
    return el('div', { class: 'card', 'data-key': key }, [
      el('h3', {}, sectionLabel(key)),
      el('p', { class: 'figure' }, money(f.compare)),
      el('p', { class: `variance ${f.status}` }, [
        el('span', { class: 'card-variance' }, `${STATUS_MARKS[f.status] ?? ''} ${money(f.variance)}`),
        ' ',
        el('span', { class: 'card-pct' }, `(${formatPct(f.variance_pct)})`),
        ' ',
        el('span', { class: 'card-status' }, statusLabel(f.status)),
      ]),
      el('p', { class: 'note' }, `against ${money(f.base)}`),
    ]);
  });
  document.getElementById('pnl-cards').replaceChildren(...cards);

  const rows = [];
  for (const s of report.sections) {
    const key = `s:${s.key}`;
    const expandable = s.lines.length > 0;
    const isOpen = expandable && open.has(key);
    const head = expandable
      ? toggle(sectionLabel(s.key), key, isOpen, 0)
      : el('th', { scope: 'row', class: 'level-0' }, sectionLabel(s.key));
    rows.push(el('tr', { class: s.subtotal ? 'subtotal' : 'section', 'data-row': key }, [head, ...figureCells(s.figures, report.currency)]));
    if (!isOpen) continue;
    for (const l of s.lines) {
      const lk = `l:${s.key}:${l.gl_code}`;
      const lineOpen = open.has(lk);
      const label = `${l.gl_code} ${l.gl_description}`;
      rows.push(el('tr', { class: 'line', 'data-row': lk }, [toggle(label, lk, lineOpen, 1), ...figureCells(l.figures, report.currency)]));
      if (!lineOpen) continue;
      for (const d of l.departments) {
        rows.push(
          el('tr', { class: 'part', 'data-row': `d:${s.key}:${l.gl_code}:${d.department}` }, [
            el('th', { scope: 'row', class: 'level-2' }, d.department),
            ...figureCells(d.figures, report.currency),
          ]),
        );
      }
    }
  }
  const body = document.querySelector('#pnl-table tbody');
  body.replaceChildren(...rows);
  for (const b of body.querySelectorAll('button.expand')) {
    b.addEventListener('click', () => onToggle(b.dataset.key));
  }
  const compare = report.compare === 'outturn' ? `outturn through P${report.outturn_through}` : report.compare;
  document.getElementById('pnl-base-head').textContent = report.base;
  document.getElementById('pnl-compare-head').textContent = compare;
  const sources = report.compare_sources
    .map((s) => `${s.basis} P${s.from_period}–P${s.to_period} (${monthLabel(s.first_month)} to ${monthLabel(s.last_month)})`)
    .join(' + ');
  document.getElementById('pnl-months').textContent =
    `${monthLabel(report.first_month)} to ${monthLabel(report.last_month)} · ${report.base} against ${sources} · ${report.department || 'all departments'} · ${report.currency}`;
}
