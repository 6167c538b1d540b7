#include "host/result_texts.h"

#include "core/result_codes.h"

namespace xophost {

const char* result_code_text(int32_t code) {
    switch (code) {
        case xop::kOk: return "success";
        case xop::kTiffTooLargeOrNoMemory: return "the TIFF file is larger than 1,000,000,000 bytes, or there is no memory for it";
        case xop::kPathTooLong: return "PATH_TOO_LONG: a path of 1024 bytes or more";
        case xop::kTiffOpenFailed: return "the TIFF file does not open";
        case xop::kTiffEmpty: return "the TIFF file is empty";
        case xop::kTiffShortRead: return "the TIFF file could not be read whole";
        case xop::kTiffCloseFailed: return "the TIFF file could not be closed";
        case xop::kTiffNotLittleEndian: return "the TIFF file is not little-endian (\"II\")";
        case xop::kTiffBadMagic: return "the TIFF file's magic number is not 42";
        case xop::kTiffOutsideFile: return "an IFD, entry, value array or strip lies outside the TIFF file";
        case xop::kTiffIfdLoop: return "the TIFF file's IFD chain loops back";
        case xop::kTiffFrameSizeDiffers: return "an IFD's frame size differs from the stack's";
        case xop::kTiffMissingTags: return "the first IFD lacks ImageWidth, ImageLength, BitsPerSample or StripOffsets";
        case xop::kTiffBitsPerSampleCount: return "BitsPerSample holds more than one value";
        case xop::kTiffStripType: return "StripOffsets or StripByteCounts is neither SHORT nor LONG";
        case xop::kTiffFieldType: return "an IFD entry has a field type outside 1..12";
        case xop::kTiffBadGeometry: return "the image width or height is 0 or less";
        case xop::kTiffNoImage: return "the TIFF file holds no image";
        case xop::kTiffIfdCountDiffers: return "the two passes over the IFD chain found different numbers of frames";
        case xop::kFrameStackNoMemory: return "no memory for the frame stack";
        case xop::kNumberNotInteger: return "a numeric parameter is NaN, infinite, or does not truncate to a 32-bit integer";
        case xop::kIndexWaveType: return "an index wave is neither 32-bit (type 2) nor 64-bit (type 4) float";
        case xop::kIndexWaveTooShort: return "the second index wave holds fewer points than the first";
        case xop::kIndexValueInvalid: return "an index wave value is NaN, infinite, or does not truncate to a 32-bit integer";
        case xop::kFrameRangeInvalid: return "the frame range is not 1 <= first <= last <= number of frames";
        case xop::kPixelOutsideImage: return "a region pixel lies outside the image";
        case xop::kBoxOutsideFrame: return "a box leaves the frame";
        case xop::kLagCountInvalid: return "the number of lags per level m is less than 1";
        case xop::kLevelCountInvalid: return "the number of levels (or lags) L is less than 1";
        case xop::kRegionSumTooLarge: return "a region's sums could leave the 64-bit range (points x frames x 65535 reaches 2^63)";
        case xop::kNoMemory: return "no memory for a working array, the frame window or a handle";
        case xop::kOutputOpenFailed: return "an output file cannot be created";
        case xop::kOutputWriteFailed: return "an output file cannot be written, positioned or closed";
        case xop::kOutputPathClash: return "an output path names the input stack or another output";
        default: return nullptr;
    }
}

std::string result_text(int32_t code, const std::vector<std::string>& messages) {
    if (code > 10000) {
        const auto n = static_cast<std::size_t>(code - 10001);
        if (n < messages.size()) return messages[n];
        return "the plug-in's message table has no text for this code";
    }
    const char* text = result_code_text(code);
    return text != nullptr ? text : "unknown result code";
}

}  // namespace xophost
