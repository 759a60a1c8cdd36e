"""What the driver did and what the observers saw, in one place, and the
first violation. Every time is time.monotonic()."""

import collections
import threading
import time

# Commands that may take the kill-switch rules away, or let a connection go.
LOWERING = {"disconnect", "logout", "login", "kill-switch off"}
# Commands after which no connection is wanted, or not with the same account.
UNWANTING = {"disconnect", "logout", "login"}
# After the network comes back, outside probes are judged again only once
# the link has settled.
NETWORK_SETTLE = 3.0


class Span:
    """One fault from its start to its end (None while it lasts; the start
    for a fault that is over at once), and the relay it hit, if one."""

    def __init__(self, kind, start, relay=None):
        self.kind = kind
        self.start = start
        self.end = None
        self.relay = relay

    def overlaps(self, start, end, settle, now):
        return self.start <= end and (self.end if self.end is not None else now) + settle >= start


class NetworkReturn:
    """The client's network went at `down` and is back (the same one or
    another) at `back`; `relay` is the relay the status last named."""

    def __init__(self, down, back, network, span, relay):
        self.down = down
        self.back = back
        self.network = network
        self.span = span
        self.relay = relay


class Violation(Exception):
    pass


class Command:
    def __init__(self, label, args, start):
        self.label = label
        self.args = args
        self.start = start
        self.end = None
        self.uncertain = False  # the service was stopped or killed while it ran

    def lowering(self):
        return self.label in LOWERING


