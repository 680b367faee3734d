#!/usr/bin/python3
"""Users sharing the example service: the scenarios of bench/fair/run.sh.

Starts build/bin/korvantis_service (2 workers) in a folder of its own, seeds
200,000 notes and the users straight into its databases, then runs each
scenario against a service started afresh, with a monitor (a user of its own
on an address of its own) reading a note by id every 50 ms, creating one every
200 ms and logging in every 2 s. Prints figures; a benchmark, not a test.
Standard library only. Settings come from the environment (see run.sh).
"""

import contextlib
import http.client
import json
import multiprocessing
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime, timezone

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CODE = re.compile(rb'"code":\s*(\d+)')
PASSWORD = "fair-bench-password"
EPOCH_MS = 1704067200000  # generate_snowflake.epoch_time of the settings below
INSTANCE = 1  # generate_snowflake.instance_id
SHORT = os.environ.get("SHORT", "0") == "1"

# The ordinary reads of a page: with its count, with a like filter, ordered by
# an unindexed column (note's indexes: note_id, category_id).
READS = {
    "page": {"page": 1, "size": 20, "paging": True},
    "like": {"type": "AND", "conditions": [{"field": "title", "op": "like", "val": "bravo"}],
             "page": 1, "size": 20, "paging": True},
    "order": {"orderby": [{"field": "rank", "order": "desc"}], "page": 1, "size": 20, "paging": True},
}
# rank is uniform over 0..999: a quarter of the notes, ~50,000 rows.
ROWS_50K = {"size": 0, "type": "AND", "conditions": [{"field": "rank", "op": "<", "val": 250}]}
LIKE_999 = {"type": "OR", "page": 1, "size": 20,
            "conditions": [{"field": "title", "op": "like", "val": f"absent {i}"} for i in range(999)]}
WHOLE = {"size": 0}
WORDS = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"]
CJK_NAME = "".join(chr(0x4E00 + 37 * i) for i in range(64))  # 64 characters, 192 bytes


def ms(seconds):
    return f"{seconds * 1000:.1f} ms"


# Refusals answered this late come at the end of a wait (reply memory or
# password queue 10 s, long statements 30 s by default), not at once.
DEADLINE_REFUSAL = 9.5


def percentile(values, p):
    if not values:
        return 0.0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(p * len(ordered) + 0.999999) - 1))]


def target(text, met):
    print(f"    target {text}: {'met' if met else 'NOT met'}")
    return met


class Stats:
    """Outcomes and latencies (seconds) of requests: ok, refused (envelope code 503), error."""

    def __init__(self, data=None):
        self.lat = data["lat"] if data else {"ok": [], "refused": [], "error": []}
        self.samples = data["samples"] if data else []
        self.lock = threading.Lock()

    def add(self, outcome, seconds, text=None):
        with self.lock:
            self.lat[outcome].append(seconds)
            if outcome == "error" and len(self.samples) < 3 and text not in self.samples:
                self.samples.append(text)

    def dump(self):
        return {"lat": self.lat, "samples": self.samples}

    def count(self, outcome=None):
        return len(self.lat[outcome]) if outcome else sum(len(v) for v in self.lat.values())

    def all(self):
        return self.lat["ok"] + self.lat["refused"] + self.lat["error"]

    def p(self, q):
        return percentile(self.all(), q)

    def line(self, name, note=""):
        n = self.count()
        if n == 0:
            return f"  {name:<20} no requests"
        text = (f"  {name:<20} {n:6d} requests, refused {self.count('refused')}, errors {self.count('error')};"
                f" p50 {ms(self.p(0.5))}, p99 {ms(self.p(0.99))}, max {ms(max(self.all()))}")
        refused = self.lat["refused"]
        if refused:
            text += (f"; refusals answered p50 {ms(percentile(refused, 0.5))}, p99 {ms(percentile(refused, 0.99))},"
                     f" max {ms(max(refused))}")
        text += note
        if self.samples:
            text += f"\n  {'':<20} first errors: {self.samples}"
        return text


