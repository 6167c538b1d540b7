/*
 * Checks the call table and the byte layout of its parameter block at compile time, then passes
 * each call with that table to the shared runner.
 */
#include "lagcorr/linear_acf.h"

namespace {

using xop::Role;

static_assert(xop::well_formed(kLinearAcf));

// The documented byte offsets of the block, at both pointer widths.
constexpr const xop::ParamLayout& kBlock = kLinearAcf.params;
#if UINTPTR_MAX == 0xFFFFFFFFu
// The block holds the arguments last to first: two 4-byte wave handles and four doubles precede
// `first`, 2 * 4 + 4 * 8 = 40. With 8-byte handles it is 48.
static_assert(kBlock.offset_of(Role::first) == 40);
static_assert(kBlock.offset_of(Role::trace) == 48);
static_assert(kBlock.offset_of(Role::stack) == 56);
static_assert(kBlock.result_offset() == 60);
#else
static_assert(kBlock.offset_of(Role::first) == 48);
static_assert(kBlock.offset_of(Role::trace) == 56);
static_assert(kBlock.offset_of(Role::stack) == 72);
static_assert(kBlock.result_offset() == 80);
static_assert(kBlock.size() == 88);
#endif

}  // namespace

int32_t linear_acf(void* block) { return xop::run_table_call(kLinearAcf, block); }
