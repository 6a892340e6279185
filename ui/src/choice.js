// The view a reader has chosen, and its form in the page's address, so that a link opens
// the same view. Values stay the text they were given: the API is the one that judges them,
// and its error reply is what the reader should see.

export const VERSIONS = ['original', 'forecast_1', 'forecast_2', 'forecast_3'];
export const DEFAULT_THRESHOLD = '10';

// Year to date of the current year: what a reader most often wants first.
export function defaultChoice(now = new Date()) {
  return {
    year: String(now.getFullYear()),
    mode: 'range',
    from: '1',
    to: String(now.getMonth() + 1),
    version: 'original',
    dept: '',
    threshold: DEFAULT_THRESHOLD,
    sort: '',
    // The P&L's: empty for the API's defaults.
    base: '',
    compare: '',
    outturn: '',
    tolPct: '',
    tolAbs: '',
  };
}

// The fiscal year that runs now, and this month's period in it, when period 1 is calendar
// month `start`: fiscal year Y's period 1 is that month of calendar year Y.
export function fiscalNow(start = 1, now = new Date()) {
  const month = now.getMonth() + 1;
  const year = month >= start ? now.getFullYear() : now.getFullYear() - 1;
  return { year: String(year), period: String(((month - start + 12) % 12) + 1) };
}

// The last period of "year to date": this month's period in the fiscal year that runs now,
// the whole of any other year.
export function yearToDateEnd(year, now = new Date(), start = 1) {
  const f = fiscalNow(start, now);
  return String(year) === f.year ? f.period : '12';
}

export function choiceFromSearch(search, now = new Date()) {
  const p = new URLSearchParams(search);
  const c = defaultChoice(now);
  const take = (name, key = name) => {
    if (p.has(name)) c[key] = p.get(name);
  };
  take('year');
  if (p.has('period')) {
    c.mode = 'period';
    c.from = c.to = p.get('period');
  } else {
    take('from');
    take('to');
  }
  take('version');
  if (c.version === '') c.version = 'original';
  take('dept');
  take('threshold');
  if (c.threshold === '') c.threshold = DEFAULT_THRESHOLD;
  take('sort');
  take('base');
  take('compare');
  take('outturn');
  take('tolerance_pct', 'tolPct');
  take('tolerance_abs', 'tolAbs');
  return c;
}

// Year and periods are always written, since their defaults move with the calendar; the
// rest only when they differ from the default, which keeps links short.
export function searchFromChoice(c) {
  const p = new URLSearchParams();
  p.set('year', c.year);
  if (c.mode === 'period') {
    p.set('period', c.from);
  } else {
    p.set('from', c.from);
    p.set('to', c.to);
  }
  if (c.version !== 'original') p.set('version', c.version);
  if (c.dept !== '') p.set('dept', c.dept);
  if (c.threshold !== DEFAULT_THRESHOLD) p.set('threshold', c.threshold);
  if (c.sort !== '') p.set('sort', c.sort);
  if (c.base !== '') p.set('base', c.base);
  if (c.compare !== '') p.set('compare', c.compare);
  if (c.outturn !== '') p.set('outturn', c.outturn);
  if (c.tolPct !== '') p.set('tolerance_pct', c.tolPct);
  if (c.tolAbs !== '') p.set('tolerance_abs', c.tolAbs);
  return `?${p}`;
}

// The query of the API's range routes for this choice; one period is the range from it
// to itself.
export function apiQuery(c, { threshold = false } = {}) {
  const p = new URLSearchParams();
  p.set('year', c.year);
  p.set('from', c.from);
  p.set('to', c.mode === 'period' ? c.from : c.to);
  if (c.dept !== '') p.set('dept', c.dept);
  p.set('version', c.version);
  if (threshold) p.set('threshold', c.threshold);
  return p.toString();
}
