"""How fast a run ends, each way in each executor: the seconds from the last Ctrl-C (sent to the
script's process group, as a terminal does) to the result, and from a background run's last line
to the process's exit. Prints one table; medians of --repeats runs.

    python benchmarks/run_endings.py [--repeats 3] [--modes serial threads processes dask]
"""

import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
from run_endings_script import drive  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--modes", nargs="+", default=["serial", "threads", "processes", "dask"])
    parser.add_argument("--endings", nargs="+", default=["press", "press2", "worker_dies", "background_exit"])
    args = parser.parse_args()
    print(f"{'mode':10} {'ending':16} {'median s':>9}  last answer")
    for mode in args.modes:
        for ending in args.endings:
            if ending == "worker_dies" and mode != "processes":
                continue
            runs = [drive(mode, ending) for _ in range(args.repeats)]
            print(f"{mode:10} {ending:16} {statistics.median(s for s, _ in runs):9.2f}  {runs[-1][1]}", flush=True)


if __name__ == "__main__":
    main()
