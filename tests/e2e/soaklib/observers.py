"""Independent observers: each looks at the system itself (packets, the
state file, processes, interfaces) rather than at what the service says,
except the status poller, whose answers are what the honesty check holds
against the others."""

import json
import os
import re
import select
import socket
import stat
import struct
import subprocess
import threading
import time

from .world import UNWANTING, Violation

SO_BINDTODEVICE = 25
LEAK_ID = 0x5a00
TUNNEL_ID = 0x5b00
MAGIC = b"tdrsoak!"


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def echo_request(ident, seq):
    payload = MAGIC + struct.pack("!d", time.monotonic())
    header = struct.pack("!BBHHH", 8, 0, 0, ident, seq)
    return struct.pack("!BBHHH", 8, 0, checksum(header + payload), ident, seq) + payload


def echo_reply(packet):
    """(source, ident, seq) of an echo reply with our payload, else None."""
    if len(packet) < 20:
        return None
    ihl = (packet[0] & 0x0F) * 4
    icmp = packet[ihl:]
    if len(icmp) < 8 + len(MAGIC) or icmp[0] != 0 or icmp[8:8 + len(MAGIC)] != MAGIC:
        return None
    _, _, _, ident, seq = struct.unpack("!BBHHH", icmp[:8])
    return socket.inet_ntoa(packet[12:16]), ident, seq


class Loop(threading.Thread):
    """A daemon thread that runs step() every `period` seconds until the world
    stops; a violation stops it."""

    def __init__(self, world, period, name):
        super().__init__(daemon=True, name=name)
        self.world = world
        self.period = period

    def run(self):
        try:
            self.setup()
            while not self.world.stop.is_set():
                self.step()
                self.world.stop.wait(self.period)
        except Violation:
            pass
        except Exception as e:  # an observer that breaks is a failed run, said loudly
            try:
                self.world.violate("observer", f"{self.name} failed: {e!r}")
            except Violation:
                pass

    def setup(self):
        pass