class Client:
    """One keep-alive HTTP connection from a client address of its own (127.0.0.x); reads every reply whole."""

    def __init__(self, port, addr, token=None, timeout=60, answered=(200,)):
        self.port, self.addr, self.token, self.timeout, self.answered = port, addr, token, timeout, answered
        self.conn = None
        self.buf = bytearray(1 << 20)

    def connect(self):
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout,
                                               source_address=(self.addr, 0))
        self.conn.connect()

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def call(self, method, path, body=None):
        """-> (outcome, seconds, first bytes of the reply or the failure)."""
        if body is not None and not isinstance(body, bytes):
            body = json.dumps(body).encode()
        headers = {"Content-Type": "application/json"} if body is not None else {}
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        start = time.monotonic()
        try:
            try:
                reused = self.conn is not None
                if self.conn is None:
                    self.connect()
                self.conn.request(method, path, body=body, headers=headers)
                reply = self.conn.getresponse()
            except (BrokenPipeError, ConnectionResetError, http.client.RemoteDisconnected):
                # A kept-alive connection the service closed while it was idle: sent once more on a new one.
                self.close()
                if not reused:
                    raise
                self.connect()
                self.conn.request(method, path, body=body, headers=headers)
                reply = self.conn.getresponse()
            head = reply.read(200)
            while reply.readinto(self.buf):
                pass
            status = reply.status
            if reply.will_close:
                self.close()
        except (OSError, http.client.HTTPException) as e:
            self.close()
            return "error", time.monotonic() - start, f"{type(e).__name__}: {e}"
        elapsed = time.monotonic() - start
        text = head.decode("utf-8", "replace")
        if status != 200:
            return "error", elapsed, f"HTTP {status}: {text}"
        found = CODE.search(head)
        if found is None:
            return ("ok" if head.startswith(b'{"access_token"') else "error"), elapsed, text
        code = int(found.group(1))
        return ("ok" if code in self.answered else "refused" if code == 503 else "error"), elapsed, text


def login_body(name, password=PASSWORD):
    return json.dumps({"username": name, "password": password}).encode()


def login(port, addr, name):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60, source_address=(addr, 0))
    conn.request("POST", "/auth/token", body=login_body(name), headers={"Content-Type": "application/json"})
    reply = json.loads(conn.getresponse().read())
    conn.close()
    if "access_token" not in reply:
        raise RuntimeError(f"login of {name} failed: {reply}")
    return reply["access_token"]


def load_process(port, loops, ready, stop, out):
    """A process of its own: each loop (addr, token, method, path, bodies, codes that count as answered)
    on one connection, until stop; ready once every loop is connected."""
    stats = Stats()
    started = []

    def run(addr, token, method, path, bodies, answered=(200,)):
        client = Client(port, addr, token, answered=answered)
        try:
            client.connect()
        except OSError:
            client.close()
        with stats.lock:
            started.append(addr)
            if len(started) == len(loops):
                ready.set()
        i = 0
        while not stop.is_set():
            outcome, seconds, text = client.call(method, path, bodies[i % len(bodies)])
            i += 1
            if not stop.is_set():
                stats.add(outcome, seconds, text)
        client.close()

    threads = [threading.Thread(target=run, args=loop, daemon=True) for loop in loops]
    for t in threads:
        t.start()
    stop.wait()
    deadline = time.monotonic() + 5  # requests still running then are not counted
    for t in threads:
        t.join(max(0, deadline - time.monotonic()))
    with stats.lock:
        out.put(stats.dump())


class Load:
    """Clients looping requests, in a process of their own so that their work does not slow the measuring one."""

    def __init__(self, port, loops):
        ctx = multiprocessing.get_context("spawn")
        self.ready, self.stop_event, self.out = ctx.Event(), ctx.Event(), ctx.Queue()
        self.process = ctx.Process(target=load_process, args=(port, loops, self.ready, self.stop_event, self.out),
                                   daemon=True)
        self.stats = None

    def __enter__(self):
        self.process.start()
        self.ready.wait(60)
        return self

    def __exit__(self, *exc):
        self.stop_event.set()
        self.stats = Stats(self.out.get(timeout=120))
        self.process.join(10)
        if self.process.is_alive():
            self.process.kill()


class Ticker:
    """Runs fn(due) every interval seconds on a pool, so that a slow reply does not hold back the next one;
    what has not started when it stops is dropped."""

    def __init__(self, interval, fn):
        self.interval, self.fn = interval, fn
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.dropped = 0

    def run(self):
        pool, futures = ThreadPoolExecutor(32), []
        due = time.monotonic()
        while not self.stop_event.is_set():
            futures.append(pool.submit(self.fn, due))
            due += self.interval
            self.stop_event.wait(max(0.0, due - time.monotonic()))
        self.dropped = sum(f.cancel() for f in futures)
        pool.shutdown(wait=True)

    def start(self):
        self.thread.start()

    def stop(self):
        self.stop_event.set()
        self.thread.join()


