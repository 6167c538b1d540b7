#include "kernels/dispatch.h"

#include <cstdlib>
#include <cstring>

#include "kernels/variants.h"

namespace xop {

namespace {

constexpr KernelTable kPlain{
    KernelPath::plain,
    {plain::lag_products, KernelPath::plain},
    {plain::lag_products, KernelPath::plain},
    {plain::wrapping_sum, KernelPath::plain},
    {plain::largest_element, KernelPath::plain},
    {plain::error_sums, KernelPath::plain},
    {plain::error_sums, KernelPath::plain},
    {plain::error_sums_group, KernelPath::plain},
    {plain::double_lag_sums, KernelPath::plain},
    {plain::double_lag_spread, KernelPath::plain},
    {plain::bin_by_two, KernelPath::plain},
    {plain::subtract_background, KernelPath::plain},
    {plain::accumulate_frame, KernelPath::plain},
    {plain::divide_by_frames, KernelPath::plain},
    {plain::fold_extremes, KernelPath::plain},
    {plain::pixel_rows, KernelPath::plain},
    {plain::blocking_lags, KernelPath::plain},
    {plain::widen_samples, KernelPath::plain},
    {plain::sample_lag_products, KernelPath::plain},
    {plain::bin_samples, KernelPath::plain},
};

#if STACKCORR_X86

// SSE2 keeps the plain loop of the largest element: it has no 64-bit
// comparison, and building one from 32-bit lanes costs more than the
// scalar loop it would replace. Its error sums of small inputs are its
// general ones (kernels/multi_tau_sse2.cpp), pair after pair for a group:
// no float-lane version yet; its lag products of small elements are its
// general ones too. The widening of samples is the plain loop's, which the
// compiler vectorizes for the baseline already (SSE2 has no unsigned 16-bit
// maximum to do better with).
constexpr KernelTable kSse2{
    KernelPath::sse2,
    {sse2::lag_products, KernelPath::sse2},
    {sse2::lag_products, KernelPath::sse2},
    {sse2::wrapping_sum, KernelPath::sse2},
    {plain::largest_element, KernelPath::plain},
    {sse2::error_sums, KernelPath::sse2},
    {sse2::error_sums, KernelPath::sse2},
    {sse2::error_sums_group, KernelPath::sse2},
    {sse2::double_lag_sums, KernelPath::sse2},
    {sse2::double_lag_spread, KernelPath::sse2},
    {sse2::bin_by_two, KernelPath::sse2},
    {sse2::subtract_background, KernelPath::sse2},
    {sse2::accumulate_frame, KernelPath::sse2},
    {sse2::divide_by_frames, KernelPath::sse2},
    {sse2::fold_extremes, KernelPath::sse2},
    {sse2::pixel_rows, KernelPath::sse2},
    {sse2::blocking_lags, KernelPath::sse2},
    {plain::widen_samples, KernelPath::plain},
    {sse2::sample_lag_products, KernelPath::sse2},
    {sse2::bin_samples, KernelPath::sse2},
};

constexpr KernelTable kAvx2{
    KernelPath::avx2,
    {avx2::lag_products, KernelPath::avx2},
    {avx2::lag_products_small, KernelPath::avx2},
    {avx2::wrapping_sum, KernelPath::avx2},
    {avx2::largest_element, KernelPath::avx2},
    {avx2::error_sums, KernelPath::avx2},
    {avx2::error_sums_small, KernelPath::avx2},
    {avx2::error_sums_group, KernelPath::avx2},
    {avx2::double_lag_sums, KernelPath::avx2},
    {avx2::double_lag_spread, KernelPath::avx2},
    {avx2::bin_by_two, KernelPath::avx2},
    {avx2::subtract_background, KernelPath::avx2},
    {avx2::accumulate_frame, KernelPath::avx2},
    {avx2::divide_by_frames, KernelPath::avx2},
    {avx2::fold_extremes, KernelPath::avx2},
    {avx2::pixel_rows, KernelPath::avx2},
    {avx2::blocking_lags, KernelPath::avx2},
    {avx2::widen_samples, KernelPath::avx2},
    {avx2::sample_lag_products, KernelPath::avx2},
    {avx2::bin_samples, KernelPath::avx2},
};

// AVX-512 gains where the error mode's group of pairs runs: eight pairs'
// chains side by side in 512-bit registers, at the cost of four 256-bit
// ones (kernels/multi_tau_avx512.cpp). Every other leaf is the AVX2 one: its
// single chains wait on their own latency, or it reads and writes as fast
// at 256 bits.
constexpr KernelTable kAvx512{
    KernelPath::avx512,
    {avx2::lag_products, KernelPath::avx2},
    {avx2::lag_products_small, KernelPath::avx2},
    {avx2::wrapping_sum, KernelPath::avx2},
    {avx2::largest_element, KernelPath::avx2},
    {avx2::error_sums, KernelPath::avx2},
    {avx2::error_sums_small, KernelPath::avx2},
    {avx512::error_sums_group, KernelPath::avx512},
    {avx2::double_lag_sums, KernelPath::avx2},
    {avx2::double_lag_spread, KernelPath::avx2},
    {avx2::bin_by_two, KernelPath::avx2},
    {avx2::subtract_background, KernelPath::avx2},
    {avx2::accumulate_frame, KernelPath::avx2},
    {avx2::divide_by_frames, KernelPath::avx2},
    {avx2::fold_extremes, KernelPath::avx2},
    {avx2::pixel_rows, KernelPath::avx2},
    {avx2::blocking_lags, KernelPath::avx2},
    {avx2::widen_samples, KernelPath::avx2},
    {avx2::sample_lag_products, KernelPath::avx2},
    {avx2::bin_samples, KernelPath::avx2},
};

#endif

bool cpu_has(KernelPath path) {
    switch (path) {
        case KernelPath::plain:
            return true;
#if STACKCORR_X86
        case KernelPath::sse2:
            // The baseline of x86-64 and of the 32-bit Windows build.
#if defined(__SSE2__)
            return true;
#else
            return __builtin_cpu_supports("sse2");
#endif
        case KernelPath::avx2:
            // libgcc's check includes the operating system's saving of the
            // AVX registers (XGETBV). The AVX2 variant uses fused
            // multiply-adds too, which every AVX2 processor has.
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case KernelPath::avx512:
            // The same for the subsets the variant uses: libgcc's (and
            // compiler-rt's) check asks XGETBV for the opmask and both
            // halves of the zmm state too, so that a system that does not
            // save them has no AVX-512 here.
            return cpu_has(KernelPath::avx2) && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
#else
        case KernelPath::sse2:
        case KernelPath::avx2:
        case KernelPath::avx512:
            return false;
#endif
    }
    return false;
}

KernelPath find_best_path() {
#if STACKCORR_X86
    __builtin_cpu_init();
#endif
    KernelPath best = KernelPath::plain;
    if (cpu_has(KernelPath::sse2)) best = KernelPath::sse2;
    if (cpu_has(KernelPath::sse2) && cpu_has(KernelPath::avx2)) best = KernelPath::avx2;
    if (best == KernelPath::avx2 && cpu_has(KernelPath::avx512)) best = KernelPath::avx512;
    return best;
}

}  // namespace

const char* kernel_path_name(KernelPath path) {
    switch (path) {
        case KernelPath::plain:
            return "plain";
        case KernelPath::sse2:
            return "sse2";
        case KernelPath::avx2:
            return "avx2";
        case KernelPath::avx512:
            return "avx512";
    }
    return "?";
}

std::optional<KernelPath> parse_kernel_path(const char* text) {
    if (text == nullptr) return std::nullopt;
    for (KernelPath p : {KernelPath::plain, KernelPath::sse2, KernelPath::avx2, KernelPath::avx512}) {
        if (std::strcmp(text, kernel_path_name(p)) == 0) return p;
    }
    return std::nullopt;
}

const KernelTable& kernel_table(KernelPath path) {
#if STACKCORR_X86
    if (path == KernelPath::avx512) return kAvx512;
    if (path == KernelPath::avx2) return kAvx2;
    if (path == KernelPath::sse2) return kSse2;
#else
    (void)path;
#endif
    return kPlain;
}

KernelPath best_kernel_path() {
    static const KernelPath best = find_best_path();
    return best;
}

bool kernel_path_supported(KernelPath path) {
    return static_cast<int32_t>(path) <= static_cast<int32_t>(best_kernel_path());
}

KernelChoice choose_kernel_path(const char* requested, KernelPath best) {
    if (requested == nullptr || *requested == '\0') return {best, ""};
    const std::string asked = std::string("STACKCORR_KERNELS=") + requested;
    const std::optional<KernelPath> path = parse_kernel_path(requested);
    if (!path) {
        return {best, asked + " names no variant (plain, sse2, avx2, avx512); " + kernel_path_name(best) +
                          ", the best this processor has, serves"};
    }
    if (static_cast<int32_t>(*path) > static_cast<int32_t>(best)) {
        return {best, asked + ": this processor has no " + kernel_path_name(*path) + "; " + kernel_path_name(best) +
                          ", the best it has, serves"};
    }
    return {*path, ""};
}

const KernelChoice& kernel_choice() {
    static const KernelChoice choice = choose_kernel_path(std::getenv("STACKCORR_KERNELS"), best_kernel_path());
    return choice;
}

KernelPath kernel_path() { return kernel_choice().path; }

const KernelTable& active_kernels() {
    static const KernelTable& table = kernel_table(kernel_path());
    return table;
}

std::vector<KernelServed> kernels_served(const KernelTable& table) {
    std::vector<KernelServed> rows;
    const auto row = [&](const char* name, KernelPath code) {
        std::string variant = kernel_path_name(code);
        if (code != table.path) variant += std::string(" (no ") + kernel_path_name(table.path) + " gain)";
        rows.push_back({name, variant});
    };
    row("lag_products", table.lag_products.code);
    row("lag_products_small", table.lag_products_small.code);
    row("wrapping_sum", table.wrapping_sum.code);
    row("largest_element", table.largest_element.code);
    row("error_sums", table.error_sums.code);
    row("error_sums_small", table.error_sums_small.code);
    row("error_sums_group", table.error_sums_group.code);
    row("double_lag_sums", table.double_lag_sums.code);
    row("double_lag_spread", table.double_lag_spread.code);
    row("bin_by_two", table.bin_by_two.code);
    row("subtract_background", table.subtract_background.code);
    row("accumulate_frame", table.accumulate_frame.code);
    row("divide_by_frames", table.divide_by_frames.code);
    row("fold_extremes", table.fold_extremes.code);
    row("pixel_rows", table.pixel_rows.code);
    row("blocking_lags", table.blocking_lags.code);
    row("widen_samples", table.widen_samples.code);
    row("sample_lag_products", table.sample_lag_products.code);
    row("bin_samples", table.bin_samples.code);
    return rows;
}

}  // namespace xop
