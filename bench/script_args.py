"""Command-line arguments shared by bench.py and its helper scripts, which
it starts in processes of their own. Standard library only: a helper
may have to set up its process (CPU affinity) before numpy or JAX load."""
import argparse

SEED = 20240611


def sized_parser(doc, min_time):
    """A parser for --sizes, --parity, --min-time and --seed, described by the
    first paragraph of `doc`."""
    ap = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    ap.add_argument("--sizes", required=True, help="comma-separated POINTSxPHASES")
    ap.add_argument("--parity", type=int, default=0, choices=(0, 1))
    ap.add_argument("--min-time", type=float, default=min_time)
    ap.add_argument("--seed", type=int, default=SEED)
    return ap


def parse_sizes(text):
    """[(points, phases), ...] from a comma-separated POINTSxPHASES list."""
    out = []
    for part in text.split(","):
        part = part.strip().lower()
        if not part:
            continue
        nx, nphi = part.split("x")
        out.append((int(nx), int(nphi)))
    return out


def format_sizes(sizes):
    """The --sizes argument for a list of (points, phases)."""
    return ",".join(f"{nx}x{nphi}" for nx, nphi in sizes)
