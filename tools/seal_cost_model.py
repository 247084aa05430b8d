#!/usr/bin/python3
"""Measures the SEAL backend's cost model and writes resources/optimizer/seal.json.

Builds the benchmark program bench_seal_costs (unless --build-dir already
holds it), runs it over the supported slot counts and every chain index of a
128-bit context of 30 fractional and 10 integer bits (at least 2), and writes
one JSON object whose leaves are integers:

  time.<operation>.<slots>.<chain index>  microseconds of one operation
  size.<object>.<slots>.<chain index>     bytes of one serialized object

and, for the slot counts at which a bootstrappable 128-bit requirement of that
precision is feasible, one bootstrappable context per multiplication depth:

  time.bootstrap.<slots>.<chain index>         microseconds of one bootstrapping,
                                               by the chain index it returns to
  size.contextBsDefaultRot.<slots>.<depth>     the context with the default rotations
  size.contextBs.<slots>.<depth>               the context without rotation keys
  size.rotationKeyBs.<slots>.<depth>           one rotation key

--bootstrap-only measures only these and merges them into the existing --out;
--keep-bootstrap measures everything else and keeps these from the existing
--out (bootstrappable contexts take minutes and gigabytes to set up).

Usage: tools/seal_cost_model.py [--build-dir DIR] [--no-build] [--slots 512,1024,...]
                                [--threads T] [--min-time SECONDS] [--out FILE]
                                [--bootstrap-only | --keep-bootstrap]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


# The entries of the bootstrappable contexts.
BOOTSTRAP_TIMES = ("bootstrap",)
BOOTSTRAP_SIZES = ("contextBs", "contextBsDefaultRot", "rotationKeyBs")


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
    parser.add_argument("--bootstrap-only", action="store_true",
                        help="measure only the bootstrapping keys and merge them into --out")
    parser.add_argument("--keep-bootstrap", action="store_true",
                        help="measure all but the bootstrapping keys and keep those of --out")
    args = parser.parse_args()
    if args.bootstrap_only and args.keep_bootstrap:
        raise SystemExit("--bootstrap-only and --keep-bootstrap exclude each other")
    kept = {}
    if args.keep_bootstrap:
        with open(args.out) as f:
            previous = json.load(f)
        kept = {"time": {k: v for k, v in previous.get("time", {}).items() if k in BOOTSTRAP_TIMES},
                "size": {k: v for k, v in previous.get("size", {}).items() if k in BOOTSTRAP_SIZES}}
        if not kept["time"] or not kept["size"]:
            raise SystemExit("--keep-bootstrap: " + args.out + " has no bootstrapping entries")

    if args.no_build:
        binary = os.path.join(args.build_dir, "bench", "bench_seal_costs")
    else:
        binary = build(args.build_dir)
    with tempfile.TemporaryDirectory() as tmp:
        # The bootstrapping set-up files stay in the temporary directory.
        env = dict(os.environ, OMP_NUM_THREADS=str(args.threads), TILECRYPT_OUTPUT_DIR=tmp)
        times_path = os.path.join(tmp, "times.json")
        sizes_path = os.path.join(tmp, "sizes.txt")
        bootstrap_path = os.path.join(tmp, "bootstrap.txt")
        command = [binary, "--slots=" + args.slots]
        if not args.keep_bootstrap:
            command.append("--bootstrap-out=" + bootstrap_path)
        if args.bootstrap_only:
            command.append("--benchmark_filter=^$")
        else:
            command += ["--sizes-out=" + sizes_path, "--benchmark_min_time=" + args.min_time,
                        "--benchmark_format=json", "--benchmark_out=" + times_path]
        subprocess.check_call(command, env=env, stdout=subprocess.DEVNULL)
        runs, sizes = [], []
        if not args.bootstrap_only:
            with open(times_path) as f:
                runs = json.load(f)["benchmarks"]
            with open(sizes_path) as f:
                sizes = [line.split() for line in f if line.strip()]
        bootstrap = []
        if not args.keep_bootstrap:
            with open(bootstrap_path) as f:
                bootstrap = [line.split() for line in f if line.strip()]

    model = {}
    if args.bootstrap_only:
        with open(args.out) as f:
            model = json.load(f)
    for run in runs:
        if run.get("run_type", "iteration") != "iteration":
            continue
        op, slots, chain = run["name"].split("/")[:3]
        if run["time_unit"] != "us":
            raise SystemExit("unexpected time unit " + run["time_unit"])
        nested_set(model, ["time", op, slots, chain], max(1, int(round(run["real_time"]))))
    for key, value in sizes + bootstrap:
        nested_set(model, key.split("."), int(value))
    for group, entries in kept.items():
        model.setdefault(group, {}).update(entries)

    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(model, f, indent=1, sort_keys=True)
        f.write("\n")
    print("wrote", args.out, "with", len(runs), "timings,", len(sizes), "sizes and",
          len(bootstrap), "bootstrapping measures")
    return 0


if __name__ == "__main__":
    sys.exit(main())