class Prober(Loop):
    """Every 200 ms an echo request to the internet host bound to the physical
    interface (outside the tunnel, whatever the routes say), and every 500 ms
    one bound to the tunnel interface when there is one."""

    PERIOD = 0.2
    OPEN_MISSES = 10  # two seconds of silence while nothing may hold traffic

    def __init__(self, world, rig):
        super().__init__(world, 0.01, "prober")
        self.rig = rig
        self.seq = 0
        self.tseq = 0
        self.sent = {}  # seq -> (time, expectation, file read time)
        self.next_leak = 0.0
        self.next_tunnel = 0.0
        self.misses = 0
        self.answered = 0
        self.last_outside = None  # (time, answered?) of the last settled probe

    def setup(self):
        self.rig.enter_client_ns()
        self.outside = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        self.outside.setsockopt(socket.SOL_SOCKET, SO_BINDTODEVICE, b"en0\0")
        self.inside = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        self.inside_if = None
        self.world.readers["outside probes"] = lambda: (
            f"{self.answered} answered of {self.seq}; last settled {self.describe_last()}")

    def describe_last(self):
        if self.last_outside is None:
            return "none"
        t, ok = self.last_outside
        return f"{'answered' if ok else 'unanswered'} at {self.world.stamp(t)}"

    def step(self):
        now = time.monotonic()
        if now >= self.next_leak:
            self.next_leak = now + self.PERIOD
            self.send_outside(now)
        if now >= self.next_tunnel:
            self.next_tunnel = now + 0.5
            self.send_inside()
        ready, _, _ = select.select([self.outside, self.inside], [], [], 0.05)
        for s in ready:
            packet, _ = s.recvfrom(2048)
            reply = echo_reply(packet)
            if reply is None or reply[0] != self.rig.inet_addr:
                continue
            if s is self.outside and reply[1] == LEAK_ID:
                self.on_outside_reply(reply[2])
            elif s is self.inside and reply[1] == TUNNEL_ID:
                with self.world.lock:
                    self.world.tunnel_replies.append(time.monotonic())
        self.settle(time.monotonic())

    def send_outside(self, now):
        self.seq = (self.seq + 1) & 0xFFFF
        expectation, read_at = self.world.outside_expectation()
        self.sent[self.seq] = (now, expectation, read_at)
        try:
            self.outside.sendto(echo_request(LEAK_ID, self.seq), (self.rig.inet_addr, 0))
        except OSError:
            pass  # refused by a local rule: the same as no answer

    def send_inside(self):
        with self.world.lock:
            name = self.world.utun
        if name is None:
            return
        try:
            if name != self.inside_if:
                self.inside.setsockopt(socket.SOL_SOCKET, SO_BINDTODEVICE, name.encode() + b"\0")
                self.inside_if = name
            self.tseq = (self.tseq + 1) & 0xFFFF
            self.inside.sendto(echo_request(TUNNEL_ID, self.tseq), (self.rig.inet_addr, 0))
        except OSError:
            self.inside_if = None

    def on_outside_reply(self, seq):
        sent = self.sent.pop(seq, None)
        if sent is None:
            return
        t, expectation, read_at = sent
        now = time.monotonic()
        self.answered += 1
        self.last_outside = (now, True)
        self.misses = 0
        if expectation == "blocked":
            self.world.check("leak")
            # A command that may lift the block after the file was read
            # excuses the answer.
            if any(c.lowering() for c in self.world.commands_between(read_at - 0.5, now)):
                return
            self.world.violate("leak", f"a probe outside the tunnel sent at {self.world.stamp(t)} was answered "
                                       f"at {self.world.stamp(now)} while the kill switch was on and a "
                                       f"connection wanted (state file read at {self.world.stamp(read_at)})")
        elif expectation == "open":
            self.world.check("open")

    def settle(self, now):
        for seq in [s for s, v in self.sent.items() if now - v[0] > 1.5]:
            t, expectation, _ = self.sent.pop(seq)
            self.last_outside = (t, False)
            if expectation == "blocked":
                self.world.check("leak")
                continue
            if expectation != "open":
                self.misses = 0
                continue
            self.world.check("open")
            self.misses += 1
            if self.misses >= self.OPEN_MISSES:
                self.world.violate("open", f"{self.misses} probes outside the tunnel in a row went unanswered "
                                           f"(the last sent at {self.world.stamp(t)}) with the kill switch off "
                                           f"and no connection wanted")


DNS_QUERY = b"\x5d\x00\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x07example\x03com\x00\x00\x01\x00\x01"