class Monitor:
    """Another user on another address: reads by id every 50 ms, creates every 200 ms; another user logs in every 2 s.
    Latency runs from when a request was due, so time spent waiting for a free client thread counts too."""

    def __init__(self, bench):
        self.bench = bench
        self.reads, self.creates, self.logins = Stats(), Stats(), Stats()
        local = threading.local()
        port, token = bench.port, bench.tokens["monitor"]

        def client(addr, tok):
            if not hasattr(local, "client"):
                local.client = Client(port, addr, tok, timeout=30)
            return local.client

        def timed(stats, due, reply):
            outcome, _, text = reply
            stats.add(outcome, time.monotonic() - due, text)

        def read(due):
            path = f"/api/notes/{random.choice(bench.note_ids)}"
            timed(self.reads, due, client("127.0.0.2", token).call("GET", path))

        def create(due):
            body = {"title": "monitor note", "rank": 1}
            timed(self.creates, due, client("127.0.0.2", token).call("POST", "/api/notes", body))

        def log_in(due):
            timed(self.logins, due, Client(port, "127.0.0.3", timeout=30).call("POST", "/auth/token", login_body("login")))

        self.tickers = [Ticker(0.05, read), Ticker(0.2, create), Ticker(2.0, log_in)]

    def __enter__(self):
        for t in self.tickers:
            t.start()
        return self

    def __exit__(self, *exc):
        for t in self.tickers:
            t.stop()

    def print(self):
        for name, stats, ticker in zip(("reads", "creates", "logins"), (self.reads, self.creates, self.logins),
                                       self.tickers):
            dropped = f" ({ticker.dropped} more never sent: 32 requests were waiting)" if ticker.dropped else ""
            print(stats.line("monitor " + name, dropped))

    def clean(self):
        return sum(s.count("refused") + s.count("error") for s in (self.reads, self.creates, self.logins)) == 0


