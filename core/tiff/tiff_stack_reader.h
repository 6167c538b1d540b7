// The TIFF stack reader: a whole multi-page TIFF file mapped into memory (or,
// where the platform cannot map it, read) and converted to a FrameStack of
// unsigned 16-bit samples. Little-endian 16-bit frames of a mapped file are
// the FrameStack as they lie in the mapping: no sample is copied.
//
// The reader handles little-endian ("II") and big-endian ("MM") files with
// one uncompressed grey image of unsigned 8- or 16-bit samples per IFD, each
// frame's samples in one strip or in several, read in order (where a frame's
// strips lie back to back, or StripByteCounts does not give every strip's
// count, its samples are read from its first strip offset on). Compressed
// images, other sample formats and sizes and several samples a pixel are
// refused in the counting pass, before any frame is allocated; so are
// BigTIFF files, unless the variant reads them (the Python module's does). It runs in two steps, tiff_stack_scan and tiff_stack_load, so
// that a caller can do its own preparations between them. Everything it
// reads is checked to lie inside the file before it is read; input that does
// not fit is refused with a code from result_codes.h and a one-line reason,
// with the input file closed.
#pragma once

#include <cstdint>
#include <span>

#include "core/system/call_memory.h"
#include "core/system/file_bytes.h"
#include "core/tiff/frame_set.h"
#include "core/xop/deliverables.h"

namespace xop {

// Where the deliverables' readers differ. (All six refuse a load pass that
// finds a different number of IFDs from the counting pass.)
struct ReaderVariant {
    bool header_lines;           // print the header lines and reverse a byte-swapped header
    bool require_full_read;      // refuse a read that returns fewer bytes than the file holds
    bool print_counter;          // print "\nThe value of counter = %d"
    bool offset_is_int32;        // IFD offsets of 2^31 or more end the chain
    // The plug-ins' limit: files over 1,000,000,000 bytes end the call with
    // code 1. Without it (the Python module) a file may hold up to 2^31 - 1
    // bytes, the most whose offsets the reader's 32-bit signed offsets hold.
    bool size_cap = true;
    // Refuse an ImageJ or OME-TIFF hyperstack of several channels or slices,
    // whose images the plug-ins would take for frames of one series (the
    // Python module reads one channel and slice at a time instead).
    bool refuse_hyperstacks = true;
    // Map the file where the platform can (else, and without it, read it
    // into memory): the same frames and messages either way.
    bool may_map = true;
    // Read BigTIFF files (64-bit offsets and counts, either byte order),
    // which the plug-ins refuse (9038).
    bool read_bigtiff = false;
    // An ImageJ stack whose one IFD announces more images ("images=N") than
    // the chain holds: the frames after the first lie one after the other
    // behind it, as ImageJ writes stacks over 4 GiB.
    bool contiguous_images = false;
    // Brings in a mapped file's pages, and gives them back, on `page_threads`
    // threads in place of the platform's one pass on the calling thread: the
    // Python module's stacks only (a plug-in's call stays on its one thread).
    SharePages share_pages = nullptr;
    int page_threads = 1;
};

constexpr ReaderVariant reader_variant(Deliverable d) {
    switch (d) {
        case Deliverable::meanframe:
            return {true, false, false, true};
        case Deliverable::regionlag:
        case Deliverable::boxlag:
            return {false, true, true, false};
        case Deliverable::boxcorr_err:
        case Deliverable::boxcorr:
        case Deliverable::regioncorr:
            break;
    }
    return {true, true, true, false};
}

inline constexpr uint16_t TIFF_LITTLE = 0x4949;
inline constexpr uint16_t TIFF_BIG = 0x4D4D;
inline constexpr uint16_t TIFF_MAGIC_NUMBER = 42;

// File header.
struct Ifh {
    uint16_t byteorder = 0;
    uint16_t magic_number = 0;
    uint32_t first_ifd_offset = 0;
};

// Geometry record, filled from the IFD entries; each value stays until a
// later IFD overwrites it.
struct Tiffh {
    int32_t width = 0;
    int32_t height = 0;
    int32_t rows_per_strip = 0;
    Array<int64_t> strip_offsets;
    Array<int64_t> strip_byte_counts;
    int32_t bits_per_sample = 0;
    int32_t bits_per_sample_count = 0;
    Array<char> image_description;
    int32_t bytes_per_sample = 0;
};

// Reader state, owned by one analysis call.
struct TiffStackReader {
    FileBytes m_data;             // the whole file; gone once the frames are loaded
    int64_t filesize = 0;
    int64_t gotnrbytes = 0;       // bytes the read delivered: filesize, or fewer in meanframe
    Ifh ifh;
    Tiffh tiffh;
    int32_t counter = 0;          // number of IFDs, that is, of frames
    int64_t offset = 0;           // current IFD offset
    bool big_endian = false;      // the file's numbers and samples are big-endian ("MM")
    bool bigtiff = false;         // a BigTIFF file (magic number 43), read with read_bigtiff
    int64_t first_ifd = 0;        // the first IFD's offset, as the variant holds it
    int32_t ifds = 0;             // the IFDs of the chain: counter, or 1 for contiguous images
    // Where IFD 0's ImageDescription (ASCII) lies in m_data, found by the
    // scan: ImageJ's and OME's account of a hyperstack's axes. Empty without
    // one, or where it does not lie inside the bytes read; m_data, and so the
    // description, is gone once the frames are loaded.
    std::span<const char> first_description;
    FrameSet frames;              // the FrameStack: counter frames of width x height
    // The frames the caller will read, 1-based, inclusive; set before
    // tiff_stack_load. The load checks every frame but keeps the samples of
    // these only; the others have none (nullptr).
    int32_t keep_first = 1;
    int32_t keep_last = INT32_MAX;
};

// The reader's size limit: true when a file of `filesize` bytes is over
// 1,000,000,000 bytes (compared as a double; exactly 10^9 is accepted).
bool tiff_stack_too_large(int64_t filesize);

// Converts one frame's file bytes into unsigned 16-bit samples: with
// `bytes_per_sample` 1 each byte is a sample, with any other value each
// little-endian byte pair is. `bytes` holds frame.size() samples' bytes
// (frame.size() or 2 x frame.size()).
void convert_frame_samples(std::span<const unsigned char> bytes, int32_t bytes_per_sample, std::span<uint16_t> frame);

// Reads the file at `path` (NUL-terminated, at most 1023 bytes), checks its
// header, counts its IFDs and allocates the FrameStack, printing the
// reader's messages. Returns 0, 1 (file over 1,000,000,000 bytes, or no
// memory for it) or another refusal code; every non-zero code comes with its
// one-line reason. The file is closed when it returns; after a non-zero
// result nothing of the reader is left allocated.
int32_t tiff_stack_scan(const char* path, const ReaderVariant& variant, TiffStackReader& reader);

// Walks the IFDs again, completes `tiffh` and fills the kept frames of the
// FrameStack (keep_first .. keep_last). Where the file lays its 16-bit
// frames out as writers do, the frames stay where they lie in a mapped file,
// or are moved to the front of a buffer read, which then holds them: the
// samples are never in memory twice.
// Call once, after a successful tiff_stack_scan. Returns 0 with m_data gone,
// or a refusal code with everything of the reader released.
int32_t tiff_stack_load(TiffStackReader& reader, const ReaderVariant& variant);

}  // namespace xop