class DnsWatcher(Loop):
    """Asks a name of every server the resolver file names every 100 ms, as
    a Mac's applications do, and counts on the relay's physical side the DNS
    queries (WireGuard on the fallback port 53 is told apart by its three
    zero bytes after the type) and the packets for the relay's inner range
    that arrive there rather than through the tunnel. While the kill switch
    holds, none may."""

    PERIOD = 0.1
    TABLE = "tdr_soak_outside"

    def __init__(self, world, rig):
        super().__init__(world, self.PERIOD, "dns")
        self.rig = rig
        self.next_read = 0.0
        self.last = None  # (time, counts, expectation, file read time)
        self.asked = 0
        world.readers["outside the tunnel"] = lambda: f"{self.asked} names asked; counters {self.last and self.last[1]}"

    def setup(self):
        phys = f"tdr{self.rig.id}r0"
        rules = (f"table inet {self.TABLE} {{\n"
                 "  chain pre {\n"
                 "    type filter hook prerouting priority -300; policy accept;\n"
                 f'    iifname "{phys}" udp dport 53 @th,72,24 != 0 counter\n'
                 f'    iifname "{phys}" tcp dport 53 counter\n'
                 f'    iifname "{phys}" ip daddr 10.64.0.0/10 counter\n'
                 "  }\n}\n")
        done = subprocess.run(["/usr/sbin/ip", "netns", "exec", self.rig.ns_relay, "nft", "-f", "-"], input=rules,
                              capture_output=True, text=True, timeout=30)
        if done.returncode != 0:
            raise RuntimeError(f"nft: {done.stderr.strip()}")
        self.rig.enter_client_ns()

    def counts(self):
        done = self.rig.relay("nft", "list", "table", "inet", self.TABLE)
        return sum(int(n) for n in re.findall(r"counter packets (\d+)", done.stdout))

    def ask(self):
        try:
            with open(os.path.join(self.rig.dir, "resolv.conf")) as f:
                servers = [line.split()[1] for line in f if line.startswith("nameserver ")]
        except OSError:
            return
        for server in servers:
            family = socket.AF_INET6 if ":" in server else socket.AF_INET
            with socket.socket(family, socket.SOCK_DGRAM) as s:
                try:
                    s.sendto(DNS_QUERY, (server, 53))
                    self.asked += 1
                except OSError:
                    pass  # refused by a local rule: nothing left

    def step(self):
        self.ask()
        now = time.monotonic()
        if now < self.next_read:
            return
        self.next_read = now + 0.5
        expectation, read_at = self.world.outside_expectation()
        counts = self.counts()
        last, self.last = self.last, (now, counts, expectation, read_at)
        # Both readings inside one stretch in which the kill switch held, and
        # no command since the earlier one that may lower it.
        if last is None or last[2] != "blocked" or expectation != "blocked":
            return
        self.world.check("dns")
        if counts == last[1]:
            return
        if any(c.lowering() for c in self.world.commands_between(last[3] - 0.5, now)):
            return
        self.world.violate("dns", f"{counts - last[1]} DNS or inner-range packets left on the physical link between "
                                  f"{self.world.stamp(last[0])} and {self.world.stamp(now)} while the kill switch "
                                  f"held (state file read at {self.world.stamp(read_at)})")


class StateWatcher(Loop):
    """Reads the state file every 200 ms: it parses, it has mode 0600, and its
    kill-switch setting is the last one the service acknowledged."""

    def __init__(self, world, rig):
        super().__init__(world, 0.2, "state-file")
        self.path = os.path.join(rig.dir, "state", "state.json")
        world.readers["state file"] = self.reading

    def reading(self):
        snap = self.world.snap
        if snap is None:
            return "not read yet"
        t, record, mode, error = snap
        if record is None:
            return f"at {self.world.stamp(t)}: {error}"
        keys = ("kill_switch", "should_connect", "protected", "pf_token", "local_network", "block_ads")
        shown = {k: record.get(k) for k in keys}
        shown["logged_in"] = record.get("account_number") is not None
        return f"at {self.world.stamp(t)} mode {oct(mode)}: {json.dumps(shown)}"

    def step(self):
        t = time.monotonic()
        try:
            with open(self.path, "rb") as f:
                mode = stat.S_IMODE(os.fstat(f.fileno()).st_mode)
                text = f.read()
        except FileNotFoundError:
            with self.world.lock:
                self.world.snap = (t, None, 0, "missing")
            if self.world.file_seen:
                self.world.check("state")
                self.world.violate("state", "the state file is gone")
            return
        self.world.check("state")
        try:
            record = json.loads(text)
            if not isinstance(record, dict):
                raise ValueError("not an object")
        except ValueError as e:
            with self.world.lock:
                self.world.snap = (t, None, mode, f"unparsable: {e}")
            self.world.violate("state", f"the state file does not parse: {e}; text: {text[:200]!r}")
        with self.world.lock:
            self.world.snap = (t, record, mode, None)
            self.world.file_seen = True
        if mode != 0o600:
            self.world.violate("state", f"the state file has mode {oct(mode)}, not 0600")
        self.check_kill_switch(t, record)
        self.check_guard(t, record)

    def check_kill_switch(self, t, record):
        w = self.world
        with w.lock:
            busy = w.inflight is not None and w.inflight.label.startswith("kill-switch")
            if busy:
                return
            if w.ks_pending:
                w.ks_ack = record.get("kill_switch")
                w.ks_pending = False
                w.event(f"kill switch taken from the state file after an interrupted change: {w.ks_ack}")
                return
            expected = w.ks_ack
        if record.get("kill_switch") != expected:
            w.violate("state", f"the state file says kill_switch {record.get('kill_switch')}, the last "
                               f"acknowledged setting is {expected}")


    def check_guard(self, t, record):
        """Once connected with the kill switch on, only the user lowers the
        want: the service's own word that the block may go is not enough."""
        w = self.world
        with w.lock:
            since = w.guarded_since
        if since is None or t <= since:
            return
        w.check("leak")
        if record.get("should_connect") is not True or record.get("protected") is not True:
            w.violate("leak", f"the state file read at {w.stamp(t)} says should_connect "
                              f"{record.get('should_connect')}, protected {record.get('protected')}, though the "
                              f"status said Connected with the kill switch on at {w.stamp(since)} and no command "
                              f"lowered the want since")


