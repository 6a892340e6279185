"""Faults under a recorded workload, and the checker of what the clients were told.

Run by tests/cluster/run inside the client's namespace, with the cluster's description
(cluster.json) as its argument. Clients write through both ledvar instances (departments
created, actuals ingested and ingested again, imports of several figures) and read exports;
every request and its reply go to history.jsonl. One fault at a time is injected at a
random moment and healed; then, with the clients stopped, a fresh ledvar instance reads
everything back and the checker compares it with the history. Exit status 1 on any
violation.
"""

import http.client
import json
import os
import random
import signal
import statistics
import subprocess
import sys
import threading
import time

cfg = json.load(open(sys.argv[1]))
A = cfg["addr"]
STATE = cfg["state"]
TAG = cfg["tag"]
TTL = cfg["ttl"]
WEAK = cfg["weak"]
NODES = ["n1", "n2", "n3"]
APPS = ["app1", "app2"]
FRESH_PORT = 8090
# How long the cluster may take to elect a leader and to serve again after a fault before the
# run fails. Generous: a loaded machine of two cores is slow at both; how long it really took
# is the unavailability figure, which is reported, not held to a bound.
HEAL_WAIT = 300
rng = random.Random(int(os.environ.get("LEDVAR_CLUSTER_SEED", time.time())))

history = open(os.path.join(STATE, "history.jsonl"), "w")
history_lock = threading.Lock()
T0 = time.monotonic()


def now():
    return time.monotonic() - T0


def log(msg):
    print(f"[{now():7.1f}s] {msg}", flush=True)


def request(host, port, method, path, body=None, ctype="application/json", timeout=15):
    """One request, recorded. Returns (status or None, reply text)."""
    start = now()
    status, text = None, ""
    try:
        c = http.client.HTTPConnection(host, port, timeout=timeout)
        headers = {"Content-Type": ctype} if body is not None else {}
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        status, text = r.status, r.read().decode("utf-8", "replace")
        c.close()
    except Exception as e:  # a lost connection or a time-out: the outcome is unknown
        text = f"{type(e).__name__}: {e}"
    with history_lock:
        history.write(json.dumps({"start": round(start, 4), "end": round(now(), 4), "host": host,
                                  "method": method, "path": path, "body": body,
                                  "status": status, "reply": text[:500]}) + "\n")
    return status, text


def pidfile(name):
    try:
        return int(open(os.path.join(STATE, "pids", name)).read())
    except (OSError, ValueError):
        return None


