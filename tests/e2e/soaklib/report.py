"""What a run prints: a violation with everything needed to look into it,
and the summary table."""

import collections
import os
import shutil
import time

INVARIANTS = [("leak", "1 leak: no answer outside the tunnel while the kill switch holds"),
              ("honesty", "2 honesty: Connected means an engine and a working tunnel"),
              ("state", "3 state file: parses, 0600, last acknowledged kill switch"),
              ("recovery", "4 recovery: a wanted connection is back after the faults"),
              ("left-behind", "5 nothing left behind after the final stop"),
              ("open", "6 traffic flows with the kill switch off and nothing wanted"),
              ("dns", "7 dns: no name asked outside the tunnel while the kill switch holds"),
              ("network-return", "8 tunnel traffic within 20 s of the network's return (wanted, possible)"),
              ("stale-connected", "9 no Connected for over 30 s while the tunnel carries nothing"),
              ("status-time", "10 every status answered within 1 s"),
              ("service", "the service never ends unasked; SIGTERM ends it with 0"),
              ("observer", "the soak's own observers and driver")]


def print_violation(world, rig):
    invariant, text, when, events, readings = world.violation
    print("", flush=True)
    print(f"VIOLATION of {invariant} at {when} (seed {world.seed})")
    print(f"  {text}")
    print(f"  the run's 0.0s is {world.t0_wall:.3f} in the wall-clock times of kit.times and api.log")
    print("  last faults and actions:")
    for line in events:
        print(f"    {line}")
    print("  observers' readings:")
    for name, value in readings.items():
        print(f"    {name}: {value}")
    for name in ("daemon.log", "kit.log", "api.log", "pq.log"):
        path = os.path.join(rig.dir, name)
        try:
            with open(path, errors="replace") as f:
                lines = f.readlines()[-15:]
        except OSError:
            continue
        print(f"  ----- {name} (last {len(lines)} lines)")
        for line in lines:
            print(f"    {line.rstrip()}")
    kept = keep_logs(world, rig)
    if kept:
        print(f"  the rig's files (logs, kit calls, pf rules) are kept in {kept}")
    print("  replay: the command in the run's first line", flush=True)


def keep_logs(world, rig):
    """A copy of the rig's plain files, which the rig's teardown removes."""
    dest = f"{rig.dir}-soak-seed{world.seed}"
    shutil.rmtree(dest, ignore_errors=True)
    try:
        shutil.copytree(rig.dir, dest, ignore=lambda d, names: [
            n for n in names if not (os.path.isdir(os.path.join(d, n)) or os.path.isfile(os.path.join(d, n)))])
    except (OSError, shutil.Error):
        return None
    return dest


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))]


def print_table(worlds):
    counts = collections.Counter()
    times = []
    returns = []
    count_only = set()
    for w in worlds:
        counts.update(w.counts)
        times += w.status_times
        returns += w.return_times
        count_only |= w.count_only
    seeds = ", ".join(str(w.seed) for w in worlds)
    minutes = sum((w.ended or time.monotonic()) - w.t0 for w in worlds) / 60
    print("")
    print(f"soak summary: seeds {seeds}; {minutes:.1f} minutes")
    rows = [("faults injected", "", "")]
    for key in sorted(k for k in counts if k.startswith("fault:")):
        rows.append(("", key[6:], str(counts[key])))
    rows.append(("faults, total", "", str(sum(v for k, v in counts.items() if k.startswith("fault:")))))
    rows.append(("actions (failed)", "", ""))
    for key in sorted(k for k in counts if k.startswith("action:")):
        label = key[7:]
        rows.append(("", label, f"{counts[key]} ({counts['failed:' + label]})"))
    rows.append(("actions, total", "", str(sum(v for k, v in counts.items() if k.startswith("action:")))))
    rows.append(("invariant checks (violations)", "", ""))
    for key, label in INVARIANTS:
        shown = label + (" [count only]" if key in count_only else "")
        rows.append(("", shown, f"{counts['check:' + key]} ({counts['violation:' + key]})"))
        if key == "network-return":
            if returns:
                rows.append(("", "  traffic again after p50 / max",
                             f"{percentile(returns, 50):.1f} / {max(returns):.1f}s"))
            for reason in sorted(k for k in counts if k.startswith("excused:network-return:")):
                rows.append(("", f"  not judged: {reason.split(':', 2)[2]}", str(counts[reason])))
        if key == "status-time" and times:
            rows.append(("", "  status time p50 / p99 / max",
                         f"{percentile(times, 50):.2f} / {percentile(times, 99):.2f} / {max(times):.2f}s"))
    rows.append(("violations, total", "", str(sum(v for k, v in counts.items() if k.startswith("violation:")))))
    width = max(len(r[1]) for r in rows)
    for a, b, c in rows:
        if a:
            print(f"  {a:<{width + 2}}{c:>12}" if not b else "")
            continue
        print(f"    {b:<{width}}{c:>12}")
    for w in worlds:
        for invariant, texts in w.counted.items():
            print(f"  counted, not failing: {invariant} (seed {w.seed}), the first {len(texts)}:")
            for text in texts:
                print(f"    {text}")