class World:
    def __init__(self, seed):
        self.seed = seed
        self.lock = threading.RLock()
        self.t0 = time.monotonic()
        # The rig's logs carry wall-clock times: a report gives both zeros.
        self.t0_wall = time.time()
        self.ended = None
        self.events = collections.deque(maxlen=16)
        self.commands = []
        self.inflight = None
        self.ks_ack = True  # the default record has the kill switch on
        self.ks_pending = False  # a kill-switch change whose outcome the file tells
        # When a status asked with no command running said Connected while the
        # acknowledged kill switch was on; None once a command lowers the want.
        # From then on the block must hold whatever the service's own
        # bookkeeping says, until the user lowers the want.
        self.guarded_since = None
        self.snap = None  # (read time, record or None, mode, error text)
        self.file_seen = False
        self.service_started_at = None
        self.service_signalled_at = -1e9
        self.engines = {}  # pid -> start time (monotonic, as first seen)
        self.engine_gone_since = None
        self.engine_started_at = None
        self.utun = None
        self.private_dirs = {}  # engine folder -> (engine pid, first seen)
        # The service's public engine sockets, as (path, inode): the folder is
        # the machine's, shared with every other rig and run, whose services
        # use the same interface names in their own namespaces.
        self.engine_sockets = set()
        self.relay_down = False
        self.relay_disturbed_at = -1e9
        self.tunnel_replies = collections.deque(maxlen=400)  # times of answered pings through the tunnel
        self.last_status = None  # (sent, received, record or None, text)
        self.tunnel_touched_at = -1e9  # a fault or command that may take the tunnel down
        self.excused_tokens = set()
        self.counts = collections.Counter()  # "fault:KIND", "action:KIND", "check:INVARIANT"
        self.violation = None
        # Invariants whose violations are counted and reported but neither
        # stop the run nor fail it; the first few texts of each.
        self.count_only = set()
        self.counted = collections.defaultdict(list)
        self.spans = []  # every fault as a Span
        self.network_returns = []
        self.network_down = False
        self.network_settled_at = 0.0
        self.path_faults = 0  # network and relay faults that last now
        self.status_times = []  # seconds each raw status request took
        self.return_times = []  # seconds from a judged network return to tunnel traffic
        self.stop = threading.Event()
        self.readers = {}  # name -> function giving an observer's reading, for reports

    def now(self):
        return time.monotonic()

    def stamp(self, t=None):
        return f"{(t if t is not None else self.now()) - self.t0:7.1f}s"

    def event(self, text):
        with self.lock:
            self.events.append(f"{self.stamp()} {text}")

    def count(self, key, n=1):
        with self.lock:
            self.counts[key] += n

    def check(self, invariant):
        self.count("check:" + invariant)

    def violate(self, invariant, text):
        with self.lock:
            if invariant in self.count_only:
                self.counts["violation:" + invariant] += 1
                if len(self.counted[invariant]) < 3:
                    self.counted[invariant].append(f"{self.stamp()} {text}")
                self.events.append(f"{self.stamp()} counted: {invariant}: {text[:120]}")
                return
            if self.violation is None:
                readings = {}
                for name, reader in self.readers.items():
                    try:
                        readings[name] = reader()
                    except Exception as e:  # a reading must never hide the violation
                        readings[name] = f"(unreadable: {e})"
                self.violation = (invariant, text, self.stamp(), list(self.events), readings)
                self.counts["violation:" + invariant] += 1
            self.stop.set()
        raise Violation(text)

    # --- faults ----------------------------------------------------------------
    def span(self, kind, relay=None, instant=False):
        with self.lock:
            span = Span(kind, self.now(), relay)
            if instant:
                span.end = span.start
            self.spans.append(span)
            return span

    def end_span(self, span):
        with self.lock:
            span.end = self.now()

    def spans_between(self, start, end, settle):
        """Faults that lasted, or had effects for `settle` seconds after, at
        any time within [start, end]."""
        now = self.now()
        with self.lock:
            return [s for s in self.spans if s.overlaps(start, end, settle, now)]

    def path_fault(self, delta):
        with self.lock:
            self.path_faults += delta
            self.relay_disturbed_at = self.now()

    def network_gone(self):
        with self.lock:
            self.network_down = True
            self.network_settled_at = float("inf")
            self.relay_disturbed_at = self.now()

    def network_back(self, down, span, network):
        with self.lock:
            now = self.now()
            self.network_down = False
            self.network_settled_at = now + NETWORK_SETTLE
            self.relay_disturbed_at = now
            status = self.last_status[2] if self.last_status else None
            tunnel = (status or {}).get("tunnel") or {}
            relay = tunnel.get("relay") if tunnel.get("state") == "connected" else None
            self.network_returns.append(NetworkReturn(down, now, network, span, relay))

    # --- commands ------------------------------------------------------------
    def commands_between(self, start, end):
        """Commands that ran at any time within [start, end]."""
        with self.lock:
            return [c for c in self.commands if c.start <= end and (c.end is None or c.end >= start)]

    def quiet_since(self, t):
        """No command ran since t and none runs now."""
        return not self.commands_between(t, self.now())

    # --- the want the kill switch guards ----------------------------------------
    def lower_want(self, cmd):
        """A command that may let the connection go or take the rules away
        starts: the block owes nothing to an earlier Connected any more."""
        with self.lock:
            if cmd.lowering() and self.guarded_since is not None:
                self.guarded_since = None
                self.event("  the kill switch guards no connection until the next Connected")

    def saw_connected(self, sent, received):
        """A status asked at `sent` said Connected at `received`: the service
        saved the connection as protected before it could say so, when the
        kill switch was on. Only with no command in between, so that the
        acknowledged setting is the one the tunnel was made with."""
        with self.lock:
            if (self.guarded_since is not None or not self.ks_ack or self.ks_pending
                    or self.commands_between(sent, received)):
                return
            self.guarded_since = received
            self.event("  connected with the kill switch on: the block must hold until the want is lowered")

    # --- what a probe outside the tunnel should get ----------------------------
    def outside_expectation(self):
        """'blocked' while the kill switch must hold, 'open' while nothing may
        hold traffic, None when neither is certain; with the file's read time."""
        now = self.now()
        with self.lock:
            snap = self.snap
            if snap is None or snap[1] is None or now - snap[0] > 1.5:
                return None, None
            # No link, or one that has just come back: nothing is certain.
            if now < self.network_settled_at:
                return None, None
            record = snap[1]
            since = snap[0] - 0.5
            guarded = self.guarded_since is not None
            if record.get("kill_switch") and record.get("should_connect") and (record.get("protected") or guarded):
                if any(c.lowering() for c in self.commands_between(since, now)):
                    return None, None
                return "blocked", snap[0]
            if record.get("kill_switch") is False and record.get("should_connect") is False:
                settled = now - 2.0
                if not self.quiet_since(settled) or self.service_signalled_at > settled:
                    return None, None
                if self.service_started_at is not None and self.service_started_at > now - 3.0:
                    return None, None
                return "open", snap[0]
            return None, None
