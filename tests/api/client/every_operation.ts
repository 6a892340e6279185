// A client of /api/v2 as an integrator writes one: the types are generated from
// docs/openapi.yaml by openapi-typescript (into schema.d.ts beside this file when the check
// runs) and the calls go through openapi-fetch. The check type-checks this program with
// every strict option, so a document whose types cannot carry these calls fails, and
// check_client.mjs makes sure that it calls every /api/v2 operation the document lists.
import createClient from "openapi-fetch";
import type { components, paths } from "./schema.js";

type Schemas = components["schemas"];

const api = createClient<paths>({ baseUrl: "http://localhost:8080" });

// What a caller reads from a failure: a problem's every field, typed; the key check's
// {"error": ...}; or the plain text that the router answers a method or a redirect with.
function explain(problem: Schemas["Problem"] | { error: string } | string | undefined): string {
  if (problem === undefined) return "";
  if (typeof problem === "string") return problem;
  if ("error" in problem) return problem.error;
  const listed = (problem.errors ?? []).map((e) => `${e.pointer ?? `line ${e.line}`}: ${e.detail}`);
  return [`${problem.status} ${problem.title}: ${problem.detail ?? ""}`, ...listed].join("\n");
}

async function referenceData(): Promise<void> {
  const page = await api.GET("/api/v2/departments", { params: { query: { limit: 50 } } });
  for (const d of page.data?.items ?? []) console.log(d.code, d.name, d.active);
  let cursor = page.data?.next_cursor ?? undefined;
  while (cursor !== undefined) {
    const next = await api.GET("/api/v2/departments", { params: { query: { cursor } } });
    cursor = next.data?.next_cursor ?? undefined;
  }
  const created = await api.POST("/api/v2/departments", {
    body: { code: "OPS", name: "Operations", cost_center: "CC-600" },
  });
  if (created.error !== undefined) console.log(explain(created.error));
  const one = await api.GET("/api/v2/departments/{code}", { params: { path: { code: "OPS" } } });
  const tag = one.response.headers.get("ETag") ?? "*";
  await api.PATCH("/api/v2/departments/{code}", {
    params: { path: { code: "OPS" }, header: { "If-Match": tag } },
    body: { name: "Operations & Facilities" },
  });
  await api.PUT("/api/v2/departments/{code}", {
    params: { path: { code: "OPS" } },
    body: { name: "Operations", cost_center: "CC-601", active: true },
  });
  await api.DELETE("/api/v2/departments/{code}", { params: { path: { code: "OPS" } } });

  const accounts = await api.GET("/api/v2/gl-accounts", { params: { query: { type: "opex" } } });
  for (const a of accounts.data?.items ?? []) console.log(a.code, a.type, a.favour_high);
  await api.POST("/api/v2/gl-accounts", {
    body: { code: "6700", description: "Cloud Tooling", type: "opex", favour_high: false },
  });
  await api.GET("/api/v2/gl-accounts/{code}", { params: { path: { code: "6700" } } });
  await api.PATCH("/api/v2/gl-accounts/{code}", {
    params: { path: { code: "6700" } },
    body: { description: "Cloud tooling" },
  });
  await api.PUT("/api/v2/gl-accounts/{code}", {
    params: { path: { code: "6700" } },
    body: { description: "Cloud Tooling", type: "opex" },
  });
  await api.DELETE("/api/v2/gl-accounts/{code}", { params: { path: { code: "6700" } } });
}

async function figures(): Promise<void> {
  const budget = await api.POST("/api/v2/budgets", {
    body: {
      fiscal_year: 2026,
      fiscal_period: 3,
      version: "original",
      department_id: 1,
      gl_account_id: 1,
      amount: 12000,
      currency: "DKK",
    },
  });
  const id = budget.data?.id ?? 0;
  await api.GET("/api/v2/budgets", {
    params: { query: { year: 2026, from: 1, to: 3, version: "original", dept: "ENG" } },
  });
  const stored = await api.GET("/api/v2/budgets/{id}", { params: { path: { id } } });
  await api.PATCH("/api/v2/budgets/{id}", {
    params: { path: { id }, header: { "If-Match": stored.response.headers.get("ETag") ?? "*" } },
    body: { amount: 12500, notes: null },
  });
  await api.PUT("/api/v2/budgets/{id}", {
    params: { path: { id } },
    body: {
      fiscal_year: 2026,
      fiscal_period: 3,
      version: "forecast_1",
      department_id: 1,
      gl_account_id: 1,
      amount: 13000,
      currency: "DKK",
    },
  });
  await api.DELETE("/api/v2/budgets/{id}", { params: { path: { id } } });
  const lines: Schemas["V2BudgetLine"][] = [
    {
      fiscal_year: 2026,
      fiscal_period: 4,
      version: "original",
      dept_code: "ENG",
      gl_code: "6300",
      amount: 900,
      currency: "DKK",
    },
  ];
  const imported = await api.POST("/api/v2/budgets/import", { body: lines });
  if (imported.error !== undefined) console.log(explain(imported.error));

  const actual = await api.POST("/api/v2/actuals", {
    body: { fiscal_year: 2026, fiscal_period: 3, dept_code: "ENG", gl_code: "6300", amount: 950 },
  });
  const actualId = actual.data?.id ?? 0;
  await api.GET("/api/v2/actuals", { params: { query: { year: 2026, period: 3, gl: "6300" } } });
  await api.GET("/api/v2/actuals/{id}", { params: { path: { id: actualId } } });
  await api.POST("/api/v2/actuals/import", {
    body: [{ fiscal_year: 2026, fiscal_period: 4, dept_code: "ENG", gl_code: "6300", amount: 10 }],
  });
  await api.DELETE("/api/v2/actuals/{id}", { params: { path: { id: actualId } } });
}

