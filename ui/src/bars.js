// The chart of budget against actual per line. Actual bars take their status's colour and
// a pattern of its own (solid, hatched, dotted), so that the status never rests on colour
// alone; the legend beside the chart names both.
import {
  BarController,
  BarElement,
  CategoryScale,
  Chart,
  LinearScale,
  Tooltip,
} from 'chart.js';
import { formatAmount, formatMoney, formatPct, statusLabel } from './format.js';

Chart.register(BarController, BarElement, CategoryScale, LinearScale, Tooltip);

export const STATUS_COLOURS = {
  favourable: '#1a7f37',
  unfavourable: '#cf222e',
  on_budget: '#57606a',
};
const BUDGET_COLOUR = '#a8b3bf';

function pattern(status) {
  const colour = STATUS_COLOURS[status] ?? STATUS_COLOURS.on_budget;
  if (status === 'favourable') return colour;
  const tile = document.createElement('canvas');
  tile.width = tile.height = 8;
  const g = tile.getContext('2d');
  g.fillStyle = colour;
  g.fillRect(0, 0, 8, 8);
  g.fillStyle = 'rgba(255,255,255,0.55)';
  if (status === 'unfavourable') {
    g.beginPath();
    g.moveTo(0, 8);
    g.lineTo(8, 0);
    g.lineTo(8, 3);
    g.lineTo(3, 8);
    g.closePath();
    g.moveTo(0, 0);
    g.lineTo(0, 3);
    g.lineTo(3, 0);
    g.closePath();
    g.fill();
  } else {
    g.fillRect(3, 3, 2, 2);
  }
  return g.createPattern(tile, 'repeat');
}

let chart = null;

// Draws the lines into the canvas, replacing any earlier chart; each line is one row of
// the chart, in the table's order.
export function drawBars(canvas, box, lines, showDepartment) {
  const labels = lines.map((l) =>
    showDepartment && l.department ? `${l.gl_code} ${l.department}` : l.gl_code,
  );
  // Horizontal bars: labels stay readable on a narrow screen, and the chart grows with
  // the number of lines instead of squeezing them.
  box.style.height = `${Math.max(160, lines.length * 34 + 60)}px`;
  const data = {
    labels,
    datasets: [
      {
        label: 'Budget',
        data: lines.map((l) => l.budget),
        backgroundColor: BUDGET_COLOUR,
      },
      {
        label: 'Actual',
        data: lines.map((l) => l.actual),
        backgroundColor: lines.map((l) => pattern(l.status)),
        borderColor: lines.map((l) => STATUS_COLOURS[l.status] ?? STATUS_COLOURS.on_budget),
        borderWidth: 1,
      },
    ],
  };
  const options = {
    indexAxis: 'y',
    animation: false,
    responsive: true,
    maintainAspectRatio: false,
    scales: {
      x: { ticks: { callback: (v) => formatAmount(v).replace(/\.00$/, '') } },
    },
    plugins: {
      tooltip: {
        callbacks: {
          label: (ctx) => `${ctx.dataset.label}: ${formatMoney(ctx.parsed.x, lines[ctx.dataIndex].currency)}`,
          afterBody: (items) => {
            const l = lines[items[0].dataIndex];
            return `${statusLabel(l.status)}, ${formatPct(l.variance_pct)}`;
          },
        },
      },
    },
  };
  if (chart) chart.destroy();
  chart = new Chart(canvas, { type: 'bar', data, options });
}

export function clearBars() {
  if (chart) chart.destroy();
  chart = null;
}
