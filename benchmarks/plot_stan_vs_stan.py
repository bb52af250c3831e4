"""The chart of benchmarks/stan_vs_stan.py's table: ESS/s of orvik and of Stan per posterior.

    python benchmarks/stan_vs_stan.py ... > benchmarks/results/stan_vs_stan.txt
    python benchmarks/plot_stan_vs_stan.py benchmarks/results/stan_vs_stan.txt docs/_static/stan_vs_stan.png
"""

import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(table, out):
    rates = {}
    for line in open(table):
        words = line.split()
        if len(words) == 7 and words[1] in ("orvik", "stan"):
            rates.setdefault(words[0], {})[words[1]] = float(words[5])
    names = sorted(rates, key=lambda n: rates[n]["orvik"] / rates[n]["stan"])
    fig, ax = plt.subplots(figsize=(7, 4))
    positions = range(len(names))
    ax.barh([p + 0.2 for p in positions], [rates[n]["orvik"] for n in names], height=0.4, label="orvik_chains")
    ax.barh([p - 0.2 for p in positions], [rates[n]["stan"] for n in names], height=0.4, label="Stan (pystan)")
    ax.set_yticks(list(positions), [n.split("-")[-1] for n in names])
    ax.set(xscale="log", xlabel="ESS per second (worst parameter), log scale",
           title="posteriordb posteriors, 4 chains, 1000 + 1000")
    ax.legend(loc="lower right")
    fig.tight_layout()
    fig.savefig(out, dpi=80)
    print("wrote", out)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
