// What the two stack generators (make_sample_stack, make_bench_stack) share:
// reading their size arguments and the tags of one 16-bit grey frame, one
// strip a frame, written with Debian's libtiff.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <cstdlib>

namespace stack_tools {

// A whole number in 1 .. max, the whole argument.
inline bool parse_positive(const char* s, long max, long& out) {
    char* end = nullptr;
    out = std::strtol(s, &end, 10);
    return end != s && *end == '\0' && out > 0 && out <= max;
}

// The tags of the next frame: width x height uncompressed 16-bit grey
// samples in one strip, one page of a multi-page file.
inline void set_grey16_frame_tags(TIFF* tif, long width, long height) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(height));
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
}

}  // namespace stack_tools
