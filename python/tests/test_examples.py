import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.mark.parametrize("script, success", [
    ("analytics.py", "All results agree with the clear computation"),
    ("backends.py", "All backends agree with numpy"),
    ("model_road.py", "The model road agrees with scikit-learn"),
    ("classic_models.py", "All results agree with the clear computation"),
    ("nn_torch.py", "The encrypted network agrees with PyTorch"),
])
def test_example_quick(script, success):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.dirname(__import__("pytilecrypt").__file__)),
         env.get("PYTHONPATH", "")])
    res = subprocess.run([sys.executable, os.path.join(ROOT, "examples", script), "--quick"],
                         env=env, capture_output=True, text=True, timeout=300)
    assert res.returncode == 0, res.stdout + res.stderr
    assert success in res.stdout
    assert "MISMATCH" not in res.stdout
