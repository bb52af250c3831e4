// Standard normal variates by the ziggurat method: the several-chain engine's momentum draw.
// With 256 layers, 99 % of variates cost one engine output, a table lookup and a comparison; the
// polar method's logarithm and square root per pair were a sixth of a chain's time at d = 1,000.
#pragma once

#include <cmath>
#include <cstdint>

#include "runif.hpp"

namespace pelk {
namespace stats {
namespace internal {

// The layers' edges x[i] and the density exp(-x^2/2) there. Every layer (the base, which holds
// the tail beyond r, and the 255 rectangles above it) has the area v; x[0] = v / f(r) is the
// base's width as a rectangle, x[1] = r, x[256] = 0 at the top.
struct ziggurat_tables_t {
    static constexpr int layers = 256;
    static constexpr double r = 3.654152885361008771645;
    double x[layers + 1];
    double f[layers + 1];

    ziggurat_tables_t()
    {
        const double f_r = std::exp(-0.5 * r * r);
        const double v = r * f_r + std::sqrt(std::acos(-1.0) / 2.0) * std::erfc(r / std::sqrt(2.0));
        x[0] = v / f_r;
        f[0] = 0.0;  // never read: the base's wedge is the tail
        x[1] = r;
        f[1] = f_r;
        for (int i = 1; i < layers - 1; ++i) {
            // layer i spans heights f(x[i])..f(x[i + 1]) over the width x[i]
            f[i + 1] = f[i] + v / x[i];
            x[i + 1] = std::sqrt(-2.0 * std::log(f[i + 1]));
        }
        x[layers] = 0.0;
        f[layers] = 1.0;
    }
};

inline const ziggurat_tables_t& ziggurat_tables()
{
    static const ziggurat_tables_t tables;
    return tables;
}

// A layer from the low 8 bits of one output, and a signed uniform on [-1, 1) from its high 53.
struct ziggurat_point_t {
    int layer;
    double u;
};

inline ziggurat_point_t ziggurat_point(const std::uint64_t bits)
{
    return {static_cast<int>(bits & 0xffu), static_cast<double>(static_cast<std::int64_t>(bits) >> 11) * 0x1p-52};
}

// The rare draws: a point outside its layer's inner rectangle is kept under the density's curve
// (the wedge) or taken from the tail beyond r (the base); a rejected point starts over.
inline double ziggurat_outside(mcmc::rand_engine_t& engine, const ziggurat_tables_t& t, ziggurat_point_t at)
{
    for (;;) {
        const double x = at.u * t.x[at.layer];
        if (std::abs(x) < t.x[at.layer + 1]) {
            return x;
        }
        if (at.layer == 0) {
            // Marsaglia's tail: r + a with a exponential of rate r, kept with probability exp(-a^2/2)
            double a, b;
            do {
                a = -std::log(runif(engine)) / ziggurat_tables_t::r;
                b = -std::log(runif(engine));
            } while (b + b < a * a);
            return at.u < 0.0 ? -(ziggurat_tables_t::r + a) : ziggurat_tables_t::r + a;
        }
        if (t.f[at.layer] + runif(engine) * (t.f[at.layer + 1] - t.f[at.layer]) < std::exp(-0.5 * x * x)) {
            return x;
        }
        at = ziggurat_point(engine());
    }
}

}  // namespace internal

// Fills out with standard normals, in order.
template <typename VecT>
void rnorm_ziggurat_inplace(mcmc::rand_engine_t& engine, VecT& out)
{
    const internal::ziggurat_tables_t& t = internal::ziggurat_tables();
    for (Eigen::Index i = 0, n = out.size(); i < n; ++i) {
        const internal::ziggurat_point_t at = internal::ziggurat_point(engine());
        const double x = at.u * t.x[at.layer];
        out(i) = std::abs(x) < t.x[at.layer + 1] ? x : internal::ziggurat_outside(engine, t, at);
    }
}

}  // namespace stats
}  // namespace pelk
