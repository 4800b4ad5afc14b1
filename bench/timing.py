"""Timing: repeated runs of one call, wall and CPU time, pooled over rounds.
Standard library only, so that every helper script can use it."""
import statistics
import time

SPIN_SETTLE_S = 0.3  # longer than libomp's default 200 ms spin-wait after a parallel region


def _summary(times, cpu):
    """Median, spread and cores kept busy of a list of timed runs."""
    return {
        "median_s": statistics.median(times),
        "min_s": min(times),
        "max_s": max(times),
        "runs": len(times),
        # CPU seconds per wall second: how many cores the run kept busy.
        "cores_busy": sum(cpu) / sum(times) if sum(times) > 0 else None,
    }


def timed_runs(fn, min_time, min_runs, max_runs, max_total, block=None):
    """Repeats fn() until min_time and min_runs are reached (or the caps).
    block(result), where given, waits for a result computed asynchronously."""
    times, cpu = [], []
    total = 0.0
    while True:
        c0 = time.process_time()
        t0 = time.perf_counter()
        out = fn()
        if block is not None:
            block(out)
        dt = time.perf_counter() - t0
        cpu.append(time.process_time() - c0)
        del out
        times.append(dt)
        total += dt
        if len(times) >= max_runs:
            break
        if total >= min_time and len(times) >= min_runs:
            break
        # Slow cases (the peers at the big sizes): stop early past the budget.
        if total >= max_total and len(times) >= 1:
            break
    return {**_summary(times, cpu), "all_s": times, "cpu_s": cpu}


def merge_runs(parts):
    """One timed_runs result from several rounds' samples."""
    times = [x for p in parts for x in p["all_s"]]
    cpu = [x for p in parts for x in p["cpu_s"]]
    return {**_summary(times, cpu), "round_medians_s": [p["median_s"] for p in parts],
            "all_s": times, "cpu_s": cpu}
