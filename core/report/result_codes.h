// Result codes of every analysis function and of the shell. 0 is success.
//
// 1, 2006 and 10001..10003 are fixed by the host conventions (10000 + n has
// the n-th string of the plug-in's STR# table as its text). The 9001..9099
// block holds our own refusals; the same cause gets the same code in every
// deliverable.
//
// STACKCORR_RESULT_CODES is the one table of the codes: X(name, value, text)
// for each. The enum below and the host's texts (host/result_texts.cpp) are
// made from it, and the table of result codes in docs/plugins.md lists the
// same codes with the same texts (tests/result_texts_test.cpp compares them).
// The text of 10001..10003 is the plug-in's STR# message, so theirs is nullptr here.
#pragma once

#include <cstdint>

#define STACKCORR_RESULT_CODES(X) \
    X(kOk, 0, "success") \
    X(kTiffTooLargeOrNoMemory, 1, "the TIFF file is larger than 1,000,000,000 bytes, or there is no memory for it") \
    X(kPathTooLong, 2006, "PATH_TOO_LONG: a path of 1024 bytes or more") \
    \
    X(kErrOldIgor, 10001, nullptr)         /* ERR_OLD_IGOR */ \
    X(kErrUnknownFunction, 10002, nullptr) /* ERR_UNKNOWN_FUNCTION */ \
    X(kErrNoInputString, 10003, nullptr)   /* ERR_NO_INPUT_STRING: a NULL string handle */ \
    \
    /* The TIFF reader's refusals. */ \
    X(kTiffOpenFailed, 9001, "the TIFF file does not open") \
    X(kTiffEmpty, 9002, "the TIFF file is empty") \
    X(kTiffShortRead, 9003, "the TIFF file could not be read whole") \
    X(kTiffCloseFailed, 9004, "the TIFF file could not be closed") \
    X(kTiffNotLittleEndian, 9005, "the TIFF file's byte order is neither \"II\" nor \"MM\"") \
    X(kTiffBadMagic, 9006, "the TIFF file's magic number is not 42") \
    X(kTiffOutsideFile, 9007, "an IFD, entry, value array or strip lies outside the TIFF file") \
    X(kTiffIfdLoop, 9008, "the TIFF file's IFD chain loops back") /* to an IFD it has visited */ \
    X(kTiffFrameSizeDiffers, 9009, "an IFD's frame size differs from the stack's") \
    X(kTiffMissingTags, 9010, "the first IFD lacks ImageWidth, ImageLength, BitsPerSample or StripOffsets") \
    X(kTiffBitsPerSampleCount, 9011, "BitsPerSample holds more than one value") \
    X(kTiffStripType, 9012, "StripOffsets or StripByteCounts is neither SHORT nor LONG") \
    X(kTiffFieldType, 9013, "an IFD entry has a field type outside 1..12") \
    X(kTiffBadGeometry, 9014, "the image width or height is 0 or less") \
    X(kTiffNoImage, 9015, "the TIFF file holds no image") /* no IFD at all */ \
    X(kTiffIfdCountDiffers, 9016, "the two passes over the IFD chain found different numbers of frames") \
    X(kFrameStackNoMemory, 9017, "no memory for the frame stack") \
    X(kTiffSeekFailed, 9018, "the TIFF file cannot be positioned") /* a seek on the input stack failed */ \
    X(kTiffCompressed, 9034, "the TIFF file's images are compressed (Compression other than 1)") \
    X(kTiffSampleFormat, 9035, "the samples are not unsigned integers (SampleFormat other than 1)") \
    X(kTiffSamplesPerPixel, 9036, "a pixel holds more than one sample (SamplesPerPixel other than 1)") \
    X(kTiffBitsPerSample, 9037, "BitsPerSample is neither 8 nor 16") \
    X(kTiffBigTiff, 9038, "the file is a BigTIFF, which the reader does not read") \
    X(kTiffStripsShort, 9039, "a frame's strips do not hold its samples") \
    X(kTiffHyperstack, 9041, "the TIFF file is a hyperstack of several channels or slices") \
    \
    /* Parameters. */ \
    X(kNumberNotInteger, 9020, "a numeric parameter is NaN, infinite, or does not truncate to a 32-bit integer") \
    X(kIndexWaveType, 9021, "an index wave is neither 32-bit (type 2) nor 64-bit (type 4) float") \
    X(kIndexWaveTooShort, 9022, "the second index wave holds fewer points than the first") \
    X(kIndexValueInvalid, 9023, "an index wave value is NaN, infinite, or does not truncate to a 32-bit integer") \
    X(kFrameRangeInvalid, 9024, "the frame range is not 1 <= first <= last <= number of frames") \
    X(kPixelOutsideImage, 9025, "a region pixel lies outside the image") /* outside 0 .. width x height - 1 */ \
    X(kBoxOutsideFrame, 9026, "a box leaves the frame") \
    X(kLagCountInvalid, 9027, "the number of lags per level m is less than 1") \
    X(kLevelCountInvalid, 9028, "the number of levels (or lags) L is less than 1") \
    X(kRegionSumTooLarge, 9029, "a region's sums could leave the 64-bit range (points x frames x 65535 reaches 2^63)") \
    \
    /* Resources of the call. */ \
    X(kNoMemory, 9030, "no memory for a working array, the frame window or a handle") \
    X(kOutputOpenFailed, 9031, "an output file cannot be created") \
    X(kOutputWriteFailed, 9032, "an output file cannot be written, positioned or closed") \
    X(kOutputPathClash, 9033, "an output path names the input stack or another output") \
    X(kOutputIsTiff, 9040, "an output path names an existing TIFF file")

namespace xop {

enum ResultCode : int32_t {
#define STACKCORR_RESULT_CODE(name, value, text) name = value,
    STACKCORR_RESULT_CODES(STACKCORR_RESULT_CODE)
#undef STACKCORR_RESULT_CODE
};

}  // namespace xop
