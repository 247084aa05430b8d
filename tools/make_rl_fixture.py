#!/usr/bin/python3
"""Record-linkage fixture: two small tables of people and the pairs a
record linkage between them must link.

Writes tests/data/er/people_a.csv and people_b.csv (columns id, first, last,
year, city; no header) and rl_expected.txt, computed here apart from the C++
code for the rule "year equal, first and last similar (weight 2, shingles
of 3)" with 10 MinHash bands of 2:

    pair <id of A> <id of B>          one line per linked pair
    counts A <listed> <blocked>       as each party reports them
    counts B <listed> <blocked>

The text rules (splitting, cleaning, nicknames, shingles) are written out
below; the band hashes come from tools/minhash_golden.py.

Run from the repository root: /usr/bin/python3 tools/make_rl_fixture.py
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import minhash_golden as mg  # noqa: E402

NUM_BANDS = 10
SIZE_BANDS = 2
FIELDS = ["id", "first", "last", "year", "city"]
NAME_FIELD = "first"
EQUAL = ["year"]
SIMILAR = ["first", "last"]  # one group, joined in name order
WEIGHT, SHINGLE = 2, 3

# Side A and side B, one line each: names with nickname variants, case and
# spacing differences, typos, duplicates, records on one side only.
PEOPLE_A = [
    "a01,Robert,Smith,1980,Boston",
    "a02,ANNA  ,LEE,1975,denver",
    "a03,Jonathan,Harker,1962,London",
    "a04,Mary,Jones,1975,Leeds",
    "a05,Mary,Jones,1975,York",          # a duplicate person: blocked
    "a06,Liz,Taylor,1932,London",
    "a07,Peter,Parker,2001,New York",
    "a08,Bruce,Wayne,1939,Gotham",
    "a09,Clark,Kent,1938,Smallville",
    "a10,\"Conor\",\"O'Neil, Jr.\",1990,Dublin",
    "a11,Diana,Prince,1941,Paris",
    "a12,Tony,Stark,1970,Malibu",
    "a13,Wanda,Maximoff,1989,Novi Grad",
    "a14,Steve,Rogers,1918,Brooklyn",
    "a15,Natasha,Romanoff,1984,Moscow",
    "a16,Harold,Finch,1960 ,New York",   # the year read with a trailing blank
    "a17,Jessica,Jones,1985,Hell's Kitchen",
    "a18,Samuel,Wilson,1978,Harlem",
]
PEOPLE_B = [
    "b01,Bob,Smith,1980,Boston",         # nickname
    "b02,anna,lee,1975,Denver",          # case and spacing
    "b03,Jonathon,Harker,1962,London",   # typo
    "b04,Mary,Jones,1975,Leeds",
    "b05,Elizabeth,Taylor,1932,London",  # nickname
    "b06,Peter,Parker,2002,New York",    # another year
    "b07,Bruce,Wayne,1939,Gotham",
    "b08,Clark,Kent,1938,Metropolis",
    "b09,Conor,O'Neil Jr,1990,Dublin",
    "b10,Diana,Prince,1941,Themyscira",
    "b11,Anthony,Stark,1970,Malibu",     # nickname
    "b12,Vision,Synth,2015,Novi Grad",   # only on this side
    "b13,Steve,Rogers,1918,Brooklyn",
    "b14,Steven,Rogers,1918,Brooklyn",   # close duplicate: blocks b13, b14
    "b15,Harold,Finch,1960,New York",
    "b16,Jessica,Jonnes,1985,Hell's Kitchen",
    "b17,Samuel,Wilson,1978,Harlem",
    "b18,Sam,Wilson,1978,Harlem",        # nickname of a16's pair: blocks
]

SPACES = " \t\n\v\f\r"


def split_line(line):
    """The fields of one CSV line: ',' separates, leading blanks dropped,
    trailing kept, a quoted field taken with backslash escapes."""
    fields = []
    pos, n = 0, len(line)
    while True:
        while pos < n and line[pos] in SPACES:
            pos += 1
        if pos == n:
            break
        if line[pos] == '"':
            pos += 1
            field = ""
            while pos < n:
                c = line[pos]
                if c == "\\":
                    if pos + 1 < n:
                        field += line[pos + 1]
                    pos += 2
                elif c == '"':
                    pos += 1
                    break
                else:
                    field += c
                    pos += 1
            comma = line.find(",", pos)
            pos = n if comma < 0 else comma + 1
        else:
            comma = line.find(",", pos)
            if comma < 0:
                field, pos = line[pos:], n
            else:
                field, pos = line[pos:comma], comma + 1
        fields.append(field)
    return fields


def clean(value):
    value = value.strip(SPACES).encode("utf-8")
    out = ""
    for byte in value:
        c = chr(byte).lower() if 65 <= byte <= 90 else chr(byte)
        if ("a" <= c <= "z") or ("0" <= c <= "9"):
            out += c
        elif out and out[-1] != " ":
            out += " "
    return out


def read_nicknames(root):
    table = {}
    with open(os.path.join(root, "resources", "er", "nick_to_name.csv")) as f:
        next(f)
        for line in f:
            nick, name = line.rstrip("\n").split(",", 1)
            table[nick] = name
    return table


def records(lines, nicknames):
    res = []
    for line in lines:
        raw = split_line(line)
        assert len(raw) == len(FIELDS), line
        clean_values = [clean(v) for v in raw]
        k = FIELDS.index(NAME_FIELD)
        clean_values[k] = nicknames.get(clean_values[k], clean_values[k])
        res.append((raw, clean_values))
    return res


def equal_key(rec):
    raw, _ = rec
    return tuple(raw[FIELDS.index(f)] for f in sorted(EQUAL))


def bands(rec):
    _, clean_values = rec
    text = "-".join(clean_values[FIELDS.index(f)] for f in sorted(SIMILAR))
    shingles = mg.shingles_of(text, 0, WEIGHT, SHINGLE)
    sig = mg.min_hashes(shingles, NUM_BANDS, SIZE_BANDS)
    return set(mg.band_hashes(sig, NUM_BANDS, SIZE_BANDS))


def link(own, other):
    """The graph of one party: own record -> {other record: count}."""
    graph = {}
    for a, ra in enumerate(own):
        for b, rb in enumerate(other):
            if equal_key(ra) != equal_key(rb):
                continue
            shared = len(bands(ra) & bands(rb))
            if shared:
                graph.setdefault(a, {})[b] = shared
    return graph


def one_to_one(graph):
    partners_of_b = {}
    for a, partners in graph.items():
        for b in partners:
            partners_of_b.setdefault(b, set()).add(a)
    blocked = {a for s in partners_of_b.values() if len(s) > 1 for a in s}
    res = {a: next(iter(p)) for a, p in graph.items()
           if a not in blocked and len(p) == 1}
    return res, len(graph) - len(res)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out_dir = os.path.join(root, "tests", "data", "er")
    os.makedirs(out_dir, exist_ok=True)
    for name, lines in (("people_a.csv", PEOPLE_A), ("people_b.csv", PEOPLE_B)):
        with open(os.path.join(out_dir, name), "w", newline="\n") as f:
            f.write("\n".join(lines) + "\n")
    nicknames = read_nicknames(root)
    a = records(PEOPLE_A, nicknames)
    b = records(PEOPLE_B, nicknames)
    res_a, blocked_a = one_to_one(link(a, b))
    res_b, blocked_b = one_to_one(link(b, a))
    assert {(x, y) for x, y in res_a.items()} == \
        {(x, y) for y, x in res_b.items()}
    with open(os.path.join(out_dir, "rl_expected.txt"), "w", newline="\n") as f:
        for x, y in sorted(res_a.items()):
            f.write("pair %s %s\n" % (a[x][0][0], b[y][0][0]))
        f.write("counts A %d %d\n" % (len(res_a), blocked_a))
        f.write("counts B %d %d\n" % (len(res_b), blocked_b))
    print("linked %d pairs" % len(res_a), file=sys.stderr)


if __name__ == "__main__":
    main()
