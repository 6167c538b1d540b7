/*
 * Pins the block layout of kTifProgram at compile time and forwards the host's block to the shared
 * table-driven call.
 */
#include "boxcorr/tif_program.h"

namespace {

using xop::Role;

static_assert(xop::well_formed(kTifProgram));

// The documented byte offsets of the block, at both pointer widths.
constexpr const xop::ParamLayout& kBlock = kTifProgram.params;
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(kBlock.offset_of(Role::first) == 48);
static_assert(kBlock.offset_of(Role::trace) == 56);
static_assert(kBlock.offset_of(Role::stack) == 64);
static_assert(kBlock.result_offset() == 68);
#else
// Parameters lie in reverse order: two 8-byte wave handles, then six doubles from L to first in
// bytes 16 to 63, so trace starts at 64.
static_assert(kBlock.offset_of(Role::first) == 56);
static_assert(kBlock.offset_of(Role::trace) == 64);
static_assert(kBlock.offset_of(Role::stack) == 80);
static_assert(kBlock.result_offset() == 88);
static_assert(kBlock.size() == 96);
#endif

}  // namespace

int32_t tif_program(void* block) { return xop::run_table_call(kTifProgram, block); }
