// Headers of the library include one another by relative path, so that a consumer's own misc/,
// stats/ or mcmc/ folders on the include path can never stand in for them.
// The sampler library: include this one header.
#pragma once

#include "../misc/mcmc_structs.hpp"
#include "../misc/misc_math.hpp"
#include "../misc/determine_bounds_type.hpp"
#include "../misc/transform_vals.hpp"
#include "../misc/log_jacobian.hpp"
#include "../misc/inv_jacobian_adjust.hpp"
#include "../stats/runif.hpp"
#include "../stats/rnorm.hpp"
#include "../stats/dmvnorm.hpp"
#include "rwmh.hpp"
#include "mala.hpp"
#include "mala_helpers.hpp"
#include "box_log_kernel.hpp"
#include "automala.hpp"
#include "automala_helpers.hpp"
#include "hmc.hpp"
#include "hmc_helpers.hpp"
#include "nuts.hpp"
#include "nuts_helpers.hpp"
#include "bounds_transform.hpp"
#include "metric.hpp"
#include "metric_estimator.hpp"
#include "warmup_schedule.hpp"
#include "nuts_engine.hpp"
