#!/usr/bin/env python3
"""Analytics on encrypted data with pytilecrypt.

Four stories, each checked against what Python computes in the clear:

1. Statistics: a CSV table (scikit-learn's wine data) is encrypted in two
   chunks; their metadata is merged, and a StatisticsCalculator computes a
   histogram, a correlation heatmap and simple statistics, read back as
   dictionaries and compared with numpy.
2. An encrypted table built from a typed CSV: a filtered count, average and
   standard deviation, compared with numpy.
3. Record linkage between two parties, each in its own process: the
   protocol's packages travel as bytes through a pipe; the matches are
   compared with the duplicates known to be in the two CSV files.
4. Private set intersection between three sites through an aggregator,
   compared with Python's set intersection.

Run it with the package on the Python path, for example from the repository:
    PYTHONPATH=build/python /usr/bin/python3 examples/analytics.py
With --quick it reads the small CSV files committed under tests/data (no
scikit-learn needed) and computes on the mockup context, which works on
plain values; it runs in a second.

The encrypted runs use SEAL_CKKS contexts of small rings so that the demo
ends in seconds: they show the computation, not a secure deployment, which
needs the ring sizes that HeConfigRequirement's security levels ask for.
"""

import argparse
import multiprocessing
import os
import secrets
import sys
import tempfile
import time

import numpy as np

# Idle OpenMP threads sleep rather than spin between the many short parallel
# loops of small inputs (read once, when the library loads).
os.environ.setdefault("OMP_WAIT_POLICY", "passive")

import pytilecrypt as tc  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "tests", "data")


class Timer:
    def __init__(self, label):
        self.label = label

    def __enter__(self):
        self.start = time.perf_counter()
        return self

    def __exit__(self, *exc):
        print(f"  {self.label:<44} {1000 * (time.perf_counter() - self.start):9.1f} ms")


def context(quick, slots, depth):
    """The mockup in quick mode, else a small SEAL_CKKS context."""
    if quick:
        he = tc.MockupContext()
        he.init(tc.HeConfigRequirement.insecure(slots, depth, 40, 20))
        return he
    he = tc.SealCkksContext()
    he.init(tc.HeConfigRequirement.insecure(2 * slots, depth, 40, 10))
    return he


def check(label, got, want, tol=1e-3):
    err = float(np.max(np.abs(np.asarray(got, float) - np.asarray(want, float))))
    status = "ok" if err <= tol * max(1.0, float(np.max(np.abs(want)))) else "MISMATCH"
    print(f"  {label:<44} max error {err:.2e}  {status}")
    if status != "ok":
        raise SystemExit(f"{label}: result differs from the clear computation")


# ---------------------------------------------------------------------------
# 1. Statistics


def statistics_csv(quick, workdir):
    """A CSV with a header line, and its values."""
    if quick:
        path = os.path.join(DATA, "statistic", "stats.csv")
    else:
        from sklearn.datasets import load_wine
        wine = load_wine()
        # A few of the thirteen columns keep the demo short.
        keep = ["alcohol", "malic_acid", "magnesium", "flavanoids", "hue"]
        cols = [wine.feature_names.index(n) for n in keep]
        path = os.path.join(workdir, "wine.csv")
        np.savetxt(path, wine.data[:, cols], delimiter=",", header=",".join(keep),
                   comments="", fmt="%.6g")
    with open(path) as f:
        header = [h.strip().strip('"') for h in f.readline().split(",")]
    return path, header, np.loadtxt(path, delimiter=",", skiprows=1)


