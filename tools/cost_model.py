#!/usr/bin/python3
"""Measures the cost model of any registered backend and writes resources/optimizer/<library>.json.

Builds the benchmark program bench_he_costs (unless --no-build), runs it for
the context code given (for example SEAL_CKKS) over the slot counts, and
writes one JSON object whose leaves are integers:

  time.<operation>.<slots>.<chain index>  microseconds of one operation
  size.<object>.<slots>.<chain index>     bytes of one serialized object

The output file is named after the library part of the code in lower case
(SEAL_CKKS: seal.json) unless --out says otherwise.

Usage: tools/cost_model.py --context CODE [--build-dir DIR] [--no-build]
                           [--slots 512,1024,...] [--threads T] [--reps N]
                           [--fractional BITS] [--integer BITS] [--out FILE]
"""

import argparse
import json
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from palisade_cost_model import build  # noqa: E402
from seal_cost_model import nested_set  # noqa: E402

TARGET = "bench_he_costs"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--context", required=True, help="registered context code, e.g. SEAL_CKKS")
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build-costmodel"))
    parser.add_argument("--slots", default="512,1024,2048,4096,8192,16384")
    parser.add_argument("--no-build", action="store_true",
                        help="use the " + TARGET + " already built in --build-dir")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--fractional", type=int, default=30)
    parser.add_argument("--integer", type=int, default=10)
    parser.add_argument("--out")
    args = parser.parse_args()
    if not re.fullmatch(r"[A-Za-z0-9]+_[A-Za-z0-9]+", args.context):
        raise SystemExit("--context must be a context code such as SEAL_CKKS")
    out_path = args.out or os.path.join(ROOT, "resources", "optimizer",
                                        args.context.split("_")[0].lower() + ".json")

    if not args.no_build:
        build(args.build_dir, TARGET)
    binary = os.path.join(args.build_dir, "bench", TARGET)
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
    out = subprocess.check_output([binary, "--context=" + args.context, "--slots=" + args.slots,
                                   "--reps=" + str(args.reps), "--fractional=" + str(args.fractional),
                                   "--integer=" + str(args.integer)],
                                  env=env, text=True)
    model = {}
    lines = [line.split() for line in out.splitlines() if line.strip()]
    for key, value in lines:
        nested_set(model, key.split("."), int(value))
    os.makedirs(os.path.dirname(out_path), exist_ok=True)
    with open(out_path, "w") as f:
        json.dump(model, f, indent=1, sort_keys=True)
        f.write("\n")
    print("wrote", out_path, "with", len(lines), "values")
    return 0


if __name__ == "__main__":
    sys.exit(main())
