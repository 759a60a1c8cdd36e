#!/usr/bin/env python3
"""The soak's own judgement, without a rig: which network returns it judges,
when a Connected without traffic is called out, and that a seed draws the
short run's faults and actions the same with the laptop's day on or off."""

import os
import sys
import time
import unittest
from unittest import mock

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from soaklib import driver as driver_mod  # noqa: E402
from soaklib import observers  # noqa: E402
from soaklib.world import Command, NetworkReturn, Violation, World  # noqa: E402


class FakeRig:
    dir = "/nonexistent"
    relays = 2
    tunnel_dns = "10.64.0.1"

    @staticmethod
    def relay_name(n):
        return f"rig-se-{n}"


def world_with_return(now, relay="rig-se-1"):
    """A world whose network went 25 s ago for 3 s, with traffic through
    the tunnel before, and a watcher that saw the connection wanted."""
    w = World(1)
    span = w.span("link-down")
    span.start, span.end = now - 25, now - 22
    w.tunnel_replies.extend([now - 30, now - 27])
    r = NetworkReturn(now - 25, now - 22, None, span, relay)
    w.network_returns.append(r)
    watcher = observers.NetworkReturnWatcher(w, FakeRig())
    watcher.wants = [(now - 26 + i, True) for i in range(26)]
    return w, watcher, r


def add_span(w, kind, start, end, relay=None):
    s = w.span(kind, relay)
    s.start, s.end = start, end


class NetworkReturnExcuses(unittest.TestCase):
    def test_which_returns_are_judged(self):
        # (case, change to the world, excuse or None when judged)
        cases = [
            ("nothing else went on", lambda w, wt, n: None, None),
            ("a post-quantum fault does not stop a tunnel", lambda w, wt, n: add_span(w, "pq", n - 24, n - 10),
             None),
            ("a route move on the same network neither", lambda w, wt, n: add_span(w, "route", n - 40, None), None),
            ("another relay than the one in use withdrawn",
             lambda w, wt, n: add_span(w, "relay-withdrawn", n - 24, None, "rig-se-2"), None),
            ("a fault long over", lambda w, wt, n: add_span(w, "api", n - 100, n - 60), None),
            ("the relay in use withdrawn",
             lambda w, wt, n: add_span(w, "relay-withdrawn", n - 24, None, "rig-se-1"), "relay-withdrawn"),
            ("the relay in use re-keyed before the network went",
             lambda w, wt, n: add_span(w, "relay-rekeyed", n - 50, n - 50, "rig-se-1"), "relay-rekeyed"),
            ("the control plane failing ended just before",
             lambda w, wt, n: add_span(w, "control-plane", n - 70, n - 40), "control-plane"),
            ("the service killed meanwhile", lambda w, wt, n: add_span(w, "service-kill", n - 10, n - 10),
             "service-kill"),
            ("no traffic before the network went", lambda w, wt, n: w.tunnel_replies.clear(),
             "no tunnel traffic before"),
            ("the state file says no connection is wanted",
             lambda w, wt, n: wt.wants.append((n - 5, False)), "not wanted (state file)"),
            ("the user disconnected", lambda w, wt, n: w.commands.append(Command("disconnect", [], n - 20)),
             "disconnect, logout or login"),
            ("the link dropped again",
             lambda w, wt, n: w.network_returns.append(NetworkReturn(n - 15, n - 12, None, None, None)),
             "the network went again"),
        ]
        for name, change, expected in cases:
            with self.subTest(name):
                now = time.monotonic()
                w, watcher, r = world_with_return(now)
                change(w, watcher, now)
                self.assertEqual(watcher.excuse(r, now - 2), expected)

    def test_a_return_without_traffic_is_a_violation_once_20s_pass(self):
        now = time.monotonic()
        w, watcher, r = world_with_return(now)
        self.assertRaises(Violation, watcher.judge, r, now)
        self.assertEqual(w.violation[0], "network-return")

    def test_traffic_in_time_passes_and_a_name_is_needed_when_one_was_asked(self):
        now = time.monotonic()
        w, watcher, r = world_with_return(now)
        w.tunnel_replies.append(r.back + 5)
        watcher.dns_asked.append(r.back + 1)
        self.assertRaises(Violation, watcher.judge, r, now)  # the tunnel's DNS never answered
        w, watcher, r = world_with_return(now)
        w.tunnel_replies.append(r.back + 5)
        watcher.dns_asked.append(r.back + 1)
        watcher.dns_answers.append(r.back + 6)
        self.assertTrue(watcher.judge(r, now))
        self.assertEqual(w.counts["check:network-return"], 1)


class FakeClock:
    def __init__(self):
        self.t = 1000.0

    def monotonic(self):
        return self.t


class StaleConnectedLimit(unittest.TestCase):
    def run_stale(self, seconds, rx_of, utun_of=lambda t: "utun4"):
        """Connected every second for `seconds`; rx_of(t) gives the counter."""
        clock = FakeClock()
        w = World(1)
        w.count_only = {"stale-connected"}
        with mock.patch.object(observers, "time", clock), \
                mock.patch.object(observers, "read_rx", lambda name: rx_of(clock.t)):
            watcher = observers.StaleConnected(w, FakeRig())
            watcher.started = clock.t
            for i in range(int(seconds * 2) + 1):
                clock.t = 1000.0 + i * 0.5
                w.utun = utun_of(clock.t)
                if i % 2 == 0:
                    w.last_status = (clock.t, clock.t + 0.1, {"tunnel": {"state": "connected"}}, "")
                watcher.step()
        return w.counts["violation:stale-connected"]

    def test_the_limit(self):
        # (case, seconds, rx counter at t, tunnel interface at t, violations)
        cases = [
            ("traffic all along", 60, lambda t: int(t * 100), lambda t: "utun4", 0),
            ("30 s without traffic is allowed", 30, lambda t: 500, lambda t: "utun4", 0),
            ("32 s without traffic is not", 32, lambda t: 500, lambda t: "utun4", 1),
            ("traffic stops after 20 s, 32 s more", 52, lambda t: min(t, 1020.0) * 10, lambda t: "utun4", 1),
            ("a new tunnel counts afresh", 50, lambda t: 500, lambda t: "utun4" if t < 1025 else "utun5", 0),
            ("no tunnel interface at all", 40, lambda t: None, lambda t: None, 1),
        ]
        for name, seconds, rx_of, utun_of, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.run_stale(seconds, rx_of, utun_of), expected)


class SeededDraws(unittest.TestCase):
    def test_the_laptops_day_leaves_the_other_draws_alone(self):
        def draws(day):
            d = driver_mod.Driver(World(4242), FakeRig(), day=day)
            taken = []
            d.idle = lambda seconds: None
            d.inject = lambda kind, params: taken.append((kind, params))
            d.act = lambda label, args: taken.append((label,))
            clock = iter(x * 0.01 for x in range(10 ** 6))
            with mock.patch.object(driver_mod.time, "monotonic", lambda: next(clock)):
                d.faults_phase(50)
            if day:  # and the day's own draws come all the same
                d.day_gap()
            return taken

        self.assertEqual(draws(False), draws(True))
        self.assertTrue(driver_mod.Driver(World(1), FakeRig(), day=True).day_faults)
        self.assertFalse(driver_mod.Driver(World(1), FakeRig(), short=True, day=False).day_faults)


if __name__ == "__main__":
    unittest.main()