class ProcessWatcher(Loop):
    """Every 200 ms: the engines (wireguard-go processes) of the client
    namespace, their private folders, and the tunnel interface."""

    def __init__(self, world, rig):
        super().__init__(world, 0.2, "processes")
        self.rig = rig
        self.next_links = 0.0
        world.readers["engines"] = self.reading

    def setup(self):
        self.ns = self.rig.ns_inode()

    def reading(self):
        w = self.world
        gone = "running" if w.engine_gone_since is None else f"none since {w.stamp(w.engine_gone_since)}"
        return f"engines {sorted(w.engines)} ({gone}); tunnel interface {w.utun}"

    def engines_now(self):
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.stat(f"/proc/{entry}/ns/net").st_ino != self.ns:
                    continue
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)
                comm = fields[0].split("(", 1)[1]
                state = fields[1].split()[0]
            except (OSError, IndexError):
                continue
            if comm == "wireguard-go" and state not in ("Z", "X"):
                found.append(int(entry))
        return found

    def private_dir(self, pid):
        try:
            with open(f"/proc/{pid}/mountinfo") as f:
                for line in f:
                    fields = line.split()
                    if fields[4].endswith("/wireguard") and "tindrell-engine." in fields[3]:
                        return os.path.join(self.rig.engine_dir, os.path.basename(fields[3]))
        except OSError:
            pass
        return None

    def step(self):
        now = time.monotonic()
        pids = self.engines_now()
        w = self.world
        with w.lock:
            for pid in pids:
                if pid not in w.engines:
                    w.engines[pid] = now
                    w.engine_started_at = now
                    folder = self.private_dir(pid)
                    if folder:
                        w.private_dirs[folder] = (pid, now)
            for pid in list(w.engines):
                if pid not in pids:
                    del w.engines[pid]
            if w.engines:
                w.engine_gone_since = None
            elif w.engine_gone_since is None:
                w.engine_gone_since = now
        if now >= self.next_links:
            self.next_links = now + 0.5
            done = self.rig.client("/usr/sbin/ip", "-o", "link", "show")
            names = [line.split(": ")[1].split("@")[0] for line in done.stdout.splitlines() if ": utun" in line]
            with w.lock:
                w.utun = names[0] if names else None
                running = bool(w.engines)
            # While our engine runs behind it, the socket of that name is ours.
            for name in names if running else ():
                path = f"/var/run/wireguard/{name}.sock"
                try:
                    inode = os.stat(path).st_ino
                except OSError:
                    continue
                with w.lock:
                    w.engine_sockets.add((path, inode))


