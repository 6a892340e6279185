// Calls to the API. A key, when the server asks for one, is kept for the browser session
// only and sent as a bearer token.

const KEY_ITEM = 'ledvar.apiKey';

export class ApiError extends Error {
  // `problem` is the reply's problem details object, when it was one.
  constructor(status, message, problem = null) {
    super(message);
    this.status = status;
    this.problem = problem;
  }
}

export function storedKey() {
  return sessionStorage.getItem(KEY_ITEM) ?? '';
}

export function storeKey(key) {
  if (key) sessionStorage.setItem(KEY_ITEM, key);
  else sessionStorage.removeItem(KEY_ITEM);
}

function headers(accept) {
  const h = { Accept: accept };
  const key = storedKey();
  if (key) h.Authorization = `Bearer ${key}`;
  return h;
}

// The error reply's text when there is one ({"error": "..."}, a problem's "detail" with
// every input problem it lists, or the plain-text 404 and 405), else the status line's.
async function failure(res) {
  const text = (await res.text()).trim();
  let message = text;
  let problem = null;
  try {
    const body = JSON.parse(text);
    if (body && typeof body.detail === 'string') problem = body;
    if (body && typeof body.error === 'string') message = body.error;
    else if (body && typeof body.detail === 'string') {
      const where = (e) => e.parameter ?? e.pointer ?? (e.line !== undefined ? `line ${e.line}` : '');
      const each = (body.errors ?? []).map((e) => (where(e) ? `${where(e)}: ${e.detail}` : e.detail));
      message = each.length > 0 ? `${body.detail} (${each.join('; ')})` : body.detail;
      // A fault of ours is found in the log by its request id.
      if (res.status >= 500 && typeof body.request_id === 'string') message += ` [request ${body.request_id}]`;
    }
  } catch {
    // not JSON: the text as it came
  }
  return new ApiError(res.status, message || res.statusText || `HTTP ${res.status}`, problem);
}

async function request(url, accept) {
  let res;
  try {
    res = await fetch(url, { headers: headers(accept) });
  } catch (e) {
    throw new ApiError(0, `the server cannot be reached (${e.message})`);
  }
  if (!res.ok) throw await failure(res);
  return res;
}

export async function getJSON(url) {
  const res = await request(url, 'application/json');
  return res.json();
}

// Sends a JSON body (with the key, when there is one) and reads the JSON reply.
export async function postJSON(url, body) {
  let res;
  try {
    res = await fetch(url, {
      method: 'POST',
      headers: { ...headers('application/json'), 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
  } catch (e) {
    throw new ApiError(0, `the server cannot be reached (${e.message})`);
  }
  if (!res.ok) throw await failure(res);
  return res.json();
}

// A download that carries the key, for servers that ask for one; a plain link cannot.
export async function download(url) {
  const res = await request(url, '*/*');
  const disposition = res.headers.get('Content-Disposition') ?? '';
  const name = /filename="([^"]+)"/.exec(disposition)?.[1] ?? new URL(url, location.href).pathname.split('/').pop();
  const href = URL.createObjectURL(await res.blob());
  const a = document.createElement('a');
  a.href = href;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(href), 10000);
}
