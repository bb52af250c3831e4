// Numbers written into messages, with a chosen number of significant digits.
#pragma once

#include <string>

#include "mcmc_structs.hpp"

namespace mcmc {
namespace internal {

// A number for a message, with the given significant digits (17 reproduce a double exactly).
std::string format_number(fp_t v, int significant_digits);

}  // namespace internal
}  // namespace mcmc
