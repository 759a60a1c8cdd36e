"""The driver: faults and user actions drawn from one seeded generator, the
recovery check once the faults stop, and the check of what the final stop
leaves behind."""

import json
import os
import random
import signal
import threading
import time

from .world import Command, Violation

# (kind, weight)
FAULTS = [("engine-kill", 3), ("service-kill", 2), ("service-term", 2), ("relay-down", 2),
          ("pq", 2), ("api", 3), ("route", 2), ("dns-down", 2)]
PQ_MODES = ["close", "slow 3", "slow 8", "garbage"]
API_MODES = ["503", "401", "close", "silent", "slow 4"]
# A laptop's day, drawn from a generator of its own on a timeline of its own,
# so that a seed draws the faults and actions above as it always did:
# (kind, weight, shortest and longest duration in seconds; 0 for a fault that
# is over at once).
DAY_FAULTS = [("link-down", 3, 5, 60), ("lan-move", 3, 15, 90), ("relay-withdrawn", 2, 20, 120),
              ("relay-rekeyed", 1, 0, 0), ("control-plane", 2, 10, 90)]
DAY_GAP = (25.0, 2.0, 75.0)  # mean, shortest, longest seconds between two
# Half of the network faults come on a quiet stretch: the other faults and the
# actions wait until the tunnel has carried traffic for a while with nothing
# else going on (at most CALM_SETTLE s), and until CALM_AFTER s after the
# network's return, so that the return can be judged; the other half come
# amid everything else.
CALM_SHARE = 0.5
CALM_BEFORE = 10.0
CALM_SETTLE = 45.0
CALM_AFTER = 20.0
AWAY = ["cafe", "office"]  # office is a 10.0.0.0/8 network
CONTROL_PLANE_MODES = ["500", "502", "503", "slow 5", "slow 20", "expired"]
NETWORK_FAULTS = ("link-down", "lan-move")
# (label, command-line arguments, weight)
ACTIONS = [("connect auto", ["connect", "auto"], 3), ("connect se", ["connect", "se"], 1.5),
           ("disconnect", ["disconnect"], 2), ("kill-switch on", ["set", "kill-switch", "on"], 1.5),
           ("kill-switch off", ["set", "kill-switch", "off"], 1.5),
           ("local-network on", ["set", "local-network", "on"], 0.6),
           ("local-network off", ["set", "local-network", "off"], 0.6),
           ("block-ads on", ["set", "block-ads", "on"], 0.6), ("block-ads off", ["set", "block-ads", "off"], 0.6),
           ("login", ["login", None], 0.5), ("logout", ["logout"], 0.3)]

RECOVERY = 150.0  # the supervisor's own schedule: 120 s post-quantum retry, a 30 s check, slack
RELAY_NOTICE = 200.0  # the handshake limit of 180 s after the relay went, a tick, slack
BACKOFF_LIMIT = 630.0  # the longest back-off of 600 s and a 30 s check
# The supervisor's back-off after failed automatic attempts: 30 s doubled
# once per failure up to five times, at most 600 s; it retries on its 30 s
# check once the wait is over.
BACKOFF_BASE = 30
BACKOFF_DOUBLINGS = 5
BACKOFF_MOST = 600
RECONNECT_CHECK = 30.0


def backoff_seconds(failures):
    return min(BACKOFF_BASE << min(failures, BACKOFF_DOUBLINGS), BACKOFF_MOST)


def longest_backoff(window):
    """The longest wait the supervisor can owe after `window` seconds of
    failed attempts: each attempt comes no sooner than the wait the one
    before it earned."""
    failures, spent = 1, 0
    while spent + backoff_seconds(failures) <= window:
        spent += backoff_seconds(failures)
        failures += 1
    return backoff_seconds(failures)


def pick(rng, table, weight_at):
    total = sum(row[weight_at] for row in table)
    x = rng.uniform(0, total)
    for row in table:
        x -= row[weight_at]
        if x <= 0:
            return row
    return table[-1]