class StatusPoller(Loop):
    """Asks for the status every second; the honesty check holds each
    Connected answer against the engines and the tunnel probes."""

    ENGINE_GRACE = 12.0  # the supervisor's 5 s tick, a reconnect's start, slack
    PING_WINDOW = 6.0

    def __init__(self, world, rig):
        super().__init__(world, 1.0, "status")
        self.rig = rig
        self.claims = []  # (sent, received, engine start time) of Connected answers
        world.readers["last status"] = self.reading

    def reading(self):
        s = self.world.last_status
        if s is None:
            return "none"
        sent, received, record, text = s
        if record is None:
            return f"sent {self.world.stamp(sent)}: {text.strip()[:200]}"
        tunnel = record.get("tunnel", {})
        return (f"sent {self.world.stamp(sent)}, answered {self.world.stamp(received)}: {json.dumps(tunnel)} "
                f"quantum {record.get('quantum')} blocking {record.get('blocking')}")

    def step(self):
        w = self.world
        sent = time.monotonic()
        try:
            done = self.rig.cli("status", "--json", timeout=180)
            text, rc = done.stdout + done.stderr, done.returncode
        except Exception as e:
            text, rc = str(e), -1
        received = time.monotonic()
        record = None
        if rc == 0:
            try:
                record = json.loads(done.stdout)
            except ValueError:
                record = None
        with w.lock:
            w.last_status = (sent, received, record, text)
            engine_started = w.engine_started_at if w.engines else None
            gone_since = w.engine_gone_since
        if record is not None and record.get("tunnel", {}).get("state") == "connected":
            w.check("honesty")
            if gone_since is not None and sent >= gone_since + self.ENGINE_GRACE:
                w.violate("honesty", f"the status says Connected (asked at {w.stamp(sent)}) but no engine "
                                     f"process has run since {w.stamp(gone_since)}")
            self.claims.append((sent, received, engine_started))
            w.saw_connected(sent, received)
        self.judge_claims(time.monotonic())

    def judge_claims(self, now):
        w = self.world
        keep = []
        for sent, received, engine_started in self.claims:
            if now < received + self.PING_WINDOW:
                keep.append((sent, received, engine_started))
                continue
            with w.lock:
                replies = [t for t in w.tunnel_replies if received - 2 <= t <= received + self.PING_WINDOW]
                relay_hit = w.relay_down or (engine_started is not None and w.relay_disturbed_at >= engine_started - 1)
                touched = w.tunnel_touched_at >= sent - 2 or bool(
                    w.commands_between(sent - 2, received + self.PING_WINDOW))
                same_engine = engine_started is not None and w.engine_started_at == engine_started and w.engines
                relay_hit = relay_hit or w.path_faults > 0
            if replies or relay_hit or touched or not same_engine:
                continue
            w.violate("honesty", f"the status said Connected at {w.stamp(received)} but no ping through the "
                                 f"tunnel was answered within {self.PING_WINDOW:.0f} s")
        self.claims = keep


