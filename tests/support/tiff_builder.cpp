/*
 * Assembles TIFF images in memory by writing fields at byte offsets. The writers call reach first,
 * so pieces may come in any order and later ones overwrite earlier ones, and they return the
 * object so that calls can be chained. tiff_stack works out where every IFD and strip will lie
 * before it writes, because each IFD holds the offsets of its strip and of the next IFD.
 */
#include "tests/support/tiff_builder.h"

namespace testing_support {

void TiffBytes::reach(std::size_t end) {
    if (bytes_.size() < end) bytes_.resize(end, '\0');
}

TiffBytes& TiffBytes::resize(std::size_t size) {
    // Unlike reach, this can also shrink the image, which cuts a file off at a chosen size.
    bytes_.resize(size, '\0');
    return *this;
}

TiffBytes& TiffBytes::u16(std::size_t at, uint16_t v) {
    reach(at + 2);
    bytes_[at] = static_cast<char>(v & 0xFF);
    bytes_[at + 1] = static_cast<char>(v >> 8);
    return *this;
}

TiffBytes& TiffBytes::u32(std::size_t at, uint32_t v) {
    reach(at + 4);
    for (std::size_t i = 0; i < 4; ++i) bytes_[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return *this;
}

TiffBytes& TiffBytes::raw(std::size_t at, const std::string& bytes) {
    reach(at + bytes.size());
    bytes_.replace(at, bytes.size(), bytes);
    return *this;
}

TiffBytes& TiffBytes::header(uint32_t first_ifd, uint16_t byteorder, uint16_t magic) {
    return u16(0, byteorder).u16(2, magic).u32(4, first_ifd);
}

TiffBytes& TiffBytes::ifd(std::size_t at, const std::vector<TiffEntry>& entries, uint32_t next, int count) {
    // A given count changes only the number stored. The next offset still follows the entries
    // really written: with 6 entries it lies at at + 74 even if count is 9.
    u16(at, static_cast<uint16_t>(count < 0 ? static_cast<int>(entries.size()) : count));
    std::size_t p = at + 2;
    for (const TiffEntry& e : entries) {
        u16(p, e.tag).u16(p + 2, e.type).u32(p + 4, e.count).u32(p + 8, e.value);
        p += 12;
    }
    return u32(p, next);
}

std::string tiff_sample_bytes(const std::vector<uint16_t>& samples, int bytes_per_sample) {
    std::string s;
    for (uint16_t v : samples) {
        s.push_back(static_cast<char>(v & 0xFF));
        if (bytes_per_sample != 1) s.push_back(static_cast<char>(v >> 8));
    }
    return s;
}

std::string tiff_stack(int32_t width, int32_t height, int32_t bits_per_sample,
                       const std::vector<std::vector<uint16_t>>& frames, bool ifds_first) {
    // Integer division sends 8 to 15 bits to one byte a sample, and other depths to two.
    const int bytes_per_sample = bits_per_sample / 8 == 1 ? 1 : 2;
    const std::size_t strip_bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                                    static_cast<std::size_t>(bytes_per_sample);
    constexpr std::size_t kEntries = 6;
    const std::size_t ifd_size = tiff_ifd_bytes(kEntries);
    const std::size_t n = frames.size();
    // For two 2 x 2 frames of 16 bits a strip takes 8 bytes and an IFD 78. With ifds_first the
    // IFDs start at 8 and 86 and the strips at 164 and 172; otherwise the strips start at 8 and 94
    // and the IFDs at 16 and 102.
    auto ifd_at = [&](std::size_t k) {
        return ifds_first ? 8 + k * ifd_size : 8 + k * (ifd_size + strip_bytes) + strip_bytes;
    };
    auto strip_at = [&](std::size_t k) {
        return ifds_first ? 8 + n * ifd_size + k * strip_bytes : 8 + k * (ifd_size + strip_bytes);
    };

    TiffBytes t;
    t.header(n == 0 ? 0 : static_cast<uint32_t>(ifd_at(0)));
    for (std::size_t k = 0; k < n; ++k) {
        const auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
        // The list must keep kEntries entries, since the offsets are computed from that number.
        // The last IFD's next offset is 0, which ends the chain.
        t.ifd(ifd_at(k),
              {{256, kTiffTypeLong, 1, w},
               {257, kTiffTypeLong, 1, h},
               {258, kTiffTypeShort, 1, static_cast<uint32_t>(bits_per_sample)},
               {273, kTiffTypeLong, 1, static_cast<uint32_t>(strip_at(k))},
               {278, kTiffTypeLong, 1, h},
               {279, kTiffTypeLong, 1, static_cast<uint32_t>(strip_bytes)}},
              k + 1 < n ? static_cast<uint32_t>(ifd_at(k + 1)) : 0);
        t.raw(strip_at(k), tiff_sample_bytes(frames[k], bytes_per_sample));
    }
    return t.str();
}

}  // namespace testing_support
