// The main of every test program: gtest's, except that a program run with
// STACKCORR_KERNELS naming a variant this processor lacks runs nothing and
// exits with kSkipped, which ctest reports as a skip (tests/CMakeLists.txt
// runs the kernel and plug-in call tests once per variant). The kernels
// themselves would fall back to the best variant the processor has
// (kernels/dispatch.h), and such a run would only repeat another.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "kernels/dispatch.h"

namespace {
constexpr int kSkipped = 77;
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const char* asked = std::getenv("STACKCORR_KERNELS");
    const std::optional<xop::KernelPath> path = xop::parse_kernel_path(asked);
    if (path && !xop::kernel_path_supported(*path)) {
        std::printf("skipped: STACKCORR_KERNELS=%s, and this processor has no %s\n", asked, asked);
        return kSkipped;
    }
    return RUN_ALL_TESTS();
}