async function reports(): Promise<void> {
  const report = await api.GET("/api/v2/reports/variance", {
    params: { query: { year: 2026, from: 1, to: 3, dept: "ENG" } },
  });
  for (const line of report.data?.lines ?? []) {
    console.log(line.department, line.gl_code, line.budget, line.actual, line.status, line.original_currencies.join("+"));
  }
  // A figure without a rate for its period: every missing pair, to load and ask again.
  for (const m of report.error !== undefined && typeof report.error !== "string" && "missing_rates" in report.error
    ? report.error.missing_rates ?? []
    : []) {
    console.log(`no rate for ${m.currency} in ${m.year}-${m.period}`);
  }
  const alerts = await api.GET("/api/v2/reports/variance/alerts", {
    params: { query: { year: 2026, period: 3, threshold: 10 } },
  });
  console.log((alerts.data ?? []).length);
  const pnl = await api.GET("/api/v2/reports/pnl", {
    params: { query: { year: 2026, dept: "ENG", by: "child", base: "original", compare: "actual@2025", tolerance_pct: 0.5 } },
  });
  for (const section of pnl.data?.sections ?? []) {
    console.log(section.key, section.figures.base, section.figures.compare, section.figures.status);
  }
  const outturn = await api.GET("/api/v2/reports/pnl", { params: { query: { year: 2026, outturn: 6 } } });
  console.log(outturn.data?.compare_sources.map((s) => `${s.basis} ${s.first_month}..${s.last_month}`));
}

// The collections as CSV files, for a spreadsheet or to import again, and the reports as
// CSV files; read as text.
async function downloads(): Promise<void> {
  const options = { parseAs: "text" as const };
  const files = [
    await api.GET("/api/v2/departments.csv", options),
    await api.GET("/api/v2/gl-accounts.csv", { params: { query: { type: "revenue" } }, ...options }),
    await api.GET("/api/v2/budgets.csv", { params: { query: { year: 2026, dept: "ENG" } }, ...options }),
    await api.GET("/api/v2/actuals.csv", { params: { query: { year: 2026, from: 1, to: 3 } }, ...options }),
    await api.GET("/api/v2/reports/pnl.csv", { params: { query: { year: 2026 } }, ...options }),
    await api.GET("/api/v2/reports/variance.csv", { params: { query: { year: 2026, period: 3 } }, ...options }),
    await api.GET("/api/v2/reports/variance/alerts.csv", { params: { query: { year: 2026, threshold: 5 } }, ...options }),
    await api.GET("/api/v2/audit.csv", { params: { query: { entity: "budget" } }, ...options }),
  ];
  for (const f of files) console.log(f.data?.split("\n").length ?? 0);
  // The same tables as spreadsheets, read as bytes.
  const bytes = { parseAs: "arrayBuffer" as const };
  const sheets = [
    await api.GET("/api/v2/reports/pnl.xlsx", { params: { query: { year: 2026, dept: "SALES" } }, ...bytes }),
    await api.GET("/api/v2/reports/variance.xlsx", { params: { query: { year: 2026, from: 1, to: 3 } }, ...bytes }),
    await api.GET("/api/v2/reports/variance/alerts.xlsx", { params: { query: { year: 2026 } }, ...bytes }),
    await api.GET("/api/v2/departments.xlsx", bytes),
    await api.GET("/api/v2/gl-accounts.xlsx", { params: { query: { type: "revenue" } }, ...bytes }),
    await api.GET("/api/v2/budgets.xlsx", { params: { query: { year: 2026, version: "original" } }, ...bytes }),
    await api.GET("/api/v2/actuals.xlsx", { params: { query: { year: 2026 } }, ...bytes }),
    await api.GET("/api/v2/audit.xlsx", { params: { query: { action: "create" } }, ...bytes }),
  ];
  for (const s of sheets) console.log(s.data?.byteLength ?? 0);
}