def day_faults(faults, day):
    """The laptop's-day faults a run draws: all of them unless told, none in
    a short run unless named."""
    return [row for row in DAY_FAULTS if (row[0] in faults if faults is not None else day)]


class Driver:
    def __init__(self, world, rig, faults=None, actions=None, short=False, day=True):
        self.faults = [row for row in FAULTS if faults is None or row[0] in faults]
        self.day_faults = day_faults(faults, day)
        self.day_rng = random.Random(f"day {world.seed}")
        self.next_day = None
        self.calm = None  # a quiet stretch around a network fault, while it lasts
        self.in_faults = False
        self.relay_holds = {n: set() for n in range(1, rig.relays + 1)}  # relay -> faults that hold it down
        self.actions = [row for row in ACTIONS if actions is None or row[0] in actions]
        self.world = world
        self.rig = rig
        self.rng = random.Random(world.seed)
        self.active = {}  # timed fault kind -> (end time, revert, detail)
        self.relay_stops = []
        self.routes_baseline = None
        self.resolv_baseline = None
        self.stopping = False
        self.first_token = None
        # A short run waits for the back-off its own faults can have earned,
        # so a violation is reported within the test's time limit.
        self.short = short
        self.faults_started = None

    # --- running -------------------------------------------------------------
    def baseline(self):
        self.routes_baseline = self.routes()
        with open(os.path.join(self.rig.dir, "resolv.conf")) as f:
            self.resolv_baseline = f.read()

    def routes(self):
        return (self.rig.client("/usr/sbin/ip", "-4", "route", "show").stdout +
                self.rig.client("/usr/sbin/ip", "-6", "route", "show").stdout)

    def start_service(self):
        w = self.world
        # The enable references this instance takes are numbered from here.
        self.first_token = self.next_token()
        ok = self.rig.start_service()
        with w.lock:
            w.service_started_at = time.monotonic()
        if not ok:
            w.violate("service", "the service did not start within 30 s")
        w.event("service started")

    def watch_service(self):
        """The service never ends unasked."""
        proc = self.rig.service
        if proc is not None and not self.stopping and proc.poll() is not None:
            self.world.violate("service", f"the service ended by itself with status {proc.returncode}")

    def setup(self):
        self.start_service()
        self.command("login", ["login", self.rig.account], wait=True)
        self.command("connect auto", ["connect", "auto"], wait=True)

    def faults_phase(self, seconds):
        w = self.world
        self.faults_started = time.monotonic()
        end = self.faults_started + seconds
        self.in_faults = True
        if self.day_faults:
            self.next_day = self.faults_started + self.day_gap()
        while time.monotonic() < end and not w.stop.is_set():
            delay = min(self.rng.expovariate(1 / 2.5), 8.0)
            fault = self.rng.random() < 0.5
            fault_row = pick(self.rng, self.faults, 1) if self.faults else None
            action_row = pick(self.rng, self.actions, 2) if self.actions else None
            params = (self.rng.uniform(5, 40), self.rng.random(), self.rng.uniform(0.3, 3))
            self.idle(delay)
            while self.calm is not None and time.monotonic() < end and not w.stop.is_set():
                self.idle(0.2)
            if fault and fault_row:
                self.inject(fault_row[0], params)
            elif not fault and action_row:
                self.act(action_row[0], action_row[1])
        self.idle(0)
        self.in_faults = False
        self.calm = None

    def day_gap(self):
        mean, least, most = DAY_GAP
        return min(max(self.day_rng.expovariate(1 / mean), least), most)

    def idle(self, seconds):
        end = time.monotonic() + seconds
        while True:
            self.watch_service()
            now = time.monotonic()
            for kind, (until, revert, detail) in list(self.active.items()):
                if now >= until:
                    del self.active[kind]
                    revert()
                    self.world.event(f"fault over: {kind} {detail}")
            if self.in_faults and not self.world.stop.is_set():
                self.day_step(now)
            if now >= end or self.world.stop.is_set():
                return
            self.world.stop.wait(min(0.2, end - now))

    # --- faults --------------------------------------------------------------
    def touch(self):
        with self.world.lock:
            self.world.tunnel_touched_at = time.monotonic()

    def inject(self, kind, params):
        duration, choice, pause = params
        if kind in self.active:
            return
        if kind == "route" and any(k in self.active for k in NETWORK_FAULTS):
            return  # the gateways it moves between belong to the home network
        w = self.world
        w.count("fault:" + kind)
        w.event(f"fault: {kind}")
        detail = ""
        if kind == "engine-kill":
            w.span(kind, instant=True)
            with w.lock:
                pids = list(w.engines)
            self.touch()
            self.rig.kill_engines(pids)
            detail = f"pids {pids}"
        elif kind in ("service-kill", "service-term"):
            w.span(kind, instant=True)
            detail = self.restart_service(signal.SIGKILL if kind == "service-kill" else signal.SIGTERM, pause)
        elif kind == "relay-down":
            self.relay_stops.append(time.monotonic())
            with w.lock:
                w.relay_down = True
                w.relay_disturbed_at = time.monotonic()
            self.hold_relay(1, kind)
            self.timed(kind, duration, self.relay_back, f"for {duration:.0f}s", w.span(kind, self.rig.relay_name(1)))
            detail = f"for {duration:.0f}s"
        elif kind == "pq":
            mode = PQ_MODES[int(choice * len(PQ_MODES))]
            self.rig.pq_mode(mode)
            detail = f"{mode} for {duration:.0f}s"
            self.timed(kind, duration, lambda: self.rig.pq_mode("ok"), detail, w.span(kind))
        elif kind == "api":
            mode = API_MODES[int(choice * len(API_MODES))]
            self.rig.api_mode(mode)
            detail = f"{mode} for {duration:.0f}s"
            self.timed(kind, duration, lambda: self.rig.api_mode(None), detail, w.span(kind))
        elif kind == "route":
            self.rig.move_default_route(self.rig.gateways[1])
            detail = f"to {self.rig.gateways[1]} for {duration:.0f}s"
            self.timed(kind, duration, lambda: self.rig.move_default_route(self.rig.gateways[0]), detail,
                       w.span(kind))
        elif kind == "dns-down":
            self.rig.dns_stop()
            detail = f"for {duration:.0f}s"
            self.timed(kind, duration, self.rig.dns_start, detail, w.span(kind))
        w.event(f"  done: {kind} {detail}")

    def timed(self, kind, duration, revert, detail, span):
        def end():
            revert()
            self.world.end_span(span)
        self.active[kind] = (time.monotonic() + duration, end, detail)

    def relay_back(self):
        self.release_relay(1, "relay-down")
        with self.world.lock:
            self.world.relay_down = False
            self.world.relay_disturbed_at = time.monotonic()

    def hold_relay(self, n, why):
        """A relay stays down while any fault holds it."""
        if not self.relay_holds[n]:
            self.rig.relay_stop(n)
        self.relay_holds[n].add(why)

    def release_relay(self, n, why):
        self.relay_holds[n].discard(why)
        if not self.relay_holds[n]:
            self.rig.relay_start(n)

    # --- a laptop's day --------------------------------------------------------
    def day_step(self, now):
        c = self.calm
        if c is not None:
            if c["phase"] == "settling" and (now >= c["start"] + CALM_SETTLE or self.settled(c["start"], now)):
                c["phase"] = "out"
                self.inject_day(c["row"], c["params"])
            elif c["phase"] == "out" and c["row"][0] not in self.active:
                c["phase"], c["until"] = "after", now + CALM_AFTER
            elif c["phase"] == "after" and now >= c["until"]:
                self.calm = None
                self.next_day = now + self.day_gap()
                self.world.event("quiet stretch over")
            return
        if self.next_day is None or now < self.next_day:
            return
        row = pick(self.day_rng, self.day_faults, 1)
        params = (self.day_rng.random(), self.day_rng.random())
        quiet = self.day_rng.random() < CALM_SHARE
        if row[0] in NETWORK_FAULTS and quiet:
            self.calm = {"row": row, "params": params, "start": now, "phase": "settling"}
            self.next_day = None
            self.world.event(f"quiet stretch for {row[0]}")
            return
        self.next_day = now + self.day_gap()
        self.inject_day(row, params)

    def settled(self, start, now):
        """The tunnel carries traffic, and for CALM_BEFORE s nothing else went
        on that could stop it."""
        w = self.world
        with w.lock:
            replies = [t for t in w.tunnel_replies if t > now - 3]
            busy = w.inflight is not None
        others = [s for s in w.spans_between(now - CALM_BEFORE, now, 30.0) if s.kind not in ("pq", "route")]
        return now >= start + CALM_BEFORE and replies and not busy and not self.active and not others

    def connected_relay(self):
        """The relay the last status named as connected: (number, name) or None."""
        with self.world.lock:
            status = self.world.last_status
        tunnel = ((status[2] if status else None) or {}).get("tunnel") or {}
        for n in self.relay_holds:
            if tunnel.get("state") == "connected" and tunnel.get("relay") == self.rig.relay_name(n):
                return n
        return None

    def inject_day(self, row, params):
        kind, _, shortest, longest = row
        fraction, choice = params
        duration = shortest + fraction * (longest - shortest)
        if kind in self.active or (kind in NETWORK_FAULTS and any(k in self.active for k in NETWORK_FAULTS)):
            return
        w = self.world
        w.count("fault:" + kind)
        w.event(f"fault: {kind}")
        # The relay the service uses, when the status names one; else drawn.
        relay = self.connected_relay() or 1 + int(choice * len(self.relay_holds))
        if kind == "link-down":
            span = w.span(kind)
            down = time.monotonic()
            w.network_gone()
            w.path_fault(+1)
            self.rig.client_link(False)
            detail = f"for {duration:.0f}s"
            self.timed(kind, duration, lambda: self.network_return(down, span, None), detail, span)
        elif kind == "lan-move":
            network = AWAY[int(choice * len(AWAY))]
            span = w.span(kind)
            w.path_fault(+1)
            self.move(network, span)
            detail = f"to {network} for {duration:.0f}s"
            self.timed(kind, duration, lambda: self.move("home", span), detail, span)
        elif kind == "relay-withdrawn":
            name = self.rig.relay_name(relay)
            span = w.span(kind, name)
            self.relay_stops.append(time.monotonic())
            w.path_fault(+1)
            self.rig.relay_listed(relay, False)
            self.hold_relay(relay, kind)
            detail = f"{name} for {duration:.0f}s"
            self.timed(kind, duration, lambda: self.relay_restored(relay), detail, span)
        elif kind == "relay-rekeyed":
            name = self.rig.relay_name(relay)
            w.span(kind, name, instant=True)
            self.relay_stops.append(time.monotonic())
            w.path_fault(0)
            self.rig.relay_rekey(relay)
            detail = name
        elif kind == "control-plane":
            mode = CONTROL_PLANE_MODES[int(choice * len(CONTROL_PLANE_MODES))]
            span = w.span(kind)
            if mode == "expired":
                # The relays stop serving the account: the path to them is cut.
                w.path_fault(+1)
                self.rig.account_expired(True)
                self.timed(kind, duration, self.paid_again, f"{mode} for {duration:.0f}s", span)
            else:
                self.rig.api_answer(mode)
                self.timed(kind, duration, lambda: self.rig.api_answer(None), f"{mode} for {duration:.0f}s", span)
            detail = f"{mode} for {duration:.0f}s"
        w.event(f"  done: {kind} {detail}")

    def network_return(self, down, span, network):
        """The link comes back; for a move, on the network it moves to."""
        if network is None:
            self.rig.client_link(True)
        self.world.network_back(down, span, network)
        if network in (None, "home"):
            self.world.path_fault(-1)

    def move(self, network, span):
        down = time.monotonic()
        self.world.network_gone()
        self.rig.client_move(network)
        self.world.network_back(down, span, network)
        if network == "home":
            self.world.path_fault(-1)

    def paid_again(self):
        self.rig.account_expired(False)
        self.world.path_fault(-1)

    def relay_restored(self, n):
        self.rig.relay_listed(n, True)
        self.release_relay(n, "relay-withdrawn")
        self.world.path_fault(-1)

    def restart_service(self, sig, pause):
        w = self.world
        self.stopping = True
        with w.lock:
            w.service_signalled_at = time.monotonic()
        self.touch()
        status = self.rig.stop_service(sig)
        with w.lock:
            w.service_signalled_at = time.monotonic()
        self.stopping = False
        name = "SIGKILL" if sig == signal.SIGKILL else "SIGTERM"
        if sig != signal.SIGKILL and status is None:
            w.violate("service", "SIGTERM did not end the service within 120 s")
        elif sig != signal.SIGKILL and status != 0:
            w.violate("service", f"SIGTERM ended the service with status {status}, not 0")
        time.sleep(pause)
        if sig == signal.SIGKILL:
            # The references the killed process held in memory only are lost
            # with it, by design; none other may stay behind. Those it can
            # have held are the ones taken since it started (a packet-filter
            # call it left running may still take one in the pause): an older
            # one still there was left behind before.
            record = self.read_state()
            kept = record.get("pf_token") if record else None
            w.excused_tokens.update(t for t in self.pf_tokens()
                                    if t != kept and t.isdigit() and int(t) >= self.first_token)
        self.start_service()
        return f"({name}, exit status {status}), restarted after {pause:.1f}s"

    def revert_all(self):
        for kind, (_, revert, detail) in list(self.active.items()):
            del self.active[kind]
            revert()
            self.world.event(f"fault over: {kind} {detail}")

    # --- actions -------------------------------------------------------------
    def act(self, label, args):
        if self.world.inflight is not None:
            return
        args = [self.rig.account if a is None else a for a in args]
        self.command(label, args)

    def command(self, label, args, wait=False):
        w = self.world
        cmd = Command(label, args, time.monotonic())
        with w.lock:
            w.inflight = cmd
            w.commands.append(cmd)
            w.tunnel_touched_at = cmd.start
            w.lower_want(cmd)
        w.count("action:" + label)
        w.event(f"action: tindrell {' '.join(args)}")
        thread = threading.Thread(target=self.run_command, args=(cmd,), daemon=True)
        thread.start()
        if wait:
            thread.join()

    def run_command(self, cmd):
        w = self.world
        try:
            done = self.rig.cli(*cmd.args, timeout=300)
            rc, text = done.returncode, (done.stdout + done.stderr).strip()
        except Exception as e:
            rc, text = -1, str(e)
        end = time.monotonic()
        with w.lock:
            cmd.end = end
            cmd.uncertain = w.service_signalled_at >= cmd.start or rc not in (0, 1, 3)
            if cmd.label.startswith("kill-switch"):
                if cmd.uncertain:
                    w.ks_pending = True
                elif rc in (0, 1):
                    w.ks_ack = cmd.label.endswith("on")
            w.inflight = None
            w.tunnel_touched_at = end
        if rc != 0:
            w.count("failed:" + cmd.label)
        w.event(f"  done: tindrell {' '.join(cmd.args)} -> {rc} {text.splitlines()[-1][:90] if text else ''}")

    def wait_command(self, seconds=330):
        end = time.monotonic() + seconds
        while self.world.inflight is not None and time.monotonic() < end:
            self.idle(0.2)

    # --- observations the checks below use -------------------------------------
    def read_state(self):
        try:
            with open(os.path.join(self.rig.dir, "state", "state.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def pf_tokens(self):
        try:
            with open(os.path.join(self.rig.dir, "pf", "tokens")) as f:
                return {line.strip() for line in f if line.strip()}
        except OSError:
            return set()

    def next_token(self):
        """The number the packet filter gives its next enable reference."""
        try:
            with open(os.path.join(self.rig.dir, "pf", "next-token")) as f:
                return int(f.read().strip()) + 1
        except (OSError, ValueError):
            return 1001  # the kit's first

    def pf_rules(self):
        try:
            with open(os.path.join(self.rig.dir, "pf", "rules")) as f:
                return f.read().strip()
        except OSError:
            return ""

    def relay_peer_quantum(self):
        """The relays' peer with the latest handshake uses a preshared key."""
        best = None
        for n in self.relay_holds:
            done = self.rig.relay("wg", "show", self.rig.relay_if_of(n), "dump", n=n)
            for line in done.stdout.splitlines()[1:]:
                f = line.split("\t")
                if len(f) >= 5 and f[4].isdigit() and (best is None or int(f[4]) > int(best[4])):
                    best = f
        return best is not None and int(best[4]) > 0 and best[1] != "(none)"

    # --- invariant 4: recovery ---------------------------------------------------
    def recovery(self):
        w = self.world
        self.revert_all()
        self.wait_command()
        if self.rig.service is None:
            self.start_service()
        t0 = time.monotonic()
        record = self.read_state() or {}
        wanted = bool(record.get("should_connect")) and record.get("account_number") is not None
        if not wanted:
            w.event("faults stopped; no connection wanted")
            self.idle(3)
            return None
        deadline = t0 + RECOVERY
        if self.relay_stops:
            deadline = max(deadline, self.relay_stops[-1] + RELAY_NOTICE)
        status = w.last_status[2] if w.last_status else None
        state = (status or {}).get("tunnel", {}).get("state")
        if not record.get("protected") and state != "connected":
            deadline += self.backoff_allowance(t0)  # failed attempts without the kill switch back off
        w.event(f"faults stopped; a connection is wanted within {deadline - t0:.0f}s")
        while time.monotonic() < deadline:
            self.idle(1)
            if self.recovered(t0):
                w.check("recovery")
                took = time.monotonic() - t0
                w.event(f"recovered after {took:.0f}s")
                return took
            if w.stop.is_set():
                return None
        w.check("recovery")
        w.violate("recovery", f"no working post-quantum connection {deadline - t0:.0f}s after the faults stopped")
        return float("inf")  # counted only: the run goes on

    def backoff_allowance(self, t0):
        if not self.short or self.faults_started is None:
            return BACKOFF_LIMIT
        return longest_backoff(t0 - self.faults_started) + RECONNECT_CHECK

    def recovered(self, t0):
        w = self.world
        with w.lock:
            status = w.last_status
            engines = bool(w.engines)
            started = w.engine_started_at
            replies = [t for t in w.tunnel_replies if t > t0 and started is not None and t > started]
        if not status or status[0] <= t0 or status[2] is None:
            return False
        record = status[2]
        if record.get("tunnel", {}).get("state") != "connected" or record.get("quantum") is not True:
            return False
        return engines and bool(replies) and self.relay_peer_quantum()

    # --- invariant 5: the final stop ---------------------------------------------
    def final_stop(self):
        w = self.world
        self.revert_all()
        self.wait_command()
        # What the user wanted decides what the stop must keep, not what the
        # service wrote on its way out.
        wanted = self.read_state() or {}
        with w.lock:
            guarded = w.guarded_since is not None
        keep = bool(wanted.get("kill_switch") and wanted.get("should_connect") and (wanted.get("protected") or guarded))
        self.stopping = True
        with w.lock:
            w.service_signalled_at = time.monotonic()
        status = self.rig.stop_service(signal.SIGTERM)
        w.event(f"final stop: SIGTERM, exit status {status}")
        w.check("left-behind")
        if status is None:
            w.violate("service", "SIGTERM did not end the service within 120 s")
        if status != 0:
            w.violate("service", f"SIGTERM ended the service with status {status}, not 0")
        record = self.read_state() or {}
        # A connection made between the reading and the signal protects what
        # the user wanted too.
        if wanted.get("kill_switch") and wanted.get("should_connect") and record.get("kill_switch") and \
                record.get("should_connect") and record.get("protected"):
            keep = True
        left = []
        end = time.monotonic() + 5
        while True:
            left = self.left_behind(record, keep)
            if not left or time.monotonic() > end:
                break
            time.sleep(0.2)
        if left:
            w.violate("left-behind", "after the final stop: " + "; ".join(left))
        flows = self.rig.client("ping", "-c", "3", "-i", "0.2", "-W", "1", "-I", "en0", self.rig.inet_addr)
        if keep and flows.returncode == 0:
            w.violate("leak", "after a stop that keeps the kill switch, traffic flows outside the tunnel")
        if not keep and flows.returncode != 0:
            w.violate("open", "after a stop with no connection wanted, traffic outside the tunnel is blocked")
        return "kept the kill switch" if keep else "released everything"

    def left_behind(self, record, keep):
        w = self.world
        left = []
        with w.lock:
            engines = list(w.engines)
            utun = w.utun
            dirs = sorted(w.private_dirs)
            sockets = sorted(w.engine_sockets)
        if engines:
            left.append(f"engine processes {engines}")
        if utun:
            left.append(f"tunnel interface {utun}")
        routes = self.routes()
        if routes != self.routes_baseline:
            left.append(f"routes {routes.strip()!r}, before {self.routes_baseline.strip()!r}")
        with open(os.path.join(self.rig.dir, "resolv.conf")) as f:
            resolv = f.read()
        # Rules that stay keep the tunnel's servers with them, so that no name
        # is asked outside; the machine's own must then wait in the backup.
        own = [line.split()[1] for line in self.resolv_baseline.splitlines() if line.startswith("nameserver ")]
        backup = {entry[0]: entry[1] for entry in record.get("dns_backup") or []}
        if resolv != self.resolv_baseline and not (keep and backup.get("Ethernet") == own):
            left.append(f"resolver file {resolv.strip()!r}, before {self.resolv_baseline.strip()!r}; "
                        f"backup {backup}")
        elif not keep and backup:
            left.append(f"a DNS backup {backup} is kept though the servers were put back")
        stale = [d for d in dirs if os.path.exists(d)]
        if stale:
            seen = ", ".join(f"{d} (engine {w.private_dirs[d][0]}, from {w.stamp(w.private_dirs[d][1])})"
                             for d in stale)
            left.append(f"engine folders {seen}")
        for path, inode in sockets:
            try:
                ours = os.stat(path).st_ino == inode
            except OSError:
                continue
            if ours and not self.rig.listening(path):
                left.append(f"engine socket {path}")
        tokens = self.pf_tokens()
        allowed = set(w.excused_tokens)
        if keep and record.get("pf_token"):
            allowed.add(record["pf_token"])
        extra = sorted(tokens - allowed)
        if extra:
            left.append(f"pf enable references {extra} (kept by design: {sorted(allowed & tokens)})")
        rules = self.pf_rules()
        if keep and (not rules or record.get("pf_token") not in tokens):
            left.append(f"the kill switch should hold, but rules {bool(rules)}, token {record.get('pf_token')} "
                        f"of {sorted(tokens)}")
        if not keep and rules:
            left.append("kill-switch rules still loaded")
        if keep and not (record.get("kill_switch") and record.get("should_connect") and record.get("protected")):
            shown = {k: record.get(k) for k in ("kill_switch", "should_connect", "protected")}
            left.append(f"the stop gave up the kill switch the connection wanted: the state file says {shown}")
        return left

    def tidy(self):
        """Removes the empty engine folders of this run's engines, so that a
        run that found them left behind does not leave them to the next."""
        for d in list(self.world.private_dirs):
            try:
                os.rmdir(d)
            except OSError:
                pass
