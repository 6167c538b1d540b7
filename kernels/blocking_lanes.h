// The blocking error of several lags of a level side by side, one lag a
// lane (kernels/blocking_error_sse2.cpp, kernels/blocking_error_avx2.cpp
// include it, each with its own register type and target): every lane's
// sums, quotients and block averages are the plain loop's, term by term in
// the plain order, so its bits are the plain loop's. The lags of a block
// have terms up to different ends (a lag one longer has one term fewer):
// the lanes run together while every lag has terms, and each lane finishes
// its own last terms alone.
//
// The file that includes it defines STACKCORR_LANES_TARGET (the target
// attribute of its instruction set) and an ops type O: O::V the register,
// O::W its doubles, and zero, set1, load, store, add, sub, mul, div and
// quotient(a, b, y), a / b correctly rounded where y is 1 / b correctly
// rounded (by a division, or from y).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "kernels/blocking_error.h"
#include "kernels/dispatch.h"

namespace xop::lanes {

inline constexpr int64_t kMaxLanes = kBlockingLanes;
inline constexpr int64_t kMinBlocks = 16;

// Terms from .. to - 1 of the series of one register's O::W lags (of a
// block of L lanes a row of Z), into Z and the two sums. One register at a
// time: its quotients keep the multiply-adds busy, and its constants stay in
// the registers. With Table, X holds whole numbers 0 .. values - 1 and
// table[v L + lane] is v / mx of the lane, the quotient itself.
template <class O, int64_t L, bool Table>
STACKCORR_LANES_TARGET void series(const double* X, const double* Y, int64_t from, int64_t to, const double* ma,
                                   const double* mb, const double* g, const double* p, const double* inverse,
                                   const double* table, double* Z, double* sum, double* running) {
    using V = typename O::V;
    constexpr int64_t W = O::W;
    const V vma = O::load(ma), vmb = O::load(mb), vg = O::load(g), vp = O::load(p);
    const V ia = O::load(inverse), ib = O::load(inverse + W), ip = O::load(inverse + 2 * W);
    V s = O::load(sum), c = O::load(running);
    for (int64_t t = from; t < to; ++t) {
        const V a = O::set1(X[t]);
        const V b = O::load(Y + t);
        // x / mx from the table's row of x where there is one.
        const V over = Table ? O::load(table + static_cast<int64_t>(X[t]) * L) : O::quotient(a, vma, ia);
        const V z = O::sub(O::quotient(O::mul(a, b), vp, ip), O::mul(vg, O::add(over, O::quotient(b, vmb, ib))));
        O::store(Z + t * L, z);
        s = O::add(s, z);
        c = O::add(c, z);
    }
    O::store(sum, s);
    O::store(running, c);
}

// One block of L = O::W x R lags first .. first + L - 1, every one with two
// terms or more: sd[0 .. L), and the segments of its first cut.lags lags.
// Z holds (n_lev - first) x L doubles of the series, lane by lane; T holds
// (blocks + 1) x L running totals.
template <class O, int64_t R>
STACKCORR_LANES_TARGET void block(const double* X, const double* Y, int64_t n_lev, int64_t first,
                                  const BlockingSegments* cut, int64_t values, double* Z, double* T, double* table,
                                  double* sd) {
    using V = typename O::V;
    constexpr int64_t W = O::W, L = W * R;
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const int64_t common = n_lev - (first + L - 1);  // the terms every lag of the block has
    int64_t terms[L];
    for (int64_t s = 0; s < L; ++s) terms[s] = n_lev - (first + s);

    // The three sums of every lag, in term order.
    double sa[L], sb[L], sab[L];
    {
        V vx = O::zero(), vb[R], vab[R];
        for (int64_t r = 0; r < R; ++r) vb[r] = vab[r] = O::zero();
        for (int64_t t = 0; t < common; ++t) {
            const V x = O::set1(X[t]);
            vx = O::add(vx, x);
#pragma GCC unroll 8
            for (int64_t r = 0; r < R; ++r) {
                const V y = O::load(Y + t + first + W * r);
                vb[r] = O::add(vb[r], y);
                vab[r] = O::add(vab[r], O::mul(x, y));
            }
        }
        double shared[W];
        O::store(shared, vx);
        for (int64_t r = 0; r < R; ++r) {
            O::store(sb + W * r, vb[r]);
            O::store(sab + W * r, vab[r]);
        }
        for (int64_t s = 0; s < L; ++s) {
            sa[s] = shared[0];
            for (int64_t t = common; t < terms[s]; ++t) {
                const double a = X[t], b = Y[t + first + s];
                sa[s] += a;
                sb[s] += b;
                sab[s] += a * b;
            }
        }
    }
    double ma[L], mb[L], g[L], p[L];
    bool dark[L];
    for (int64_t s = 0; s < L; ++s) {
        const double n = static_cast<double>(terms[s]);
        ma[s] = sa[s] / n;
        mb[s] = sb[s] / n;
        dark[s] = ma[s] == 0.0 || mb[s] == 0.0;
        g[s] = (sab[s] / n) / (ma[s] * mb[s]);
        p[s] = ma[s] * mb[s];
    }

    // The series z, its sum from 0.0 and, with segments, its running sum
    // from the first term at every segment's end.
    const int64_t blocks = cut != nullptr ? cut->blocks : 0;
    const int64_t* edges = cut != nullptr ? cut->edges : nullptr;
    double sz[L], running[L];
    int64_t recorded = 1;  // the next edge whose total is not yet recorded
    {
        double inverse[3 * L];
        for (int64_t s = 0; s < L; ++s) {
            sz[s] = 0.0;
            running[s] = -0.0;
        }
        for (int64_t r = 0; r < R; ++r) {
            double* lanes = inverse + 3 * W * r;
            for (int64_t j = 0; j < W; ++j) {
                lanes[j] = 1.0 / ma[W * r + j];
                lanes[W + j] = 1.0 / mb[W * r + j];
                lanes[2 * W + j] = 1.0 / p[W * r + j];
            }
        }
        if (blocks > 0) {
            for (int64_t s = 0; s < L; ++s) T[s] = 0.0;
        }
        for (int64_t v = 0; v < values; ++v) {
            const V a = O::set1(static_cast<double>(v));
            for (int64_t r = 0; r < R; ++r) {
                O::store(table + v * L + W * r,
                         O::quotient(a, O::load(ma + W * r), O::load(inverse + 3 * W * r)));
            }
        }
        for (int64_t r = 0; r < R; ++r) {
            const int64_t lane = W * r;
            int64_t t = 0, edge = 1;
            const auto run_to = [&](int64_t to) {
                if (values > 0) {
                    series<O, L, true>(X, Y + first + lane, t, to, ma + lane, mb + lane, g + lane, p + lane,
                                       inverse + 3 * lane, table + lane, Z + lane, sz + lane, running + lane);
                } else {
                    series<O, L, false>(X, Y + first + lane, t, to, ma + lane, mb + lane, g + lane, p + lane,
                                        inverse + 3 * lane, nullptr, Z + lane, sz + lane, running + lane);
                }
                t = to;
            };
            for (; edge <= blocks && edges[edge] <= common; ++edge) {
                run_to(edges[edge]);
                for (int64_t j = 0; j < W; ++j) T[edge * L + lane + j] = running[lane + j];
            }
            run_to(common);
            recorded = edge;
        }
    }
    for (int64_t s = 0; s < L; ++s) {
        int64_t next = recorded;
        for (int64_t t = common; t < terms[s]; ++t) {
            const double a = X[t], b = Y[t + first + s];
            const double z = a * b / p[s] - g[s] * (a / ma[s] + b / mb[s]);
            Z[t * L + s] = z;
            sz[s] += z;
            running[s] += z;
            for (; next <= blocks && edges[next] == t + 1; ++next) T[next * L + s] = running[s];
        }
        for (; next <= blocks; ++next) T[next * L + s] = running[s];  // segments past the lag's terms
    }
    if (blocks > 0) {
        for (int64_t s = 0; s < std::min(cut->lags, L); ++s) {
            const double n = static_cast<double>(terms[s]);
            const double mean = T[blocks * L + s] / n;
            for (int64_t b = 0; b < blocks; ++b) {
                const int64_t count = std::min(edges[b + 1], terms[s]) - std::min(edges[b], terms[s]);
                cut->out[b * cut->stride + s] =
                    dark[s] ? kNaN : (T[(b + 1) * L + s] - T[b * L + s] - static_cast<double>(count) * mean) / n;
            }
        }
    }

    // Blocking: each level's squares about its mean, its averages in pairs
    // and their sum (the next level's mean) in one pass.
    double se[L][64], spread[L][64];
    int64_t levels[L], n[L];
    double mean[L];
    for (int64_t s = 0; s < L; ++s) {
        levels[s] = 0;
        n[s] = terms[s];
        mean[s] = sz[s] / static_cast<double>(n[s]);
    }
    for (int64_t level = 0; level < 64; ++level) {
        int64_t most = 0, pairs = n[0] / 2;
        for (int64_t s = 0; s < L; ++s) {
            most = std::max(most, n[s]);
            pairs = std::min(pairs, n[s] / 2);
        }
        if (most < kMinBlocks) break;
        double squares[L], next_sum[L];
        {
            V vm[R], vq[R], vn[R];
            const V half = O::set1(0.5);
            for (int64_t r = 0; r < R; ++r) {
                vm[r] = O::load(mean + W * r);
                vq[r] = vn[r] = O::zero();
            }
            for (int64_t i = 0; i < pairs; ++i) {
#pragma GCC unroll 8
                for (int64_t r = 0; r < R; ++r) {
                    const V u = O::load(Z + 2 * i * L + W * r), w = O::load(Z + (2 * i + 1) * L + W * r);
                    const V du = O::sub(u, vm[r]);
                    vq[r] = O::add(vq[r], O::mul(du, du));
                    const V dw = O::sub(w, vm[r]);
                    vq[r] = O::add(vq[r], O::mul(dw, dw));
                    const V h = O::mul(half, O::add(u, w));
                    O::store(Z + i * L + W * r, h);
                    vn[r] = O::add(vn[r], h);
                }
            }
            for (int64_t r = 0; r < R; ++r) {
                O::store(squares + W * r, vq[r]);
                O::store(next_sum + W * r, vn[r]);
            }
        }
        for (int64_t s = 0; s < L; ++s) {
            const int64_t half = n[s] / 2;
            for (int64_t i = pairs; i < half; ++i) {
                const double u = Z[2 * i * L + s], w = Z[(2 * i + 1) * L + s];
                squares[s] += (u - mean[s]) * (u - mean[s]);
                squares[s] += (w - mean[s]) * (w - mean[s]);
                const double h = 0.5 * (u + w);
                Z[i * L + s] = h;
                next_sum[s] += h;
            }
            if (n[s] % 2 != 0) {
                const double u = Z[(n[s] - 1) * L + s];
                squares[s] += (u - mean[s]) * (u - mean[s]);
            }
            if (n[s] >= kMinBlocks) {
                const double count = static_cast<double>(n[s]);
                const double var = squares[s] / count;
                se[s][levels[s]] = std::sqrt(var / (count - 1.0));
                spread[s][levels[s]] = se[s][levels[s]] / std::sqrt(2.0 * (count - 1.0));
                ++levels[s];
            }
            n[s] = half;
            mean[s] = half > 0 ? next_sum[s] / static_cast<double>(half) : 0.0;
        }
    }
    for (int64_t s = 0; s < L; ++s) {
        sd[s] = dark[s] ? kNaN : blocking_plateau(se[s], spread[s], static_cast<std::size_t>(levels[s]));
    }
}

// blocking_lags by blocks of lanes: R registers a block while enough lags
// are left, fewer after, the last few lags by the plain loop.
// `values` as block takes it: 0, or a bound of X's whole numbers.
template <class O, int64_t R>
STACKCORR_LANES_TARGET void blocking_lags(const double* X, const double* Y, int64_t n_lev, int64_t first,
                                          int64_t count, const BlockingSegments* segments, int64_t values,
                                          double* work, double* sd) {
    constexpr int64_t W = O::W;
    double* Z = work;
    double* T = work + n_lev * kMaxLanes;
    double* table = T + ((segments != nullptr ? segments->blocks : 0) + 1) * kMaxLanes;
    int64_t j = 0;
    const auto part = [&](int64_t lanes) {
        BlockingSegments cut;
        if (segments != nullptr) {
            cut = *segments;
            cut.lags = std::clamp<int64_t>(segments->lags - j, 0, lanes);
            cut.out = segments->out + j;
        }
        return cut;
    };
    const auto run = [&](auto registers) {
        constexpr int64_t r = decltype(registers)::value;
        while (count - j >= W * r) {
            const BlockingSegments cut = part(W * r);
            block<O, r>(X, Y, n_lev, first + j, segments != nullptr ? &cut : nullptr, values, Z, T, table, sd + j);
            j += W * r;
        }
    };
    run(std::integral_constant<int64_t, R>());
    if constexpr (R >= 4) run(std::integral_constant<int64_t, R / 2>());
    if constexpr (R >= 2) run(std::integral_constant<int64_t, 1>());
    if (j < count) {
        const BlockingSegments cut = part(count - j);
        plain::blocking_lags(X, Y, n_lev, first + j, count - j, segments != nullptr ? &cut : nullptr, work,
                             sd + j);
    }
}

}  // namespace xop::lanes