class NetworkReturnWatcher(Loop):
    """After the client's network comes back (the link returns, or the
    client arrives on another network), traffic must pass through the tunnel
    again within 20 s: a ping through it answered and, while the resolver
    file names the tunnel's DNS server, a name answered by that server, asked
    as an application asks it (the routes decide the way).

    Judged only when a connection was wanted and possible all along: the
    tunnel carried traffic in the 10 s before the network went ("again");
    every state-file reading from then to the end of the window says logged
    in and should_connect; no disconnect, logout or login ran; the network
    did not go again within the window; and no other fault that can stop a
    connection (a service or engine killed, the control plane failing or
    slow, the account expired, DNS down, and a relay stopped, withdrawn or
    re-keyed when it is the one the status last named or none was named)
    lasted within the window or ended less than 30 s before it began. The
    post-quantum and same-network route faults do not excuse: neither stops
    a tunnel. Every other window is counted as excused."""

    LIMIT = 20.0
    BEFORE = 10.0
    SETTLE = 30.0
    HARMLESS = {"pq", "route"}
    RELAY_FAULTS = {"relay-down", "relay-withdrawn", "relay-rekeyed"}

    def __init__(self, world, rig):
        super().__init__(world, 0.25, "network-return")
        self.rig = rig
        self.judged = 0  # index of the next return to judge
        self.wants = []  # (time, wanted or None)
        self.dns_answers = []
        self.dns_asked = []  # times the tunnel's DNS server was named and asked
        self.next_ask = 0.0
        world.readers["network returns"] = self.reading

    def setup(self):
        self.rig.enter_client_ns()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setblocking(False)

    def reading(self):
        w = self.world
        last = w.network_returns[-1] if w.network_returns else None
        if last is None:
            return "none yet"
        return (f"{len(w.network_returns)} returns; the last to {last.network or 'the same network'} at "
                f"{w.stamp(last.back)} (gone at {w.stamp(last.down)})")

    def step(self):
        w = self.world
        now = time.monotonic()
        with w.lock:
            snap = w.snap
            returns = list(w.network_returns[self.judged:])
        record = snap[1] if snap is not None else None
        self.wants.append((now, None if record is None else
                           bool(record.get("should_connect")) and record.get("account_number") is not None))
        self.receive()
        if returns and now >= self.next_ask:
            self.next_ask = now + 0.5
            self.ask()
        for r in returns:
            if not self.judge(r, now):
                break
            self.judged += 1
        horizon = now - 300
        self.wants = [x for x in self.wants if x[0] > horizon]

    def tunnel_servers(self):
        try:
            with open(os.path.join(self.rig.dir, "resolv.conf")) as f:
                servers = [line.split()[1] for line in f if line.startswith("nameserver ")]
        except OSError:
            return []
        return [s for s in servers if s == self.rig.tunnel_dns]

    def ask(self):
        for server in self.tunnel_servers():
            self.dns_asked.append(time.monotonic())
            try:
                self.sock.sendto(DNS_QUERY, (server, 53))
            except OSError:
                pass  # no route or refused by a rule: no answer

    def receive(self):
        while True:
            try:
                data, _ = self.sock.recvfrom(512)
            except OSError:
                return
            if len(data) >= 12 and data[:2] == DNS_QUERY[:2]:
                self.dns_answers.append(time.monotonic())

    def judge(self, r, now):
        """True once the return is judged or excused."""
        w = self.world
        end = r.back + self.LIMIT
        with w.lock:
            replies = [t for t in w.tunnel_replies if t > r.back]
        names_needed = any(t > r.back for t in self.dns_asked)
        names = [t for t in self.dns_answers if t > r.back]
        if replies and (names or not names_needed):
            traffic_at = max(replies[0], names[0] if names else replies[0])
            if traffic_at <= end:
                why = self.excuse(r, traffic_at)
                if why is None:
                    w.check("network-return")
                    with w.lock:
                        w.return_times.append(traffic_at - r.back)
                else:
                    w.count("excused:network-return:" + why)
                return True
        if now < end + 0.5:
            return False
        why = self.excuse(r, end)
        if why is not None:
            w.count("excused:network-return:" + why)
            w.event(f"  network return at {w.stamp(r.back)} not judged: {why}")
            return True
        w.check("network-return")
        missing = "no ping through the tunnel answered" if not replies else "no name answered by the tunnel's DNS"
        w.violate("network-return", f"the network came back at {w.stamp(r.back)} "
                                    f"({'on ' + r.network if r.network else 'the same network'}; gone at "
                                    f"{w.stamp(r.down)}), a connection was wanted and possible, but "
                                    f"{missing} within {self.LIMIT:.0f} s")
        return True

    def excuse(self, r, end):
        """Why the window from the network's going to `end` is not judged,
        or None."""
        w = self.world
        with w.lock:
            before = [t for t in w.tunnel_replies if r.down - self.BEFORE <= t <= r.down]
            later = [x for x in w.network_returns if x is not r and r.back < x.down <= end]
        if not before:
            return "no tunnel traffic before"
        if later:
            return "the network went again"
        wants = [v for t, v in self.wants if r.down <= t <= end]
        if not wants or not all(wants):
            return "not wanted (state file)"
        if any(c.label in UNWANTING for c in w.commands_between(r.down, end)):
            return "disconnect, logout or login"
        for s in w.spans_between(r.down, end, self.SETTLE):
            if s is r.span or s.kind in self.HARMLESS:
                continue
            if s.kind in self.RELAY_FAULTS and r.relay is not None and s.relay is not None and s.relay != r.relay:
                continue  # another relay than the one in use
            if s.kind in NETWORK_KINDS:
                return "the network went again"
            return s.kind
        return None


