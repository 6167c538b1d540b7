/*
 * Checks the table and block layout of kTifProgramS at compile time, then leaves the whole call to
 * run_table_call.
 */
#include "boxcorr/tif_program_s.h"

namespace {

using xop::Role;

static_assert(xop::well_formed(kTifProgramS));

// The documented byte offsets of the block, at both pointer widths.
constexpr const xop::ParamLayout& kBlock = kTifProgramS.params;
#if UINTPTR_MAX == 0xFFFFFFFFu
// Slots run from the last parameter back: wave2 at 0, wave1 at 4, six doubles from 8 to 55, then
// trace, correlation, stack and error at 56, 60, 64 and 68.
static_assert(kBlock.offset_of(Role::wave1) == 4);
static_assert(kBlock.offset_of(Role::L) == 8);
static_assert(kBlock.offset_of(Role::first) == 48);
static_assert(kBlock.offset_of(Role::trace) == 56);
static_assert(kBlock.offset_of(Role::error) == 68);
static_assert(kBlock.result_offset() == 72);
#else
static_assert(kBlock.offset_of(Role::wave1) == 8);
static_assert(kBlock.offset_of(Role::L) == 16);
static_assert(kBlock.offset_of(Role::first) == 56);
static_assert(kBlock.offset_of(Role::trace) == 64);
static_assert(kBlock.offset_of(Role::error) == 88);
static_assert(kBlock.result_offset() == 96);
static_assert(kBlock.size() == 104);
#endif

}  // namespace

int32_t tif_program_s(void* block) { return xop::run_table_call(kTifProgramS, block); }
