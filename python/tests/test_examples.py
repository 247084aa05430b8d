import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_analytics_example_quick():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.dirname(__import__("pytilecrypt").__file__)),
         env.get("PYTHONPATH", "")])
    res = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "analytics.py"),
                          "--quick"], env=env, capture_output=True, text=True, timeout=300)
    assert res.returncode == 0, res.stdout + res.stderr
    assert "All results agree with the clear computation" in res.stdout
    assert "MISMATCH" not in res.stdout
