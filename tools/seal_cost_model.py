#!/usr/bin/python3
"""Measures the SEAL backend's cost model and writes resources/optimizer/seal.json.

Builds the benchmark program bench_seal_costs (unless --build-dir already
holds it), runs it over the supported slot counts and every chain index of a
128-bit context of 30 fractional and 10 integer bits (at least 2), and writes
one JSON object whose leaves are integers:

  time.<operation>.<slots>.<chain index>  microseconds of one operation
  size.<object>.<slots>.<chain index>     bytes of one serialized object

Usage: tools/seal_cost_model.py [--build-dir DIR] [--no-build] [--slots 512,1024,...]
                                [--threads T] [--min-time SECONDS] [--out FILE]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build(build_dir):
    binary = os.path.join(build_dir, "bench", "bench_seal_costs")
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.check_call(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                               "-DTILECRYPT_BENCH=ON", "-DTILECRYPT_PYTHON=OFF"])
    subprocess.check_call(["cmake", "--build", build_dir, "--target", "bench_seal_costs",
                           "-j", str(os.cpu_count() or 2)])
    return binary


def nested_set(tree, path, value):
    for part in path[:-1]:
        tree = tree.setdefault(part, {})
    tree[path[-1]] = value


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build-costmodel"))
    parser.add_argument("--slots", default="512,1024,2048,4096,8192,16384")
    parser.add_argument("--no-build", action="store_true",
                        help="use the bench_seal_costs already built in --build-dir")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--min-time", default="0.02")
    parser.add_argument("--out", default=os.path.join(ROOT, "resources", "optimizer", "seal.json"))
    args = parser.parse_args()

    if args.no_build:
        binary = os.path.join(args.build_dir, "bench", "bench_seal_costs")
    else:
        binary = build(args.build_dir)
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
    with tempfile.TemporaryDirectory() as tmp:
        times_path = os.path.join(tmp, "times.json")
        sizes_path = os.path.join(tmp, "sizes.txt")
        subprocess.check_call([binary, "--slots=" + args.slots, "--sizes-out=" + sizes_path,
                               "--benchmark_min_time=" + args.min_time, "--benchmark_format=json",
                               "--benchmark_out=" + times_path],
                              env=env, stdout=subprocess.DEVNULL)
        with open(times_path) as f:
            runs = json.load(f)["benchmarks"]
        with open(sizes_path) as f:
            sizes = [line.split() for line in f if line.strip()]

    model = {}
    for run in runs:
        if run.get("run_type", "iteration") != "iteration":
            continue
        op, slots, chain = run["name"].split("/")[:3]
        if run["time_unit"] != "us":
            raise SystemExit("unexpected time unit " + run["time_unit"])
        nested_set(model, ["time", op, slots, chain], max(1, int(round(run["real_time"]))))
    for key, value in sizes:
        nested_set(model, key.split("."), int(value))

    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(model, f, indent=1, sort_keys=True)
        f.write("\n")
    print("wrote", args.out, "with", len(runs), "timings and", len(sizes), "sizes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
