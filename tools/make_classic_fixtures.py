#!/usr/bin/python3
"""Writes the expected results of the classic models' tests (numpy only,
fixed seeds) under tests/data/classic/.

- aml_transactions.csv: a transaction graph of 300 accounts (source,
  destination, amount per line, no header), with repeated pairs (the later
  amount counts), a self-transfer and accounts that receive nothing.
- aml.json: the initial risks (two contributions per account) and, for each
  delta, the risks after 1, 2 and 3 iterations of
      r'[t] = (1 - delta) r[t] + delta * sum_s r[s] a(s->t) / received(t).
- arima.json: "predict": series with coefficients and the forecast of the
  ARIMA(p, d, 1) recursion; "fit": ARMA(p, 1) series of 200 values with the
  method-of-moments statistics of the encrypted fit (windowed means, the
  autocovariances, the Yule-Walker phi, mu, the residual statistics, theta1
  by the fixed cubic, and the error variance).

Usage: tools/make_classic_fixtures.py
"""

import json
import os

import numpy as np

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                   "data", "classic")


def aml():
    rng = np.random.default_rng(45)
    n = 300
    rows = []
    for _ in range(900):
        s = int(rng.integers(0, n))
        t = int(rng.integers(0, 280))  # accounts 280..299 receive nothing
        rows.append((s, t, int(rng.integers(0, 1000))))
    rows.append(rows[5][:2] + (777,))  # a repeated pair: the later amount
    rows.append((7, 7, 50))  # a self-transfer
    amounts = {}
    for s, t, a in rows:
        amounts[(s, t)] = a
    w = np.zeros((n, n))
    for (s, t), a in amounts.items():
        w[s, t] = a
    init = rng.uniform(0, 0.5, size=(n, 2))
    r0 = init.sum(axis=1)
    cases = []
    for delta in (0.3, 1.0):
        received = w.sum(axis=0)
        norm = np.where(received > 0, delta / np.where(received > 0, received, 1), 0)
        wn = w * norm[None, :]
        r = r0.copy()
        risks = []
        for _ in range(3):
            r = (1 - delta) * r + r @ wn
            risks.append(r.tolist())
        cases.append({"delta": delta, "risks": risks})
    with open(os.path.join(OUT, "aml_transactions.csv"), "w") as f:
        for s, t, a in rows:
            f.write("%d,%d,%d\n" % (s, t, a))
    return {"numAccounts": n, "initialRisks": init.tolist(), "cases": cases}


def forecast(x, d, mu, phi, theta):
    y = np.diff(x) if d == 1 else np.array(x, dtype=float)
    p, n = len(phi), len(y)

    def ar(j):
        return mu + sum(phi[k - 1] * y[j - k] for k in range(1, p + 1))

    e = y[p] - ar(p)
    for j in range(p + 1, n):
        e = y[j] - (theta * e + ar(j))
    res = theta * e + ar(n)
    return float(res + (x[-1] if d == 1 else 0))


def arma(rng, n, phi, theta, mu):
    p = len(phi)
    burn = 100
    w = rng.normal(0, 0.6, n + burn)
    y = np.zeros(n + burn)
    for t in range(n + burn):
        y[t] = mu + w[t] + (theta * w[t - 1] if t > 0 else 0)
        for k in range(1, p + 1):
            if t - k >= 0:
                y[t] += phi[k - 1] * y[t - k]
    return y[burn:]


def statistics(x, p, d):
    y = np.diff(x) if d == 1 else np.array(x, dtype=float)
    n = len(y)
    mean = y.sum() / n
    var = (y * y).sum() / n - mean * mean
    cov = []
    for i in range(p + 1):
        m = n - 1 - i
        cross = sum(y[t] * y[t + i + 1] for t in range(m)) / m
        cov.append(cross - y[i + 1:].sum() / m * y[:m].sum() / m)
    gamma = [var] + cov
    a = np.array([[gamma[abs(k + 1 - i)] for i in range(1, p + 1)]
                  for k in range(1, p + 1)])
    b = np.array([gamma[k + 1] for k in range(1, p + 1)])
    phi = np.linalg.solve(a, b)
    mu = (1 - phi.sum()) * mean
    e = np.zeros(n)
    for t in range(p, n):
        e[t] = y[t] - (mu + sum(phi[k - 1] * y[t - k] for k in range(1, p + 1)))
    mean_e = e.sum() / (n - p)
    var_e = (e * e).sum() / (n - p) - mean_e ** 2
    c1 = sum(e[j] * e[j + 1] for j in range(p, n - 1)) / (n - p - 1) - mean_e ** 2
    rho = c1 / var_e
    theta = rho * (3.6117925383151372 * rho * rho + 0.7326498668393175)
    varw = (gamma[1] - sum(phi[i - 1] * gamma[i - 1] for i in range(1, p + 1))) / theta
    return {"mean": mean, "gamma": gamma, "phi": phi.tolist(), "mu": mu,
            "meanE": mean_e, "varE": var_e, "covE": c1, "rho": rho,
            "theta1": theta, "varw": varw}


def arima():
    rng = np.random.default_rng(105)
    predict = []
    for p in (1, 3):
        for d in (0, 1):
            x = rng.uniform(-1, 1, 12).cumsum() * 0.3
            phi = rng.uniform(-0.4, 0.4, p).tolist()
            mu, theta = float(rng.uniform(-0.5, 0.5)), float(rng.uniform(-0.6, 0.6))
            predict.append({"p": p, "d": d, "mu": mu, "phi": phi,
                            "theta1": theta, "series": x.tolist(),
                            "forecast": forecast(x, d, mu, phi, theta)})
    fit = []
    for p, phi in ((1, [0.6]), (2, [0.5, -0.3])):
        for d in (0, 1):
            y = arma(rng, 200 - d, phi, 0.5, 0.1)
            x = np.concatenate([[0.2], 0.2 + y.cumsum()]) if d == 1 else y
            case = {"p": p, "d": d, "series": x.tolist()}
            case.update(statistics(x, p, d))
            fit.append(case)
    return {"predict": predict, "fit": fit}


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "aml.json"), "w") as f:
        json.dump(aml(), f)
    with open(os.path.join(OUT, "arima.json"), "w") as f:
        json.dump(arima(), f)


if __name__ == "__main__":
    main()
