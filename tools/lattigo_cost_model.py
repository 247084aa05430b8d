#!/usr/bin/python3
"""Measures the Lattigo backend's cost model and writes resources/optimizer/lattigo.json.

Builds the benchmark program bench_lattigo_costs (unless --no-build), runs it
over the supported slot counts, and writes one JSON object whose leaves are
integers:

  time.<operation>.<slots>.<chain index>  microseconds of one operation
  size.<object>.<slots>.<chain index>     bytes of one serialized object

Usage: tools/lattigo_cost_model.py [--build-dir DIR] [--no-build] [--slots 512,1024,...]
                                   [--threads T] [--reps N] [--out FILE]
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from palisade_cost_model import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(__doc__, "bench_lattigo_costs", "lattigo.json"))
