// Numbers written into messages.
#include "format_number.hpp"

#include <sstream>

namespace mcmc {
namespace internal {

std::string format_number(const fp_t v, const int significant_digits)
{
    std::ostringstream ss;
    ss.precision(significant_digits);
    ss << v;
    return ss.str();
}

}  // namespace internal
}  // namespace mcmc
