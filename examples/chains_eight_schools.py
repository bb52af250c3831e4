"""Four NUTS chains on the eight schools posterior with orvik_chains: ArviZ summary and plots.

Needs the plots extra: pip install ".[plots]" (ArviZ and Matplotlib). Writes
eight_schools_trace.png and eight_schools_pair.png beside this script.
"""

import sys
from pathlib import Path

import numpy as np

import orvik_chains
from eight_schools import EightSchools, reference_means

HERE = Path(__file__).resolve().parent


def main() -> None:
    try:
        import arviz as az
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        sys.exit('this example needs ArviZ and Matplotlib: pip install ".[plots]"')

    model = EightSchools()
    idata = orvik_chains.sample(
        model.logp_and_grad,
        np.zeros(model.dim),
        draws=1000,
        tune=1000,
        chains=4,
        seed=2026,
        target_accept=0.9,
        var_names={"theta_trans": 8, "mu": (), "log_tau": ()},
    )
    # the model's own quantities: theta = mu + tau * theta_trans
    post = idata.posterior
    post["tau"] = np.exp(post["log_tau"])
    post["theta"] = post["mu"] + post["tau"] * post["theta_trans"]

    print(az.summary(idata, var_names=["mu", "tau", "theta"]))
    ref_mean, _ = reference_means()
    print("reference means: mu %.2f, tau %.2f" % (ref_mean[8], ref_mean[9]))
    print("divergences:", int(idata.sample_stats["diverging"].sum()))

    az.plot_trace(az.convert_to_inference_data(idata), var_names=["mu", "tau"])
    plt.tight_layout()
    plt.savefig(HERE / "eight_schools_trace.png", dpi=80)
    az.plot_pair(idata, var_names=["mu", "log_tau"], divergences=True)
    plt.savefig(HERE / "eight_schools_pair.png", dpi=80)
    print("wrote", HERE / "eight_schools_trace.png", "and", HERE / "eight_schools_pair.png")


if __name__ == "__main__":
    main()