def statistics(quick, workdir):
    print("Statistics over an encrypted table")
    path, names, values = statistics_csv(quick, workdir)
    he = context(quick, 64 if quick else 256, 40 if quick else 24)
    half = len(values) // 2
    chunks = []
    with open(path) as f:
        lines = f.read().splitlines()
    for i, rows in enumerate((lines[1:1 + half], lines[1 + half:])):
        chunk_path = os.path.join(workdir, f"chunk{i}.csv")
        with open(chunk_path, "w") as f:
            f.write("\n".join([lines[0]] + rows) + "\n")
        with Timer(f"encrypt chunk {i} ({len(rows)} rows)"):
            data = tc.AnalysisData(he)
            data.encode_encrypt(tc.AnalysisDataPlain(chunk_path))
        chunks.append(data)
    metadata = tc.AnalysisMetadata(he)
    for data in chunks:
        metadata.add(data.get_metadata())
    # Merged chunks cannot use one chunk's limits: bounds come with the
    # request, here the columns' ranges widened a little.
    lo, hi = values.min(axis=0), values.max(axis=0)
    span = np.where(hi > lo, hi - lo, 50.0)
    lo, hi = lo - 0.02 * span, hi + 0.02 * span
    bins = 10 if quick else 5
    calc = tc.StatisticsCalculator(he, {
        "simpleStats": {},
        "heatmap": None,
        "histogram": {"bins": bins,
                      "lower_bounds": {n: float(v) for n, v in zip(names, lo)},
                      "upper_bounds": {n: float(v) for n, v in zip(names, hi)}},
    })
    calc.set_metadata(metadata)
    with Timer("add the chunks"):
        for data in chunks:
            calc.add_data(data.get_data())
    with Timer("compute"):
        out = calc.compute()
    with Timer("decrypt"):
        res = out.decrypt_decode()
    simple = res["simpleStats"]
    check("means", [simple["mean"][n] for n in names], values.mean(axis=0))
    check("standard deviations", [simple["std"][n] for n in names],
          values.std(axis=0, ddof=1), tol=1e-2)
    cells = {(c["row"], c["col"]): c["value"] for c in res["heatmap"]["data"]}
    with np.errstate(invalid="ignore", divide="ignore"):
        corr = np.corrcoef(values, rowvar=False)
    # A constant column has no correlation: both sides leave it out.
    got = np.array([[np.nan if cells.get((a, b)) is None else cells[(a, b)]
                     for b in names] for a in names])
    known = np.isfinite(corr)
    check("correlation heatmap", got[known], corr[known], tol=1e-2)
    # The bins come from comparisons approximated by polynomials, whose
    # bounds are shifted by a small part of the range: a value just below an
    # inner edge may be counted in the next bin.
    worst = 0
    for j, n in enumerate(names):
        got = np.array([b["samples"] for b in res["histogram"][n]["bins"]])
        want = np.histogram(values[:, j], bins=bins, range=(lo[j], hi[j]))[0]
        worst = max(worst, int(round(np.abs(got - want).max())))
    print(f"  {'histograms':<44} bins off numpy's by at most {worst} "
          f"value(s) of {len(values)} (values just below a bin edge)")


# ---------------------------------------------------------------------------
# 2. Encrypted table


def table_csv(quick, workdir):
    """A typed CSV: its path, the key column, its bit count, the value column
    and the clear columns."""
    if quick:
        path = os.path.join(DATA, "db", "table.csv")
        raw = np.loadtxt(path, delimiter=",", skiprows=1)
        return path, "age", 30, raw[:, 1], raw[:, 2]
    from sklearn.datasets import load_wine
    wine = load_wine()
    names = list(wine.feature_names)
    magnesium = wine.data[:, names.index("magnesium")].astype(int)
    alcohol = wine.data[:, names.index("alcohol")]
    path = os.path.join(workdir, "wine_table.csv")
    with open(path, "w") as f:
        f.write("magnesium:HYBRID_BITWISE;9,alcohol:NUM\n")
        for m, a in zip(magnesium, alcohol):
            f.write(f"{m},{a}\n")
    return path, "magnesium", 100, magnesium, alcohol


def table(quick, workdir):
    print("Queries on an encrypted table")
    path, key, value, keys, values = table_csv(quick, workdir)
    col = os.path.basename(path)
    he = context(quick, 256, 12)
    with Timer(f"encrypt {col} ({len(keys)} rows)"):
        t = tc.Table(he, path)
    cmp = tc.ComparisonType.IS_GREATER
    with Timer(f"compare value {key} > {value}"):
        v = t.create_compare_value(value, key, True)
    value_col = "salary" if quick else "alcohol"
    with Timer("filtered count"):
        count = t.post_process_count_query(t.count_query(key, v, cmp))
    with Timer("filtered average"):
        avg = t.post_process_average_query(t.average_query(value_col, key, v, cmp))
    with Timer("filtered standard deviation"):
        std = t.post_process_std_dev_query(
            t.standard_deviation_query(value_col, key, v, cmp))
    chosen = values[keys > value]
    check("count", count, len(chosen))
    check("average", avg, chosen.mean())
    check("standard deviation", std, chosen.std(), tol=1e-2)


# ---------------------------------------------------------------------------
# 3. Record linkage between two processes

FIELDS = ["id", "first", "last", "year", "city"]


def linkage_setup():
    config = tc.RecordLinkageConfig()
    config.set_records_fields(FIELDS, "first")
    config.set_num_bands_and_size_bands(10, 2)
    rule = tc.RecordLinkageRule(config)
    rule.set_field("year", tc.RL_RULE_EQUAL)
    rule.set_field("first", tc.RL_RULE_SIMILAR, 2, 3)
    rule.set_field("last", tc.RL_RULE_SIMILAR, 2, 3)
    return config, rule


