// Hand-built little-endian TIFF files for tests: byte images assembled at
// chosen offsets, for the layouts and faults that TIFF writers do not make,
// and plain grey stacks in one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

inline constexpr uint16_t kTiffTypeByte = 1;
inline constexpr uint16_t kTiffTypeAscii = 2;
inline constexpr uint16_t kTiffTypeShort = 3;
inline constexpr uint16_t kTiffTypeLong = 4;
inline constexpr uint16_t kTiffTypeRational = 5;

// One 12-byte IFD entry; `value` is bytes 8-11, little-endian.
struct TiffEntry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint32_t value;
};

// Bytes an IFD of `entries` entries takes: count, entries, next offset.
constexpr std::size_t tiff_ifd_bytes(std::size_t entries) { return 2 + 12 * entries + 4; }

// A file image written piece by piece at byte offsets; it grows to hold every
// piece, bytes never written are 0.
class TiffBytes {
public:
    // The 8-byte header: byte order, magic number, first IFD offset, each
    // little-endian.
    TiffBytes& header(uint32_t first_ifd, uint16_t byteorder = 0x4949, uint16_t magic = 42);
    TiffBytes& u16(std::size_t at, uint16_t v);
    TiffBytes& u32(std::size_t at, uint32_t v);
    TiffBytes& raw(std::size_t at, const std::string& bytes);
    // An IFD at `at` with the entries in the order given; its entry count is
    // entries.size() unless `count` is given.
    TiffBytes& ifd(std::size_t at, const std::vector<TiffEntry>& entries, uint32_t next, int count = -1);
    TiffBytes& resize(std::size_t size);

    const std::string& str() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }

private:
    void reach(std::size_t end);
    std::string bytes_;
};

// Samples as file bytes: one byte each when `bytes_per_sample` is 1 (the low
// byte), else little-endian 16-bit words.
std::string tiff_sample_bytes(const std::vector<uint16_t>& samples, int bytes_per_sample);

// A grey stack with one IFD per frame (ImageWidth, ImageLength, BitsPerSample,
// StripOffsets, RowsPerStrip, StripByteCounts, all LONG except BitsPerSample,
// one strip a frame). Each frame's samples are stored as 1 byte when
// bits_per_sample / 8 is 1 and as 16-bit words otherwise, the way the reader
// takes them. `ifds_first` puts all IFDs before all strips, else each IFD
// follows its frame's strip.
std::string tiff_stack(int32_t width, int32_t height, int32_t bits_per_sample,
                       const std::vector<std::vector<uint16_t>>& frames, bool ifds_first = false);

}  // namespace testing_support
