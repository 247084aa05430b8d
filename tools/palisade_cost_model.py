#!/usr/bin/python3
"""Measures the PALISADE backend's cost model and writes resources/optimizer/palisade.json.

Builds the benchmark program bench_palisade_costs (unless --no-build), runs it
over the supported slot counts, and writes one JSON object whose leaves are
integers:

  time.<operation>.<slots>.<chain index>  microseconds of one operation
  size.<object>.<slots>.<chain index>     bytes of one serialized object

Usage: tools/palisade_cost_model.py [--build-dir DIR] [--no-build] [--slots 512,1024,...]
                                    [--threads T] [--reps N] [--out FILE]
"""

import argparse
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from seal_cost_model import nested_set  # noqa: E402


def build(build_dir, target):
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.check_call(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                               "-DTILECRYPT_BENCH=ON", "-DTILECRYPT_PYTHON=OFF"])
    subprocess.check_call(["cmake", "--build", build_dir, "--target", target,
                           "-j", str(os.cpu_count() or 2)])


def main(doc=__doc__, target="bench_palisade_costs", out_name="palisade.json"):
    """Runs the cost benchmark program `target` and writes its lines as the
    JSON file out_name under resources/optimizer (or --out)."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build-costmodel"))
    parser.add_argument("--slots", default="512,1024,2048,4096,8192,16384")
    parser.add_argument("--no-build", action="store_true",
                        help="use the " + target + " already built in --build-dir")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--out", default=os.path.join(ROOT, "resources", "optimizer", out_name))
    args = parser.parse_args()

    if not args.no_build:
        build(args.build_dir, target)
    binary = os.path.join(args.build_dir, "bench", target)
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
    out = subprocess.check_output([binary, "--slots=" + args.slots, "--reps=" + str(args.reps)],
                                  env=env, text=True)
    model = {}
    lines = [line.split() for line in out.splitlines() if line.strip()]
    for key, value in lines:
        nested_set(model, key.split("."), int(value))
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(model, f, indent=1, sort_keys=True)
        f.write("\n")
    print("wrote", args.out, "with", len(lines), "values")
    return 0


if __name__ == "__main__":
    sys.exit(main())
