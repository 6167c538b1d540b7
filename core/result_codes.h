// Result codes of every analysis function and of the shell. 0 is success.
//
// 1, 2006 and 10001..10003 are fixed by the host conventions (10000 + n has
// the n-th string of the plug-in's STR# table as its text). The 9001..9099
// block holds our own refusals; the README's table lists each with its text
// and the same cause gets the same code in every deliverable.
#pragma once

#include <cstdint>

namespace xop {

enum ResultCode : int32_t {
    kOk = 0,
    kTiffTooLargeOrNoMemory = 1,  // file over 1,000,000,000 bytes, or no memory for it
    kPathTooLong = 2006,          // PATH_TOO_LONG: a path of 1024 bytes or more

    kErrOldIgor = 10001,          // ERR_OLD_IGOR
    kErrUnknownFunction = 10002,  // ERR_UNKNOWN_FUNCTION
    kErrNoInputString = 10003,    // ERR_NO_INPUT_STRING: a NULL string handle

    // The TIFF reader's refusals.
    kTiffOpenFailed = 9001,
    kTiffEmpty = 9002,
    kTiffShortRead = 9003,
    kTiffCloseFailed = 9004,
    kTiffNotLittleEndian = 9005,
    kTiffBadMagic = 9006,
    kTiffOutsideFile = 9007,        // an IFD, entry, value array or strip outside the file
    kTiffIfdLoop = 9008,            // the IFD chain comes back to an IFD it has visited
    kTiffFrameSizeDiffers = 9009,   // an IFD's width or height differs from the FrameStack's
    kTiffMissingTags = 9010,        // first IFD without 256, 257, 258 and 273
    kTiffBitsPerSampleCount = 9011, // more than one BitsPerSample value
    kTiffStripType = 9012,          // strip tags neither SHORT nor LONG
    kTiffFieldType = 9013,          // field type outside 1..12
    kTiffBadGeometry = 9014,        // width or height 0 or less
    kTiffNoImage = 9015,            // no IFD at all
    kTiffIfdCountDiffers = 9016,    // the two passes found different numbers of IFDs
    kFrameStackNoMemory = 9017,     // the FrameStack cannot be allocated

    // Parameters.
    kNumberNotInteger = 9020,       // a numeric parameter is NaN, infinite or outside int32
    kIndexWaveType = 9021,          // an index wave neither 32- nor 64-bit float
    kIndexWaveTooShort = 9022,      // the second index wave holds fewer points than needed
    kIndexValueInvalid = 9023,      // an index value is NaN, infinite or outside int32
    kFrameRangeInvalid = 9024,      // not 1 <= first <= last <= frame count
    kPixelOutsideImage = 9025,      // a region pixel outside 0 .. width x height - 1
    kBoxOutsideFrame = 9026,        // a box that leaves the frame
    kLagCountInvalid = 9027,        // m < 1 (lags per level)
    kLevelCountInvalid = 9028,      // L < 1 (levels, or lags of the linear correlator)
    kRegionSumTooLarge = 9029,      // region sums could leave the 64-bit range (points x frames x 65535 >= 2^63)

    // Resources of the call.
    kNoMemory = 9030,               // a working array, window or handle cannot be allocated
    kOutputOpenFailed = 9031,       // an output file cannot be created
    kOutputWriteFailed = 9032,      // a write, positioning or close of an output file failed
    kOutputPathClash = 9033,        // an output path names the input stack or another output
};

}  // namespace xop