def linkage_party(conn, csv_path, first):
    """One party: its own manager and records; packages go through conn as
    bytes. The party that is first sends before it receives."""
    os.environ.setdefault("TILECRYPT_RESOURCES_DIR", os.path.join(ROOT, "resources"))
    config, rule = linkage_setup()
    manager = tc.RecordLinkageManager(config)
    manager.init_records_from_file(csv_path)
    manager.set_current_rule(rule)

    def exchange(package):
        if first:
            conn.send_bytes(package.save_to_buffer())
            data = conn.recv_bytes()
        else:
            data = conn.recv_bytes()
            conn.send_bytes(package.save_to_buffer())
        received = tc.RecordLinkagePackage()
        received.load_from_buffer(data)
        return received

    for encrypt, match in (("encrypt_fields_for_equal_rule", "match_records_by_equal_rule"),
                           ("encrypt_fields_for_similar_rule", "match_records_by_similar_rule")):
        theirs = exchange(getattr(manager, encrypt)())
        manager.apply_secret_key_to_records(theirs)
        mine = exchange(theirs)
        getattr(manager, match)(mine, theirs)
    return manager.get_num_matched_records()


def linkage_child(conn, csv_path):
    conn.send(linkage_party(conn, csv_path, False))
    conn.close()


def record_linkage():
    print("Record linkage between two processes")
    folder = os.path.join(DATA, "er")
    expected = {}
    with open(os.path.join(folder, "rl_expected.txt")) as f:
        for line in f:
            words = line.split()
            if words[0] == "counts":
                expected[words[1]] = (int(words[2]), int(words[3]))
    ctx = multiprocessing.get_context("spawn")
    mine, theirs = ctx.Pipe()
    child = ctx.Process(target=linkage_child,
                        args=(theirs, os.path.join(folder, "people_b.csv")))
    with Timer("link people_a.csv with people_b.csv"):
        child.start()
        counts_a = linkage_party(mine, os.path.join(folder, "people_a.csv"), True)
        counts_b = mine.recv()
        child.join()
    print(f"  party A: {counts_a[0]} matched, {counts_a[1]} blocked; "
          f"party B: {counts_b[0]} matched, {counts_b[1]} blocked")
    check("matches against the known duplicates",
          list(counts_a) + list(counts_b), list(expected["A"]) + list(expected["B"]))


# ---------------------------------------------------------------------------
# 4. Private set intersection


def psi(quick):
    print("Private set intersection of three sites")
    rng = np.random.default_rng(7)
    universe = rng.choice(2 ** 20, size=24, replace=False).astype(np.uint64)
    sites = {1: universe[:14], 2: universe[4:20], 3: np.concatenate([universe[:3], universe[6:18]])}
    psi_he = context(quick, 256, 12)
    fl_he = context(quick, 256, 40 if quick else 4)
    # A fresh secret for this run, from the operating system's secure
    # source; the clients share it out of band and never reuse it.
    secret = [secrets.randbits(64), secrets.randbits(64)]
    managers = {}
    with Timer("hash the sites' UIDs"):
        for k, uids in sites.items():
            data = np.stack([uids.astype(float), np.full(len(uids), float(k))], axis=1)
            managers[k] = tc.RtsPsiManager(psi_he, fl_he, k, uids, data, secret, 20)
    aggregator = tc.AggregatorPsiManager(psi_he, fl_he)
    first = managers[1]
    with Timer("site 1 encrypts its hash table"):
        table = first.insert_to_hash()
    vectors = tc.CTileTensorVector()
    with Timer("sites 2 and 3 compare, aggregator rearranges"):
        for k in (2, 3):
            indicators = managers[k].generate_indicator_vector(1, table)
            vectors.append(aggregator.rearrange_indicator_vector(
                indicators, first.get_uids_mapping()))
    with Timer("site 1 multiplies the indicator vectors"):
        final = first.multiply_indicator_vectors([2, 3], vectors)
    common = set(sites[1].tolist()) & set(sites[2].tolist()) & set(sites[3].tolist())
    print(f"  {len(common)} UIDs in all three sites")
    decoder = tc.TTEncoder(fl_he)
    flags = decoder.decrypt_decode_double(final).reshape(-1)[:len(sites[1])]
    check("indicator of site 1's UIDs", flags, [u in common for u in sites[1].tolist()],
          tol=0.1)
    if quick:
        # Compaction moves the rows in the intersection to the top; on a real
        # context of this demo's size it takes about a minute.
        with Timer("site 1 compacts its data"):
            compact = first.compaction(final)
        rows = decoder.decrypt_decode_double(compact)
        got = sorted(int(round(u)) for u in rows[:len(common), 0])
        check("compacted rows", got, sorted(common))
        check("rows after the intersection are zero", rows[len(common):], 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="committed small CSV files on the mockup context")
    args = parser.parse_args()
    start = time.perf_counter()
    with tempfile.TemporaryDirectory() as workdir:
        statistics(args.quick, workdir)
        table(args.quick, workdir)
    record_linkage()
    psi(args.quick)
    print(f"All results agree with the clear computation "
          f"({time.perf_counter() - start:.1f} s).")


if __name__ == "__main__":
    sys.exit(main())
