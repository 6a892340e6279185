// How figures read on the page: thousands separators and two decimals, in one locale so
// that every reader sees the same text.

const amount = new Intl.NumberFormat('en-US', {
  minimumFractionDigits: 2,
  maximumFractionDigits: 2,
});

export function formatAmount(n) {
  return amount.format(n);
}

// A percentage is absent when its budget is 0.
export function formatPct(n) {
  return n === null || n === undefined ? 'n/a' : `${amount.format(n)} %`;
}

export const STATUS_LABELS = {
  favourable: 'Favourable',
  unfavourable: 'Unfavourable',
  on_budget: 'On budget',
};

// A sign beside the word, so that the status never rests on colour alone.
export const STATUS_MARKS = {
  favourable: '▲',
  unfavourable: '▼',
  on_budget: '●',
};

export function statusLabel(s) {
  return STATUS_LABELS[s] ?? s;
}

export function periodsLabel(c) {
  if (c.mode === 'period' || c.from === c.to) return `${c.year}, period ${c.from}`;
  return `${c.year}, periods ${c.from} to ${c.to}`;
}
