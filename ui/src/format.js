// How figures read on the page: thousands separators and two decimals, in one locale so
// that every reader sees the same text.

const amount = new Intl.NumberFormat('en-US', {
  minimumFractionDigits: 2,
  maximumFractionDigits: 2,
});

export function formatAmount(n) {
  return amount.format(n);
}

// The decimals of a currency's minor unit as the browser knows ISO 4217 (two for DKK, none
// for JPY, three for KWD); two for a code it does not know.
const byCurrency = new Map();
function moneyFormat(currency) {
  if (!byCurrency.has(currency)) {
    let digits = 2;
    try {
      digits = new Intl.NumberFormat('en-US', { style: 'currency', currency }).resolvedOptions().maximumFractionDigits;
    } catch {
      // not a currency code: two decimals
    }
    byCurrency.set(currency, new Intl.NumberFormat('en-US', { minimumFractionDigits: digits, maximumFractionDigits: digits }));
  }
  return byCurrency.get(currency);
}

// An amount with its currency beside it, joined by a no-break space so that the two never
// part: "1,234.50 DKK".
export function formatMoney(n, currency) {
  if (!currency) return amount.format(n);
  return `${moneyFormat(currency).format(n)}\u00a0${currency}`;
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