def alive(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return not any(l.startswith("State:") and "Z" in l for l in f)
    except OSError:
        return False


def start(name, ns, *cmd):
    subprocess.run([os.path.join(STATE, "start"), name, ns, *cmd], check=True)


def ledvar_cmd(port):
    return ["env", f"DATABASE_URL={cfg['database_url']}", f"PORT={port}", cfg["ledvar"]]


def ns_pids(ns):
    out = subprocess.run(["ip", "netns", "pids", f"{TAG}-{ns}"], capture_output=True, text=True)
    return [int(p) for p in out.stdout.split()]


def nft(ns, rules):
    subprocess.run(["ip", "netns", "exec", f"{TAG}-{ns}", "nft", "-f", "-"], input=rules,
                   text=True, check=True)


def leader(wait=HEAL_WAIT):
    """The node whose Patroni answers /primary with 200, waited for up to `wait` s."""
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        for n in NODES:
            try:
                c = http.client.HTTPConnection(A[n], 8008, timeout=1)
                c.request("GET", "/primary")
                if c.getresponse().status == 200:
                    return n
            except OSError:
                pass
        time.sleep(0.3)
    return None


def wait_healthy(host, port, wait=HEAL_WAIT, pid=None):
    """Whether the instance answers its health check with 200 within `wait` s; False at once
    when its process `pid` has ended."""
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline and (pid is None or alive(pid)):
        try:
            c = http.client.HTTPConnection(host, port, timeout=3)
            c.request("GET", "/api/v1/health")
            if c.getresponse().status == 200:
                return True
        except OSError:
            pass
        time.sleep(0.3)
    return False


# ---- the workload ------------------------------------------------------------------------

DEPTS = ["ENG", "SALES", "MKTG", "FINANCE", "PRODUCT"]
GLS = [g["code"] for g in json.loads(request(A["app1"], 8080, "GET", "/api/v1/gl-accounts")[1])]
SLOTS = 12 * len(DEPTS) * len(GLS)


class Key:
    """One actual's year, period, department and GL code, and every write made to it."""

    def __init__(self, year, period, dept, gl):
        self.year, self.period, self.dept, self.gl = year, period, dept, gl
        self.writes = []  # [amount, outcome]: "ok", or "unknown" (no 2xx: it may have run)
        self.batch = None  # the import that wrote it first, when one did


class Batch:
    def __init__(self, keys, amounts):
        self.keys, self.amounts, self.outcome = keys, amounts, None


keys = []  # every key written, by every client
batches = []
depts = []  # [code, name, outcome]
stale_reads = []
model_lock = threading.Lock()


class Client(threading.Thread):
    def __init__(self, k, app, stop):
        super().__init__(daemon=True)
        self.k, self.app, self.stop = k, app, stop
        self.n = 0
        self.acked = []

    def next_key(self):
        i = self.n
        self.n += 1
        year = 3000 + self.k * 50 + i // SLOTS
        i %= SLOTS
        key = Key(year, i % 12 + 1, DEPTS[(i // 12) % len(DEPTS)], GLS[i // 60])
        with model_lock:
            keys.append(key)
        return key

    def amount(self):
        self.n += 1
        return self.k * 1_000_000 + self.n

    def body(self, key, amount):
        return {"fiscal_year": key.year, "fiscal_period": key.period, "dept_code": key.dept,
                "gl_code": key.gl, "amount": amount, "currency": "DKK", "source": f"c{self.k}"}

    def call(self, method, path, body=None):
        return request(A[self.app], 8080, method, path, None if body is None else json.dumps(body))

    def ingest(self, key):
        amount = self.amount()
        w = [amount, "unknown"]
        key.writes.append(w)
        st, _ = self.call("POST", "/api/v1/actuals/ingest", self.body(key, amount))
        if st is not None and 200 <= st < 300:
            w[1] = "ok"
            if key not in self.acked:
                self.acked.append(key)
            self.read_back(key, amount)
        elif st is not None and 400 <= st < 500:
            raise SystemExit(f"ingest refused: {st}")

    def read_back(self, key, amount):
        # Through the same instance, right after the acknowledgement: never an older value.
        st, text = self.call("GET", f"/api/v1/export/actuals?year={key.year}&period={key.period}"
                                    f"&dept={key.dept}")
        if st != 200:
            return
        got = [a["amount"] for a in json.loads(text) if a["gl_code"] == key.gl]
        if got != [amount]:
            stale_reads.append((self.app, key.year, key.period, key.dept, key.gl, amount, got))

    def run(self):
        while not self.stop.is_set():
            r = rng.random()
            if r < 0.35 or not self.acked:
                self.ingest(self.next_key())
            elif r < 0.6:
                self.ingest(rng.choice(self.acked))
            elif r < 0.75:
                ks = [self.next_key() for _ in range(4)]
                amounts = [self.amount() for _ in ks]
                b = Batch(ks, amounts)
                for key, a in zip(ks, amounts):
                    key.batch = b
                with model_lock:
                    batches.append(b)
                st, _ = self.call("POST", "/api/v1/import/actuals",
                                  [self.body(key, a) for key, a in zip(ks, amounts)])
                b.outcome = "ok" if st is not None and 200 <= st < 300 else "unknown"
                for key, a in zip(ks, amounts):
                    key.writes.append([a, b.outcome])
                    if b.outcome == "ok":
                        self.acked.append(key)
            elif r < 0.85:
                code = f"K{self.k}D{self.amount()}"
                d = [code, f"Dept {code}", "unknown"]
                with model_lock:
                    depts.append(d)
                st, _ = self.call("POST", "/api/v1/departments",
                                  {"code": code, "name": d[1], "cost_center": "CC-1"})
                if st is not None and 200 <= st < 300:
                    d[2] = "ok"
            else:
                self.call("GET", f"/api/v1/export/actuals?year={3000 + self.k * 50}&period=1")


# ---- the checker -------------------------------------------------------------------------


def read_everything():
    """Every actual and department, read through a fresh instance."""
    start("ledvar-fresh", "cli", *ledvar_cmd(FRESH_PORT))
    try:
        if not wait_healthy(A["cli"], FRESH_PORT, pid=pidfile("ledvar-fresh")):
            raise RuntimeError("the fresh instance never answered its health check")
        stored = {}
        for year in sorted({k.year for k in keys}):
            st, text = request(A["cli"], FRESH_PORT, "GET", f"/api/v1/export/actuals?year={year}",
                               timeout=HEAL_WAIT)
            if st != 200:
                raise RuntimeError(f"export of {year}: {st} {text[:200]}")
            for a in json.loads(text):
                stored[(a["fiscal_year"], a["fiscal_period"], a["dept_code"], a["gl_code"])] = \
                    a["amount"]
        st, text = request(A["cli"], FRESH_PORT, "GET", "/api/v1/departments", timeout=HEAL_WAIT)
        if st != 200:
            raise RuntimeError(f"departments: {st}")
        names = {d["code"]: d["name"] for d in json.loads(text)}
        return stored, names
    finally:
        pid = pidfile("ledvar-fresh")
        # Gone before the next episode starts another on the same port: a graceful stop may
        # take its time on a loaded machine, so it is ended after a while.
        os.kill(pid, signal.SIGTERM)
        for i in range(600):
            if not alive(pid):
                break
            if i == 300:
                os.kill(pid, signal.SIGKILL)
            time.sleep(0.1)


def check():
    """The violations, and how many acknowledged writes were checked."""
    stored, names = read_everything()
    bad, checked = [], 0
    for key in keys:
        got = stored.get((key.year, key.period, key.dept, key.gl))
        last_ok = max((i for i, w in enumerate(key.writes) if w[1] == "ok"), default=None)
        if last_ok is None:
            allowed = {None} | {float(w[0]) for w in key.writes}
        else:
            checked += 1
            allowed = {float(w[0]) for w in key.writes[last_ok:]}
        if (None if got is None else float(got)) not in allowed:
            # An acknowledged value gone, absent or replaced by an older one, is a lost write.
            what = "lost" if last_ok is not None else "wrong"
            bad.append(f"{what}: {key.year}/{key.period} {key.dept} {key.gl} holds {got}, "
                       f"acknowledged {key.writes[last_ok][0] if last_ok is not None else '-'}")
    for b in batches:
        if b.outcome == "ok":
            continue
        present = [stored.get((k.year, k.period, k.dept, k.gl)) for k in b.keys]
        # Only its own import wrote these keys while it was unacknowledged.
        if any(p is None for p in present) and any(p is not None for p in present):
            bad.append(f"half an import: {present}")
    for code, name, outcome in depts:
        if outcome == "ok":
            checked += 1
            if names.get(code) != name:
                bad.append(f"lost: department {code}")
    for s in stale_reads:
        bad.append(f"stale read through {s[0]}: {s[1:]}")
    return bad, checked


def unavailability(since):
    """The longest time in the history after `since` from a failed write to the next write
    that succeeded through the same instance, or that one write took. A write already on its
    way when the fault came counts from the fault: one that hangs on a dead connection holds
    its client up, which starts no other."""
    worst = 0.0
    lines = [json.loads(l) for l in open(os.path.join(STATE, "history.jsonl"))]
    for app in APPS:
        fail_start = None
        for h in sorted((h for h in lines if h["host"] == A[app] and h["method"] == "POST"
                         and h["end"] >= since), key=lambda h: h["start"]):
            ok = h["status"] is not None and 200 <= h["status"] < 300
            begun = max(h["start"], since)
            # A request held up by the fault is unavailability too, however it ended.
            worst = max(worst, h["end"] - begun)
            if not ok and fail_start is None:
                fail_start = begun
            elif ok and fail_start is not None:
                worst = max(worst, h["end"] - fail_start)
                fail_start = None
        if fail_start is not None:
            worst = float("inf")
    return worst


# ---- the faults --------------------------------------------------------------------------


def patroni_pids(n):
    """Patroni and its PostgreSQL on a node: everything in its namespace but etcd."""
    etcd = pidfile(f"etcd-{n}")
    return [p for p in ns_pids(n) if p != etcd]


def postmaster(n):
    """The node's postmaster, waited for while Patroni (re)starts it."""
    deadline = time.monotonic() + HEAL_WAIT
    while True:
        try:
            return int(open(os.path.join(STATE, n, "pg", "postmaster.pid")).readline())
        except (OSError, ValueError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def kill_postgres():
    n = leader()
    log(f"SIGKILL of {n}'s postgres")
    os.kill(postmaster(n), signal.SIGKILL)
    time.sleep(3)


def stop_leader():
    n = leader()
    pids = patroni_pids(n)
    log(f"SIGSTOP of {n} (patroni and postgres) for {TTL + 5} s")
    for p in pids:
        os.kill(p, signal.SIGSTOP)
    time.sleep(TTL + 5)
    for p in pids:
        os.kill(p, signal.SIGCONT)
    log(f"SIGCONT of {n}")


def partition_leader():
    n = leader()
    peers = ", ".join(A[m] for m in NODES if m != n)
    log(f"partition: {n} cut off from {peers} for {TTL + 5} s (HAProxy still reaches it)")
    nft(n, f"table inet lvc {{\n chain i {{ type filter hook input priority 0; ip saddr"
           f" {{ {peers} }} drop; }}\n chain o {{ type filter hook output priority 0; ip daddr"
           f" {{ {peers} }} drop; }}\n}}\n")
    time.sleep(TTL + 5)
    nft(n, "delete table inet lvc")
    log("partition healed")


def partition_app():
    app = rng.choice(APPS)
    log(f"partition: {app} cut off from HAProxy for 8 s")
    h = A["hap"]
    nft(app, f"table inet lvc {{\n chain i {{ type filter hook input priority 0; ip saddr {h} drop; }}"
             f"\n chain o {{ type filter hook output priority 0; ip daddr {h} drop; }}\n}}\n")
    time.sleep(8)
    nft(app, "delete table inet lvc")
    log("partition healed")


def kill_etcd():
    n = rng.choice(NODES)
    log(f"SIGKILL of etcd on {n} for 5 s")
    os.kill(pidfile(f"etcd-{n}"), signal.SIGKILL)
    time.sleep(5)
    start(f"etcd-{n}", n, "etcd", "--config-file", os.path.join(STATE, n, "etcd.conf.yml"))


def kill_ledvar():
    app = rng.choice(APPS)
    log(f"SIGKILL of ledvar on {app}, restarted after 2 s")
    os.kill(pidfile(f"ledvar-{app}"), signal.SIGKILL)
    time.sleep(2)
    start(f"ledvar-{app}", app, *ledvar_cmd(8080))
    return app


def kill_leader_node():
    n = leader()
    log(f"SIGKILL of {n} (patroni and postgres), restarted after {TTL + 5} s")
    for p in patroni_pids(n):
        os.kill(p, signal.SIGKILL)
    time.sleep(TTL + 5)
    start(f"patroni-{n}", n, "--user", "postgres", "patroni", os.path.join(STATE, n, "patroni.yml"))


KINDS = {"kill-postgres": kill_postgres, "stop-leader": stop_leader,
         "partition-leader": partition_leader, "partition-app": partition_app,
         "kill-etcd": kill_etcd, "kill-ledvar": kill_ledvar}
if WEAK:
    KINDS = {"partition-leader": partition_leader, "kill-leader-node": kill_leader_node}


def main():
    order = list(KINDS)
    n = cfg["episodes"]
    plan = (order * (n // len(order) + 1))[:n]
    figures = {k: {"episodes": 0, "checked": 0, "lost": 0, "windows": []} for k in KINDS}
    failures = []
    seen = set()
    prev_checked = 0
    run_start = time.monotonic()
    for ep, kind in enumerate(plan, 1):
        if leader() is None:
            failures.append(f"episode {ep}: no leader before it")
            break
        pids = {a: pidfile(f"ledvar-{a}") for a in APPS}
        stop = threading.Event()
        clients = [Client(k, APPS[k % 2], stop) for k in range((ep - 1) * 6, ep * 6)]
        for c in clients:
            c.start()
        time.sleep(rng.uniform(2, 6))
        since = now()
        restarted = KINDS[kind]()
        # Healed: the service must answer again within a bound.
        healed = leader() is not None and all(wait_healthy(A[a], 8080) for a in APPS)
        time.sleep(4)
        stop.set()
        for c in clients:
            c.join(HEAL_WAIT)
        if not healed:
            failures.append(f"episode {ep} ({kind}): not healthy again within {HEAL_WAIT} s")
        for a in APPS:
            if a != restarted and (pidfile(f"ledvar-{a}") != pids[a] or not alive(pids[a])):
                failures.append(f"episode {ep} ({kind}): ledvar on {a} stopped")
        bad, checked = check()
        bad = [b for b in bad if b not in seen]  # each episode's own
        seen.update(bad)
        window = unavailability(since)
        f = figures[kind]
        f["episodes"] += 1
        f["checked"] += checked - prev_checked
        prev_checked = checked
        f["lost"] += sum(b.startswith("lost") for b in bad)
        f["windows"].append(window)
        log(f"episode {ep} {kind}: {checked} acknowledged writes checked, {len(bad)} violations,"
            f" unavailable {window:.1f} s at worst")
        for b in bad[:10]:
            log(f"  {b}")
        failures += [f"episode {ep} ({kind}): {b}" for b in bad]
    total = time.monotonic() - run_start
    print(f"\n{'fault':18} {'episodes':>8} {'acked checked':>14} {'lost':>5} {'unavail median':>15}"
          f" {'worst':>7}")
    for kind, f in figures.items():
        if not f["episodes"]:
            continue
        w = f["windows"]
        print(f"{kind:18} {f['episodes']:8} {f['checked']:14} {f['lost']:5}"
              f" {statistics.median(w):14.1f}s {max(w):6.1f}s")
    print(f"run: {total:.0f} s, {len(keys)} actuals and {len(depts)} departments written,"
          f" synchronous_mode {'false' if WEAK else 'true'}")
    lost = sum(f.startswith("lost") or ": lost" in f for f in failures)
    if failures:
        print(f"verdict: FAIL, {len(failures)} violations ({lost} acknowledged writes lost)")
        return 1
    print("verdict: PASS, no acknowledged write lost, no import half-done, no stale read")
    return 0


sys.exit(main())