class Bench:
    def __init__(self, build, engine, pg_url, port):
        self.build, self.engine, self.pg_url, self.port = build, engine, pg_url, port
        self.work = tempfile.mkdtemp(prefix=f"korvantis-fair-{engine}.")
        self.process = None
        self.sessions = None  # PostgreSQL sessions ever opened when the service started
        self.session_log = []  # (sessions opened, connections held at the end) of each start
        self.tokens = {}
        self.note_ids = []
        os.makedirs(os.path.join(self.work, "config", "casbin"))
        os.makedirs(os.path.join(self.work, "data"))
        shutil.copy(os.path.join(ROOT, "config", "casbin", "model.conf"), os.path.join(self.work, "config", "casbin"))

    # --- the service -------------------------------------------------------
    def write_config(self, rebuild):
        urls = {"Auth": "sqlite:///data/auth.db", "Example": "sqlite:///data/example.db"}
        if self.engine == "pg":
            urls = {"Auth": self.pg_url, "Example": self.pg_url}
        text = f"""SmartKorvan:
  webapp: {{name: fair bench, version: 0.1.0, host: 127.0.0.1, port: {self.port}, workers: 2}}
  environment: {{model: dev, model_desc: development, journal_level: INFO, journal_level_desc: information, is_prod: false}}
  routers:
    - name: example
  storage:
    database:
      - name: Auth
        url: "{urls['Auth']}"
      - name: Example
        url: "{urls['Example']}"
    redis: []
    disk: []
  auth:
    token_jwt_secret_key: fair-bench-key-of-at-least-thirty-two-bytes
    token_jwt_expire_minutes: 600
    rebuild_auth_rule: {'true' if rebuild else 'false'}
    default_admin_roles: [admin]
    default_admin_users: [admin]
  generate_snowflake: {{instance_id: {INSTANCE}, epoch_time: {EPOCH_MS}}}
"""
        with open(os.path.join(self.work, "config", "application.yaml"), "w") as f:
            f.write(text)

    def start(self):
        env = dict(os.environ, KORVANTIS_CONFIG=os.path.join(self.work, "config", "application.yaml"),
                   KORVANTIS_ADMIN_PASSWORD=PASSWORD, LD_LIBRARY_PATH=os.path.join(self.build, "lib"))
        with open(os.path.join(self.work, "service.log"), "ab") as log:
            self.process = subprocess.Popen([os.path.join(self.build, "bin", "korvantis_service")], cwd=self.work,
                                            env=env, stdout=log, stderr=subprocess.STDOUT)
        for _ in range(300):
            if self.process.poll() is not None:
                sys.exit(f"the service did not start: see {self.work}/service.log")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                self.sessions = self.pg_sessions() if self.engine == "pg" else None
                return
            except OSError:
                time.sleep(0.1)
        sys.exit(f"the service does not answer on port {self.port}")

    def stop(self):
        if self.process is None:
            return
        if self.sessions is not None:
            self.session_log.append((self.pg_sessions() - self.sessions - 1, self.pg_connections()))
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(40)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process = None

    def memory(self):
        """(VmRSS, VmHWM) of the service in MB."""
        values = {}
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    values[key] = int(rest.split()[0]) / 1024
        return values["VmRSS"], values["VmHWM"]

    # --- PostgreSQL ----------------------------------------------------------
    def psql(self, sql, stdin=None):
        return subprocess.run(["psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", self.pg_url, "-c", sql],
                              input=stdin, capture_output=True, check=True).stdout.decode().strip()

    def pg_sessions(self):
        """Sessions ever opened to the database, less the one asking."""
        time.sleep(1.5)  # backends report their counts to the statistics about once a second
        return int(self.psql("SELECT sessions FROM pg_stat_database WHERE datname = current_database()"))

    def pg_connections(self):
        return int(self.psql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                             " AND pid <> pg_backend_pid() AND backend_type = 'client backend'"))

    # --- data ------------------------------------------------------------------
    def seed(self, notes):
        """Tables and the administrator from a first start; then users, rules and notes written straight in."""
        if self.engine == "pg":
            self.psql("DROP TABLE IF EXISTS note, category, auth_rule, auth_user CASCADE")
        self.write_config(rebuild=True)
        self.start()
        self.stop()
        self.write_config(rebuild=False)
        readers = [f"reader{i:02d}" for i in range(11)] + ["hog", "login", CJK_NAME] + [f"staff{i:02d}" for i in range(16)]
        rules = [("p", "role::reader", "note", "read"), ("p", "role::writer", "note", "read"),
                 ("p", "role::writer", "note", "write"), ("g", "user::monitor", "role::writer", None)]
        rules += [("g", f"user::{name}", "role::reader", None) for name in readers]
        rnd = random.Random(31)
        now_ms = int(time.time() * 1000)
        rows = []
        for i in range(notes):
            t = now_ms - (notes - i) * 1000  # one note a second up to now; ids as the service makes them
            note_id = ((t - EPOCH_MS) << 22) | (INSTANCE << 12)
            created = datetime.fromtimestamp(t / 1000, timezone.utc).strftime("%Y-%m-%d %H:%M:%S.%f")
            title = f"note {i} {WORDS[rnd.randrange(len(WORDS))]}"
            body = f"body of note {i}, written for the benchmark: {rnd.randrange(10**9):09d}"
            rows.append((note_id, title, body, rnd.randrange(1000), created))
        self.note_ids = [r[0] for r in rows[:: max(1, notes // 1000)]]
        if self.engine == "sqlite":
            auth = sqlite3.connect(os.path.join(self.work, "data", "auth.db"))
            (hash_,) = auth.execute("SELECT password FROM auth_user WHERE username = 'admin'").fetchone()
            with auth:
                auth.executemany("INSERT INTO auth_user (username, password, is_active) VALUES (?, ?, 1)",
                                 [(name, hash_) for name in readers + ["monitor"]])
                auth.executemany("INSERT INTO auth_rule (ptype, v0, v1, v2) VALUES (?, ?, ?, ?)", rules)
            auth.close()
            example = sqlite3.connect(os.path.join(self.work, "data", "example.db"))
            with example:
                example.executemany("INSERT INTO note (note_id, category_id, title, body, rank, created)"
                                    " VALUES (?, NULL, ?, ?, ?, ?)", rows)
            example.close()
        else:
            hash_ = self.psql("SELECT password FROM auth_user WHERE username = 'admin'")

            def text(v):
                return "NULL" if v is None else "'" + v.replace("'", "''") + "'"

            users = ", ".join(f"({text(n)}, {text(hash_)}, true)" for n in readers + ["monitor"])
            self.psql(f"INSERT INTO auth_user (username, password, is_active) VALUES {users}")
            values = ", ".join("(" + ", ".join(text(v) for v in r) + ")" for r in rules)
            self.psql(f"INSERT INTO auth_rule (ptype, v0, v1, v2) VALUES {values}")
            csv = "".join(f'{r[0]},,"{r[1]}","{r[2]}",{r[3]},{r[4]}\n' for r in rows).encode()
            self.psql("COPY note (note_id, category_id, title, body, rank, created) FROM STDIN WITH (FORMAT csv)", csv)
            self.psql("ANALYZE note")
        self.start()
        for name in [f"reader{i:02d}" for i in range(11)] + ["hog", "monitor"]:
            self.tokens[name] = login(self.port, "127.0.0.1", name)
        self.stop()

    def close(self):
        self.stop()
        if os.environ.get("KEEP", "0") != "1":
            shutil.rmtree(self.work, ignore_errors=True)

    # --- scenarios ---------------------------------------------------------------
    def run(self, name):
        """Runs one scenario against a service started afresh; -> whether its targets were met."""
        self.session_log = []
        self.start()
        try:
            met = getattr(self, name)()
        finally:
            self.stop()
        for i, (opened, held) in enumerate(self.session_log):
            # A pool also closes connections past its size when they come back: compare builds, not to zero.
            which = f" (service {i + 1} of {len(self.session_log)})" if len(self.session_log) > 1 else ""
            print(f"  pg_stat_database.sessions: +{opened} while the service ran{which};"
                  f" it held {held} connections at the end")
        return met

    def query_loops(self, addr, name, body, n):
        encoded = json.dumps(body).encode()
        return [(addr, self.tokens[name], "POST", "/api/notes/query", [encoded])] * n

    def batches(self):
        """One user's batches of 8 concurrent page reads, alone and while 10 other users each loop 2."""
        rounds = 5 if SHORT else 20
        budget = 10 if SHORT else 60  # seconds for each kind of read: fewer batches past it
        ok = True
        for phase in ("alone", "with 10 users"):
            print(f"  -- {phase}: {rounds} batches of 8 of each read, one user (127.0.0.10)")
            others = []
            if phase != "alone":
                bodies = [json.dumps(b).encode() for b in READS.values()]
                others = [(f"127.0.0.{11 + i}", self.tokens[f"reader{i + 1:02d}"], "POST", "/api/notes/query",
                           bodies[j:] + bodies[:j]) for i in range(10) for j in range(2)]
            with Load(self.port, others) if others else contextlib.nullcontext() as load:
                with Monitor(self) as monitor:
                    clients = [Client(self.port, "127.0.0.10", self.tokens["reader00"]) for _ in range(8)]
                    with ThreadPoolExecutor(8) as pool:
                        for kind, body in READS.items():
                            stats, done = Stats(), 0
                            encoded = json.dumps(body).encode()
                            deadline = time.monotonic() + budget
                            while done < rounds and (done == 0 or time.monotonic() < deadline):
                                for reply in pool.map(lambda c: c.call("POST", "/api/notes/query", encoded), clients):
                                    stats.add(*reply)
                                done += 1
                            print(stats.line(f"{kind} ({done} batches)"))
                            ok &= target(f"{kind}: 0 refusals", stats.count("refused") == 0)
                    for c in clients:
                        c.close()
            if load:
                print(load.stats.line("10 users x 2"))
            monitor.print()
        return ok

    def hog(self):
        """One user with 40 connections looping heavy queries; the monitor's figures meanwhile."""
        seconds = 10 if SHORT else 30
        ok = True
        for label, body in (("50,000-row queries", ROWS_50K), ("999-condition LIKE queries", LIKE_999)):
            print(f"  -- {label}: one user (127.0.0.30), 40 connections, {seconds} s")
            with Load(self.port, self.query_loops("127.0.0.30", "hog", body, 40)) as load:
                time.sleep(1)
                with Monitor(self) as monitor:
                    time.sleep(seconds)
            print(load.stats.line("heavy user"))
            monitor.print()
            ok &= target("reads p99 < 250 ms", monitor.reads.p(0.99) < 0.25)
            ok &= target("creates p99 < 500 ms", monitor.creates.p(0.99) < 0.5)
            ok &= target("logins within 2 s", max(monitor.logins.all(), default=0) < 2)
            ok &= target("0 refusals and 0 errors for the monitor", monitor.clean())
        return ok

    def refusals(self):
        """One user with 64 connections looping 50,000-row queries: how refusals are answered."""
        seconds = 10 if SHORT else 30
        print(f"  -- one user (127.0.0.30), 64 connections looping 50,000-row queries, {seconds} s")
        with Load(self.port, self.query_loops("127.0.0.30", "hog", ROWS_50K, 64)) as load:
            time.sleep(1)
            with Monitor(self) as monitor:
                time.sleep(seconds)
        print(load.stats.line("heavy user"))
        monitor.print()
        refused = load.stats.lat["refused"] + sum((s.lat["refused"] for s in
                                                   (monitor.reads, monitor.creates, monitor.logins)), [])
        if not refused:
            print("  no refusals")
            return True
        # A statement or whole result that waited its turn is refused when its
        # wait ends (the shortest wait setting is 10 s); every other refusal
        # must be answered at once.
        at_deadline = [t for t in refused if t >= DEADLINE_REFUSAL]
        at_once = [t for t in refused if t < DEADLINE_REFUSAL]
        if at_deadline:
            print(f"  refused at the end of a wait: {len(at_deadline)}, answered p50 {ms(percentile(at_deadline, 0.5))},"
                  f" max {ms(max(at_deadline))}")
        if not at_once:
            print("  no refusals before a wait ended")
            return True
        print(f"  refused before a wait ended: {len(at_once)}")
        return target("refusals before a wait ended answered within 50 ms (p99)", percentile(at_once, 0.99) <= 0.05)

    def unread(self):
        """10 connections asking for every note and never reading; the service's memory."""
        hold = 8 if SHORT else 30
        after = 15 if SHORT else 60
        ok = True
        for phase, names in (("one user", ["hog"] * 10), ("10 users", [f"reader{i + 1:02d}" for i in range(10)])):
            if phase != "one user":
                self.stop()
                self.start()
            print(f"  -- {phase}: 10 connections asking {{\"size\":0}}, held {hold} s unread, then {after} s after")
            with Monitor(self) as monitor:
                time.sleep(3)
                idle, _ = self.memory()
                held, refusals, errors = [], [], []

                def open_one(i):
                    s, r, e = hold_reply(self.port, f"127.0.0.{50 + i}" if phase != "one user" else "127.0.0.50",
                                         self.tokens[names[i]], time.monotonic() + 180)
                    refusals.append(r)
                    if s is None:
                        errors.append(e)
                    else:
                        held.append(s)

                with ThreadPoolExecutor(10) as pool:
                    list(pool.map(open_one, range(10)))
                time.sleep(hold)
                rss, peak = self.memory()  # VmHWM: the peak of this process, started for this phase
                for s in held:
                    s.close()
                time.sleep(after)
                later, _ = self.memory()
            print(f"  replies held: {len(held)}, refusals before they started: {sum(refusals)}, errors: {errors}")
            print(f"  VmRSS idle {idle:.0f} MB; peak (VmHWM) {peak:.0f} MB, VmRSS {rss:.0f} MB when the clients go,"
                  f" {later:.0f} MB {after} s after")
            monitor.print()
            ok &= target("held within 512 MB above idle", peak - idle <= 512)
            ok &= target(f"within 100 MB of idle {after} s after", later - idle <= 100)
            ok &= target("others served meanwhile (monitor: 0 refusals, 0 errors)", monitor.clean())
        return ok

    def logins(self):
        """A real user with a 64-character CJK name during a flood of long-name logins; bursts from one address."""
        ok = True
        print("  -- 10 logins of a user with a 64-character CJK name (127.0.0.40) during a flood of"
              " long unknown names (127.0.0.41, 16 connections)")
        rnd = random.Random(5)
        names = ["".join(chr(0x4E00 + rnd.randrange(20000)) for _ in range(64)) for _ in range(64)]
        flood = [("127.0.0.41", None, "POST", "/auth/token", [login_body(n, "wrong") for n in names], (401,))] * 16
        real = Stats()
        with Load(self.port, flood) as load:
            time.sleep(1)
            with Monitor(self) as monitor:
                client = Client(self.port, "127.0.0.40")
                for _ in range(10):
                    real.add(*client.call("POST", "/auth/token", login_body(CJK_NAME)))
                    time.sleep(0.3)
        print(real.line("CJK-name user"))
        print(load.stats.line("flood (401: ok)"))
        monitor.print()
        ok &= target("8 of 10 logins succeed", real.count("ok") >= 8)
        print("  -- three bursts of 16 logins (16 users) from one address (127.0.0.42)")
        refused = 0
        with Monitor(self) as monitor:
            for burst in range(3):
                stats = Stats()
                clients = [Client(self.port, "127.0.0.42") for _ in range(16)]
                with ThreadPoolExecutor(16) as pool:
                    for reply in pool.map(lambda i: clients[i].call("POST", "/auth/token", login_body(f"staff{i:02d}")),
                                          range(16)):
                        stats.add(*reply)
                print(stats.line(f"burst {burst + 1}"))
                refused += stats.count("refused")
                time.sleep(1)
        monitor.print()
        ok &= target("0 refused in the bursts", refused == 0)
        return ok


def hold_reply(port, addr, token, deadline):
    """Sends {"size":0} until its reply starts (again after each refusal), then reads no more.
    -> (socket holding the unread reply or None, refusals, error)."""
    body = json.dumps(WHOLE).encode()
    request = (f"POST /api/notes/query HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {token}\r\n"
               f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
    refusals, s = 0, None
    while time.monotonic() < deadline:
        try:
            if s is None:
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.bind((addr, 0))
                s.settimeout(max(1.0, deadline - time.monotonic()))
                s.connect(("127.0.0.1", port))
            s.sendall(request)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    raise ConnectionError("closed by the service")
                data += chunk
            head, rest = data.split(b"\r\n\r\n", 1)
            length = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", head)
            if length is None or int(length.group(1)) > 4096:
                return s, refusals, None
            while len(rest) < int(length.group(1)):
                rest += s.recv(4096)
            found = CODE.search(rest)
            if found is None or int(found.group(1)) != 503:
                s.close()
                return None, refusals, rest[:200].decode("utf-8", "replace")
            refusals += 1
        except OSError as e:
            if s is not None:
                s.close()
            s = None
            error = f"{type(e).__name__}: {e}"
            if time.monotonic() >= deadline:
                return None, refusals, error
    if s is not None:
        s.close()
    return None, refusals, "the reply did not start in time"


SCENARIOS = ["batches", "hog", "refusals", "unread", "logins"]


def main():
    build = os.path.abspath(os.environ.get("BUILD", os.path.join(ROOT, "build")))
    engines = os.environ.get("ENGINES", "sqlite pg").split()
    port = int(os.environ.get("PORT") or 18000 + random.randrange(1000))
    notes = int(os.environ.get("NOTES", "200000"))
    chosen = sys.argv[1:] or SCENARIOS
    for name in chosen:
        if name not in SCENARIOS:
            sys.exit(f"unknown scenario {name}: choose from {' '.join(SCENARIOS)}")
    source = ""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            home = next(line.split("=", 1)[1].strip() for line in f if line.startswith("CMAKE_HOME_DIRECTORY"))
        commit = subprocess.run(["git", "-C", home, "log", "-1", "--format=%h %s"], capture_output=True,
                                text=True).stdout.strip()
        source = f" (source {home} at {commit})"
    except (OSError, StopIteration):
        pass
    print(f"{datetime.now().strftime('%Y-%m-%d %H:%M')}; build {build}{source}")
    print(f"{os.cpu_count()} cores, load average {open('/proc/loadavg').read().split()[:3]};"
          f" {'short' if SHORT else 'full'} run; {notes} notes; 2 workers; port {port}")
    summary = []
    for engine in engines:
        pg_url = os.environ.get("PG_URL", "")
        if engine == "pg" and not pg_url:
            sys.exit("PG_URL is not set")
        bench = Bench(build, engine, pg_url, port)
        try:
            started = time.monotonic()
            bench.seed(notes)
            print(f"\n== {engine}: seeded {notes} notes and {len(bench.tokens)} users' tokens in"
                  f" {time.monotonic() - started:.0f} s ({bench.work})")
            for name in chosen:
                print(f"\n== {engine} · {name}: {getattr(Bench, name).__doc__}")
                started = time.monotonic()
                met = bench.run(name)
                summary.append(f"{engine:<6} {name:<9} {'all targets met' if met else 'targets NOT met':<16}"
                               f" {time.monotonic() - started:4.0f} s")
        finally:
            bench.close()
    print(f"\nload average {open('/proc/loadavg').read().split()[:3]}")
    print("\n".join(summary))


if __name__ == "__main__":
    main()