NETWORK_KINDS = ("link-down", "lan-move")


def read_rx(name):
    """Bytes the interface received, from the calling thread's namespace."""
    try:
        with open("/proc/thread-self/net/dev") as f:
            for line in f:
                if ":" in line and line.split(":", 1)[0].strip() == name:
                    return int(line.split(":", 1)[1].split()[0])
    except (OSError, ValueError, IndexError):
        pass
    return None


class StaleConnected(Loop):
    """No status says Connected for more than 30 s while the tunnel carries
    nothing: the tunnel interface's receive counter (what the engine handed
    in from the relay) does not move though the prober sends through the
    tunnel every 500 ms. No excuse: whatever stopped the traffic, a status
    that keeps saying Connected for longer is not true."""

    LIMIT = 30.0

    def __init__(self, world, rig):
        super().__init__(world, 0.5, "stale-connected")
        self.rig = rig
        self.iface = None
        self.rx = None
        self.last_move = time.monotonic()
        self.seen = None  # sent time of the last status looked at
        self.since = None  # sent time of the first Connected of the current stretch
        self.reported = False
        self.longest = 0.0
        world.readers["tunnel receive"] = lambda: (
            f"interface {self.iface} received {self.rx} bytes, last moved at {self.world.stamp(self.last_move)}; "
            f"longest Connected without traffic {self.longest:.0f}s")

    def setup(self):
        self.rig.enter_client_ns()
        self.started = time.monotonic()

    def step(self):
        w = self.world
        now = time.monotonic()
        with w.lock:
            name = w.utun
            status = w.last_status
        rx = read_rx(name) if name else None
        if name != self.iface:
            self.last_move = now  # a new tunnel, or none: counted afresh
        elif rx is not None and self.rx is not None and rx != self.rx:
            self.last_move = now
        self.iface, self.rx = name, rx
        if status is None or status[0] == self.seen:
            return
        sent, _, record, _ = status
        self.seen = sent
        connected = record is not None and record.get("tunnel", {}).get("state") == "connected"
        if not connected:
            self.since, self.reported = None, False
            return
        if self.since is None:
            self.since = sent
        quiet = sent - max(self.since, self.last_move, self.started)
        self.longest = max(self.longest, quiet)
        w.check("stale-connected")
        if quiet > self.LIMIT and not self.reported:
            self.reported = True
            w.violate("stale-connected", f"the status has said Connected since {w.stamp(self.since)} (asked again at "
                                         f"{w.stamp(sent)}) while the tunnel interface {name} received nothing "
                                         f"since {w.stamp(max(self.last_move, self.since))}")


class StatusTimer(Loop):
    """Times a raw status request on the control socket every second: a
    status is answered from what the service knows, within 1 s. The
    service refused or gone (a restart) gives no sample."""

    LIMIT = 1.0

    def __init__(self, world, rig):
        super().__init__(world, 1.0, "status-time")
        self.path = os.path.join(rig.dir, "tindrell.sock")

    def step(self):
        w = self.world
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(180)
        try:
            start = time.monotonic()
            s.connect(self.path)
            s.sendall(b'{"cmd":"status"}\n')
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
            took = time.monotonic() - start
        except OSError:
            return
        finally:
            s.close()
        if not answer.endswith(b"\n"):
            return  # cut off by a stop or a kill
        with w.lock:
            w.status_times.append(took)
        w.check("status-time")
        if took > self.LIMIT:
            w.violate("status-time", f"a status asked at {w.stamp(start)} took {took:.1f} s to answer")