// Books that can be audited: the trail, a budget's history, periods that close, and a wrong
// import taken back.
async function books(): Promise<void> {
  const trail = await api.GET("/api/v2/audit", {
    params: { query: { entity: "budget", action: "update", from: "2026-04", limit: 20 } },
  });
  for (const e of trail.data?.items ?? []) console.log(e.seq, e.actor, e.action, e.entity_key);
  const history = await api.GET("/api/v2/budgets/{id}/history", { params: { path: { id: 1 } } });
  console.log((history.data?.items ?? []).length);
  const year = await api.GET("/api/v2/periods", { params: { query: { year: 2026 } } });
  for (const p of year.data?.items ?? []) console.log(p.fiscal_period, p.state);
  const path = { year: 2026, period: 3 };
  const closed = await api.POST("/api/v2/periods/{year}/{period}/close", {
    params: { path },
    body: { reason: "Q1 reported" },
  });
  if (closed.error !== undefined) console.log(explain(closed.error));
  await api.POST("/api/v2/periods/{year}/{period}/reopen", {
    params: { path },
    body: { reason: "a late invoice" },
  });
  // A variance explained on its line, reworded on condition, listed and taken back.
  const made = await api.POST("/api/v2/comments", {
    body: {
      fiscal_year: 2026,
      fiscal_period: 3,
      department: "SALES",
      gl_code: "4000",
      text: "A late invoice",
    },
  });
  if (made.data !== undefined) {
    const path = { id: made.data.id };
    const one = await api.GET("/api/v2/comments/{id}", { params: { path } });
    await api.PATCH("/api/v2/comments/{id}", {
      params: { path, header: { "If-Match": one.response.headers.get("ETag") ?? "*" } },
      body: { text: "A late invoice, credited in April" },
    });
    await api.DELETE("/api/v2/comments/{id}", { params: { path } });
  }
  const explained = await api.GET("/api/v2/comments", {
    params: { query: { year: 2026, dept: "SALES" } },
  });
  for (const c of explained.data?.items ?? []) console.log(c.author, c.text);
  const open = await api.GET("/api/v2/reports/variance/alerts", {
    params: { query: { year: 2026, period: 3, uncommented: "true" } },
  });
  console.log((open.data ?? []).length);
  // A budget version submitted, sent back with a reason, approved and reopened.
  const approvals = await api.GET("/api/v2/approvals", { params: { query: { year: 2026 } } });
  for (const a of approvals.data?.items ?? []) console.log(a.version, a.state);
  const version = { year: 2026, version: "original" as const };
  await api.POST("/api/v2/approvals/{year}/{version}/submit", { params: { path: version } });
  await api.POST("/api/v2/approvals/{year}/{version}/return", {
    params: { path: version },
    body: { reason: "travel is too high" },
  });
  const approved = await api.POST("/api/v2/approvals/{year}/{version}/approve", {
    params: { path: version },
  });
  if (approved.data !== undefined) console.log(approved.data.state, approved.data.changed_by);
  await api.POST("/api/v2/approvals/{year}/{version}/reopen", {
    params: { path: version },
    body: { reason: "a reorganisation" },
  });
  const gone = await api.DELETE("/api/v2/actuals", {
    params: { query: { year: 2026, period: 4, dept: "ENG" } },
  });
  console.log(gone.data?.deleted ?? 0);
  await api.DELETE("/api/v2/budgets", {
    params: { query: { year: 2026, period: 4, version: "original" } },
  });
}

// Exchange rates into the reporting currency: one by its key, one by its members, a month's
// by import, then listed and downloaded.
async function rates(): Promise<void> {
  const put = await api.PUT("/api/v2/rates/{year}/{period}/{currency}", {
    params: { path: { year: 2026, period: 3, currency: "EUR" } },
    body: { rate: 7.4604 },
  });
  if (put.error !== undefined) console.log(explain(put.error));
  await api.POST("/api/v2/rates", { body: { fiscal_year: 2026, fiscal_period: 3, currency: "USD", rate: 6.8912 } });
  const imported = await api.POST("/api/v2/rates/import", {
    body: [{ fiscal_year: 2026, fiscal_period: 4, currency: "EUR", rate: 7.4581 }],
  });
  console.log(imported.data?.created ?? 0);
  const listed = await api.GET("/api/v2/rates", { params: { query: { year: 2026, currency: "EUR" } } });
  for (const r of listed.data?.items ?? []) console.log(r.fiscal_period, r.currency, r.rate, r.changed_by);
  const file = await api.GET("/api/v2/rates.csv", { params: { query: { year: 2026 } }, parseAs: "text" });
  console.log(file.data?.length ?? 0);
  const sheet = await api.GET("/api/v2/rates.xlsx", { params: { query: { currency: "EUR" } }, parseAs: "blob" });
  console.log(sheet.data?.size ?? 0);
}

void Promise.all([referenceData(), figures(), reports(), downloads(), books(), rates()]);
