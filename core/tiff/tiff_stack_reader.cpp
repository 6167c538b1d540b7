#include "core/tiff/tiff_stack_reader.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

#include "core/report/console_messages.h"
#include "core/report/refusal.h"
#include "core/report/result_codes.h"
#include "core/system/call_files.h"

namespace xop {

namespace {

constexpr uint16_t TAG_IMAGE_WIDTH = 256;
constexpr uint16_t TAG_IMAGE_LENGTH = 257;
constexpr uint16_t TAG_BITS_PER_SAMPLE = 258;
constexpr uint16_t TAG_IMAGE_DESCRIPTION = 270;
constexpr uint16_t TAG_STRIP_OFFSETS = 273;
constexpr uint16_t TAG_ROWS_PER_STRIP = 278;
constexpr uint16_t TAG_STRIP_BYTE_COUNTS = 279;
constexpr uint16_t TAG_COMPRESSION = 259;
constexpr uint16_t TAG_SAMPLES_PER_PIXEL = 277;
constexpr uint16_t TAG_SAMPLE_FORMAT = 339;

constexpr uint16_t TYPE_SHORT = 3;
constexpr uint16_t TYPE_LONG = 4;
constexpr uint16_t TYPE_LONG8 = 16;  // BigTIFF's 64-bit types: LONG8, SLONG8, IFD8

// Bytes per value by field type: TIFF 6.0's 1 to 12, IFD (13) and BigTIFF's
// 16 to 18; code 0 is no type.
constexpr int32_t TYPE_SIZE[19] = {-1, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, -1, -1, 8, 8, 8};

uint16_t get_u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t get_u32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t get_u16_be(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint64_t get_u64(const unsigned char* p, bool big_endian) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[big_endian ? 7 - i : i]) << (8 * i);
    return v;
}

uint32_t get_u32_be(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// The file's numbers in its byte order: little-endian ("II") or big-endian
// ("MM").
uint16_t u16(const TiffStackReader& r, const unsigned char* p) { return r.big_endian ? get_u16_be(p) : get_u16(p); }
uint32_t u32(const TiffStackReader& r, const unsigned char* p) { return r.big_endian ? get_u32_be(p) : get_u32(p); }
uint64_t u64(const TiffStackReader& r, const unsigned char* p) { return get_u64(p, r.big_endian); }

// The layout of IFDs: classic TIFF's 2-byte entry count, 12-byte entries
// (4-byte count and value) and 4-byte next offset, or BigTIFF's 8-byte
// count, 20-byte entries (8-byte count and value) and 8-byte next offset.
int64_t ifd_head_bytes(const TiffStackReader& r) { return r.bigtiff ? 8 : 2; }
int64_t entry_bytes(const TiffStackReader& r) { return r.bigtiff ? 20 : 12; }
int64_t offset_bytes(const TiffStackReader& r) { return r.bigtiff ? 8 : 4; }
const unsigned char* entry_at(const TiffStackReader& r, int64_t ifd, int64_t i) {
    return r.m_data.data() + ifd + ifd_head_bytes(r) + entry_bytes(r) * i;
}
// An entry's count of values, and where a value that fits in it lies.
uint64_t entry_count(const TiffStackReader& r, const unsigned char* entry) {
    return r.bigtiff ? u64(r, entry + 4) : u32(r, entry + 4);
}
const unsigned char* entry_field(const TiffStackReader& r, const unsigned char* entry) {
    return entry + (r.bigtiff ? 12 : 8);
}
// A BigTIFF count or offset beyond every file's size: kept at INT64_MAX,
// which no check lets inside the file.
int64_t clamp64(uint64_t v) { return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v); }

uint32_t entry_value_apart(const TiffStackReader& r, const unsigned char* entry);

// The value of an entry whose one value fits in it (bytes 8-11). A
// little-endian file's value is read as one 32-bit number whatever its type,
// as it always was (a SHORT's high bytes are zero); a big-endian file puts a
// SHORT value in the entry's first two bytes.
uint32_t entry_value(const TiffStackReader& r, const unsigned char* entry) {
    if (!r.bigtiff && !r.big_endian) return get_u32(entry + 8);
    return entry_value_apart(r, entry);
}

// entry_value of a BigTIFF or big-endian file.
uint32_t entry_value_apart(const TiffStackReader& r, const unsigned char* entry) {
    if (r.bigtiff) {
        // BigTIFF packs every value from the field's first byte; a 64-bit
        // one that passes 32 bits is kept at 2^32 - 1, which no geometry or
        // layout check accepts.
        const unsigned char* v = entry + 12;
        switch (u16(r, entry + 2)) {
            case 1: case 2: case 6: case 7: return v[0];
            case TYPE_SHORT: case 8: return u16(r, v);
            case 16: case 17: case 18: {
                const uint64_t wide = u64(r, v);
                return wide > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(wide);
            }
            default: return u32(r, v);
        }
    }
    if (!r.big_endian) return get_u32(entry + 8);
    const uint16_t type = get_u16_be(entry + 2);
    if (type == TYPE_SHORT || type == 8 /* SSHORT */) return get_u16_be(entry + 8);
    if (type == 1 || type == 2 || type == 6 || type == 7) return entry[8];  // one-byte types
    return get_u32_be(entry + 8);
}

long long ll(int64_t v) { return static_cast<long long>(v); }

// Everything the reader holds goes, so that a refused file leaves nothing.
void release_reader(TiffStackReader& r) {
    r.m_data.reset();
    r.first_description = {};
    r.tiffh.strip_offsets.reset();
    r.tiffh.strip_byte_counts.reset();
    r.tiffh.image_description.reset();
    r.frames.release();
}

// Whether bytes [pos, pos + len) were read from the file.
bool was_read(const TiffStackReader& r, int64_t pos, int64_t len) {
    return pos >= 0 && len >= 0 && pos <= r.gotnrbytes && len <= r.gotnrbytes - pos;
}

// 0 when bytes [pos, pos + len) were read from the file; otherwise refuses: kTiffOutsideFile for bytes past the end of the file,
// kTiffShortRead for bytes of the file the read did not deliver.
int32_t need_bytes(TiffStackReader& r, int64_t pos, int64_t len, const char* what) {
    if (was_read(r, pos, len)) return kOk;
    // The last byte, kept at INT64_MAX where a BigTIFF's numbers pass it.
    const long long last = pos > 0 && len > INT64_MAX - pos ? LLONG_MAX : ll(pos) + ll(len) - 1;
    if (pos < 0 || len < 0 || pos > r.filesize || len > r.filesize - pos)
        return refuse(kTiffOutsideFile, "%s: bytes %lld to %lld lie outside the file of %lld bytes", what, ll(pos),
                      last, ll(r.filesize));
    return refuse(kTiffShortRead, "%s: bytes %lld to %lld lie beyond the %lld bytes read of a file of %lld bytes",
                  what, ll(pos), last, ll(r.gotnrbytes), ll(r.filesize));
}

// need_bytes for bytes named by a format and its arguments: the name is
// written only for a refusal, since the walks ask this of every IFD.
template <class First, class... Rest>
int32_t need_bytes(TiffStackReader& r, int64_t pos, int64_t len, const char* what_format, First first, Rest... rest) {
    if (was_read(r, pos, len)) return kOk;
    char what[64];
    std::snprintf(what, sizeof what, what_format, first, rest...);
    return need_bytes(r, pos, len, what);
}

// The next IFD offset as the variant holds it: meanframe keeps a signed
// 32-bit offset, so a file value of 2^31 or more is negative and ends the chain.
int64_t as_offset(uint32_t file_value, const ReaderVariant& variant) {
    if (variant.offset_is_int32) return static_cast<int32_t>(file_value);
    return static_cast<int64_t>(file_value);
}

// The walks go from IFD to IFD at memory's pace: each IFD's place is read
// from the one before. Writers space a stack's IFDs evenly, so the IFD a few
// steps on is asked for early where it lies at the spacing of the last two:
// a hint to the cache that costs nothing when the guess is wrong, for bytes
// inside those read and never otherwise used.
class IfdPrefetch {
public:
    void step(const TiffStackReader& r, int64_t offset) {
        constexpr int64_t kAhead = 6;
        const int64_t spacing = offset - last_;
        last_ = offset;
        if (spacing <= 0 || spacing > (r.gotnrbytes - offset) / kAhead) return;
        // An IFD of a dozen entries spans up to three cache lines.
        const int64_t ahead = offset + kAhead * spacing;
        for (int64_t line = 0; line < 192 && ahead + line < r.gotnrbytes; line += 64) {
            __builtin_prefetch(r.m_data.data() + ahead + line);
        }
    }

private:
    int64_t last_ = 0;
};

// Recognises an IFD chain that comes back to an offset it has visited, in
// constant memory (Brent's cycle detection: the walk itself is the hare, one
// remembered offset the tortoise, moved up at every power of two steps). A
// loop is reported within a few rounds of the loop after the walk enters it.
class LoopGuard {
public:
    bool revisits(int64_t offset) {
        if (offset == remembered_) return true;
        if (++steps_ == power_) {
            remembered_ = offset;
            power_ *= 2;
            steps_ = 0;
        }
        return false;
    }

private:
    int64_t remembered_ = -1;
    int64_t power_ = 1;
    int64_t steps_ = 0;
};

// Checks that the IFD at `offset` (its count, its entries and its next
// offset) was read from the file; sets `entries` to the number of entries
// walked: the signed 16-bit count, none when it is zero or negative.
int32_t locate_ifd(TiffStackReader& r, int64_t offset, int64_t ifd_number, int64_t& entries) {
    if (int32_t code = need_bytes(r, offset, ifd_head_bytes(r), "the entry count of IFD %lld", ll(ifd_number))) {
        return code;
    }
    if (r.bigtiff) {
        // At most what the file could hold, so that the size below cannot overflow.
        const uint64_t count = u64(r, r.m_data.data() + offset);
        entries = count > static_cast<uint64_t>(r.filesize) ? r.filesize : static_cast<int64_t>(count);
    } else {
        const auto count = static_cast<int16_t>(u16(r, r.m_data.data() + offset));
        entries = count > 0 ? count : 0;
    }
    return need_bytes(r, offset, ifd_head_bytes(r) + entry_bytes(r) * entries + offset_bytes(r),
                      "IFD %lld with %lld entries", ll(ifd_number), ll(entries));
}

// The offset of the IFD after the one at `offset` with `entries` entries.
int64_t next_ifd(const TiffStackReader& r, int64_t offset, int64_t entries, const ReaderVariant& variant) {
    const unsigned char* at = entry_at(r, offset, entries);
    if (r.bigtiff) return clamp64(u64(r, at));
    return as_offset(u32(r, at), variant);
}

int32_t refuse_loop(int64_t offset) {
    return refuse(kTiffIfdLoop, "the IFD chain comes back to the IFD at byte %lld", ll(offset));
}

int32_t check_field_type(const TiffStackReader& r, uint16_t tag, uint16_t type, int64_t ifd_number) {
    if (type >= 1 && type <= 12) return kOk;
    if (r.bigtiff && (type == 13 || (type >= 16 && type <= 18))) return kOk;
    return refuse(kTiffFieldType, "tag %u of IFD %lld has field type %u; the reader knows types 1 to 12",
                  static_cast<unsigned>(tag), ll(ifd_number), static_cast<unsigned>(type));
}

// The bytes of an entry's values: inside the entry when count x size, taken
// as an unsigned 32-bit number, is at most 4, else in the file at the entry's
// offset. A count so large that the 32-bit product wraps below 5 would put
// values past the entry's end; such an entry is refused, as is an array that
// leaves the file.
int32_t locate_values(TiffStackReader& r, const unsigned char* entry, int64_t ifd_number,
                      const unsigned char*& values) {
    const uint16_t tag = u16(r, entry);
    const uint16_t type = u16(r, entry + 2);
    if (r.bigtiff) {
        const uint64_t count = entry_count(r, entry);
        const auto size = static_cast<uint64_t>(TYPE_SIZE[type]);
        if (count <= 8 / size) {
            values = entry + 12;
            return kOk;
        }
        // More values than the file has bytes are outside it, and the product cannot overflow.
        const int64_t bytes = count > static_cast<uint64_t>(r.filesize) ? INT64_MAX : static_cast<int64_t>(count * size);
        const int64_t at = clamp64(u64(r, entry + 12));
        if (int32_t code = need_bytes(r, at, bytes, "the values of tag %u of IFD %lld", static_cast<unsigned>(tag),
                                      ll(ifd_number))) {
            return code;
        }
        values = r.m_data.data() + at;
        return kOk;
    }
    const uint32_t count = u32(r, entry + 4);
    const auto size = static_cast<uint32_t>(TYPE_SIZE[type]);
    const uint64_t bytes = static_cast<uint64_t>(count) * size;  // at most (2^32 - 1) x 8
    if (static_cast<uint32_t>(count * size) <= 4) {
        if (bytes <= 4) {
            values = entry + 8;
            return kOk;
        }
        return refuse(kTiffOutsideFile, "tag %u of IFD %lld claims %u values of %u bytes inside its entry",
                      static_cast<unsigned>(tag), ll(ifd_number), static_cast<unsigned>(count),
                      static_cast<unsigned>(size));
    }
    const uint32_t at = u32(r, entry + 8);
    if (int32_t code = need_bytes(r, at, static_cast<int64_t>(bytes), "the values of tag %u of IFD %lld",
                                  static_cast<unsigned>(tag), ll(ifd_number))) {
        return code;
    }
    values = r.m_data.data() + at;
    return kOk;
}

// StripOffsets or StripByteCounts: `count` SHORT or LONG values (or a
// BigTIFF's LONG8). The plug-ins' reader holds a classic file's values as
// signed 32-bit numbers (an offset of 2^31 or more is negative, and so
// outside the file, as it always was); the module's reader, whose classic
// files reach 4 GiB, holds them as they are.
int32_t read_strip_array(TiffStackReader& r, const unsigned char* entry, int64_t ifd_number,
                         const ReaderVariant& variant, Array<int64_t>& out) {
    const uint16_t tag = u16(r, entry);
    const uint16_t type = u16(r, entry + 2);
    const uint64_t count = entry_count(r, entry);
    if (type != TYPE_SHORT && type != TYPE_LONG && !(r.bigtiff && type == TYPE_LONG8)) {
        return refuse(kTiffStripType, "tag %u of IFD %lld has field type %u; strip tags must be SHORT or LONG",
                      static_cast<unsigned>(tag), ll(ifd_number), static_cast<unsigned>(type));
    }
    const unsigned char* values = nullptr;
    if (int32_t code = locate_values(r, entry, ifd_number, values)) return code;
    // The values lie inside the file, so their count fits in memory's sizes.
    // The array of the IFD before is reused where it holds as many values
    // (every IFD of a stack, as writers lay them out): all are overwritten.
    if ((!out || out.size() != count) && !out.allocate(static_cast<std::size_t>(count), false)) {
        return refuse(kNoMemory, "no memory for the %llu values of tag %u of IFD %lld",
                      static_cast<unsigned long long>(count), static_cast<unsigned>(tag), ll(ifd_number));
    }
    const bool as_int32 = !r.bigtiff && variant.size_cap;
    for (std::size_t i = 0; i < count; ++i) {
        if (type == TYPE_LONG8) {
            out[i] = clamp64(u64(r, values + 8 * i));
            continue;
        }
        const uint32_t v = type == TYPE_SHORT ? u16(r, values + 2 * i) : u32(r, values + 4 * i);
        out[i] = as_int32 && tag == TAG_STRIP_OFFSETS ? static_cast<int32_t>(v) : static_cast<int64_t>(v);
    }
    return kOk;
}

// The load pass for one entry: records what the entry's tag carries in `tiffh`.
int32_t apply_entry(TiffStackReader& r, const unsigned char* entry, int64_t ifd_number, const ReaderVariant& variant) {
    Tiffh& t = r.tiffh;
    const uint16_t tag = u16(r, entry);
    const auto value = [&] { return static_cast<int32_t>(entry_value(r, entry)); };
    switch (tag) {
        case TAG_IMAGE_WIDTH:
            t.width = value();
            break;
        case TAG_IMAGE_LENGTH:
            t.height = value();
            break;
        case TAG_BITS_PER_SAMPLE:
            if (const uint64_t count = entry_count(r, entry); count != 1) {
                return refuse(kTiffBitsPerSampleCount,
                              "BitsPerSample of IFD %lld holds %llu values; the reader reads one grey sample a pixel",
                              ll(ifd_number), static_cast<unsigned long long>(count));
            }
            t.bits_per_sample = value();
            t.bits_per_sample_count = 1;
            t.bytes_per_sample = t.bits_per_sample / 8;
            break;
        case TAG_IMAGE_DESCRIPTION: {
            const uint64_t count = entry_count(r, entry);
            const unsigned char* values = nullptr;
            if (int32_t code = locate_values(r, entry, ifd_number, values)) return code;
            if (!t.image_description.allocate(static_cast<std::size_t>(count), false)) {
                return refuse(kNoMemory, "no memory for the %llu bytes of the ImageDescription of IFD %lld",
                              static_cast<unsigned long long>(count), ll(ifd_number));
            }
            for (std::size_t i = 0; i < count; ++i) t.image_description[i] = static_cast<char>(values[i]);
            break;
        }
        case TAG_STRIP_OFFSETS:
            return read_strip_array(r, entry, ifd_number, variant, t.strip_offsets);
        case TAG_ROWS_PER_STRIP:
            t.rows_per_strip = value();
            break;
        case TAG_STRIP_BYTE_COUNTS:
            return read_strip_array(r, entry, ifd_number, variant, t.strip_byte_counts);
        default:
            break;
    }
    return kOk;
}

// The load pass over the entries of an IFD of a classic little-endian file,
// as the general loop of load reads them but without its turns for other
// layouts: a tag of one 32-bit value (entry_value) is taken at once, and
// apply_entry does the rest.
int32_t load_classic_entries(TiffStackReader& r, int64_t entries, int64_t ifd_number, const ReaderVariant& variant) {
    Tiffh& t = r.tiffh;
    const unsigned char* e = r.m_data.data() + r.offset + 2;
    for (int64_t i = 0; i < entries; ++i, e += 12) {
        const uint16_t tag = get_u16(e);
        const uint16_t type = get_u16(e + 2);
        if (type < 1 || type > 12) return check_field_type(r, tag, type, ifd_number);
        switch (tag) {
            case TAG_IMAGE_WIDTH: t.width = static_cast<int32_t>(get_u32(e + 8)); break;
            case TAG_IMAGE_LENGTH: t.height = static_cast<int32_t>(get_u32(e + 8)); break;
            case TAG_ROWS_PER_STRIP: t.rows_per_strip = static_cast<int32_t>(get_u32(e + 8)); break;
            case TAG_BITS_PER_SAMPLE:
            case TAG_IMAGE_DESCRIPTION:
            case TAG_STRIP_OFFSETS:
            case TAG_STRIP_BYTE_COUNTS:
                if (int32_t code = apply_entry(r, e, ifd_number, variant)) return code;
                break;
            default: break;
        }
    }
    return kOk;
}

// BigTIFF's magic number, in the file's own byte order.
constexpr uint16_t BIGTIFF_MAGIC_NUMBER = 43;

int32_t refuse_bigtiff() {
    return refuse(kTiffBigTiff, "the file is a BigTIFF (magic number 43); the reader reads classic TIFF (42) only");
}

// A BigTIFF header: the byte order, 43, the offsets' size (8), 0, and the
// first IFD's 64-bit offset.
int32_t read_bigtiff_header(TiffStackReader& r, bool big) {
    if (int32_t code = need_bytes(r, 0, 16, "the 16-byte BigTIFF header")) return code;
    const unsigned char* h = r.m_data.data();
    const uint16_t offset_size = big ? get_u16_be(h + 4) : get_u16(h + 4);
    const uint16_t zero = big ? get_u16_be(h + 6) : get_u16(h + 6);
    if (offset_size != 8 || zero != 0) {
        return refuse(kTiffBadMagic, "a BigTIFF header with offsets of %u bytes and %u in its reserved field; "
                      "BigTIFF has 8 and 0", static_cast<unsigned>(offset_size), static_cast<unsigned>(zero));
    }
    r.big_endian = big;
    r.bigtiff = true;
    r.ifh.magic_number = BIGTIFF_MAGIC_NUMBER;
    r.first_ifd = clamp64(get_u64(h + 8, big));
    return kOk;
}

// The header and its lines. A little-endian ("II") file is read as it
// always was, the reversal of a header whose magic number reads byte-swapped
// included; a big-endian ("MM") file goes on where the reader used to stop at
// its byte order, its numbers read big-endian from then on.
int32_t read_header(TiffStackReader& r, const ReaderVariant& variant) {
    if (int32_t code = need_bytes(r, 0, 8, "the 8-byte TIFF header")) return code;
    unsigned char* h = r.m_data.data();
    auto copy_header = [&] {
        r.ifh.byteorder = get_u16(h);
        r.ifh.magic_number = get_u16(h + 2);
        r.ifh.first_ifd_offset = get_u32(h + 4);
    };
    copy_header();
    console::byteorder_hex(r.ifh.byteorder);
    if (variant.header_lines) {
        console::byteorder_decimal(r.ifh.byteorder);
        if (r.ifh.byteorder == TIFF_LITTLE) console::say(console::kLittleEndian);
        if (r.ifh.byteorder == TIFF_BIG) console::say(console::kBigEndian);
    }
    if (r.ifh.byteorder != TIFF_LITTLE && r.ifh.byteorder != TIFF_BIG) {
        return refuse(kTiffNotLittleEndian, "byte order 0x%04x; a TIFF file starts with \"II\" or \"MM\"",
                      static_cast<unsigned>(r.ifh.byteorder));
    }
    const bool big = r.ifh.byteorder == TIFF_BIG;
    const bool bigtiff = (big ? get_u16_be(h + 2) : get_u16(h + 2)) == BIGTIFF_MAGIC_NUMBER;
    if (bigtiff && variant.read_bigtiff) return read_bigtiff_header(r, big);
    if (variant.header_lines) {
        console::magic_number(r.ifh.magic_number);
        if (bigtiff) return refuse_bigtiff();
        if (r.ifh.magic_number != TIFF_MAGIC_NUMBER) {
            // The header was written big-endian: reverse it in place. For a
            // big-endian file that is its header read as it was written.
            auto swap = [](unsigned char& a, unsigned char& b) {
                const unsigned char c = a;
                a = b;
                b = c;
            };
            swap(h[0], h[1]);
            swap(h[2], h[3]);
            swap(h[4], h[7]);
            swap(h[5], h[6]);
            copy_header();
        }
        console::magic_number(r.ifh.magic_number);
    } else {
        if (bigtiff) return refuse_bigtiff();
        if (big) {
            r.ifh.magic_number = get_u16_be(h + 2);
            r.ifh.first_ifd_offset = get_u32_be(h + 4);
        }
    }
    if (r.ifh.magic_number != TIFF_MAGIC_NUMBER) {
        const unsigned magic = r.ifh.magic_number;
        return refuse(kTiffBadMagic, "magic number %u; a TIFF file has 42", magic);
    }
    r.big_endian = big;
    r.first_ifd = as_offset(r.ifh.first_ifd_offset, variant);
    return kOk;
}

// What a frame's samples must be for the reader: one sample a pixel,
// unsigned integers of 8 or 16 bits, uncompressed. The values hold from the
// IFD that sets them on (the TIFF defaults, 1, before any sets them).
struct SampleLayout {
    uint32_t compression = 1;
    uint32_t samples_per_pixel = 1;
    uint32_t sample_format = 1;
    uint32_t bits_per_sample = 0;     // 0: no IFD has set it yet
    uint32_t bits_per_sample_count = 1;
};

void note_sample_tag(const TiffStackReader& r, const unsigned char* e, SampleLayout& s) {
    const uint16_t tag = u16(r, e);
    switch (tag) {
        case TAG_COMPRESSION: s.compression = entry_value(r, e); break;
        case TAG_SAMPLES_PER_PIXEL: s.samples_per_pixel = entry_value(r, e); break;
        case TAG_SAMPLE_FORMAT: s.sample_format = entry_value(r, e); break;
        case TAG_BITS_PER_SAMPLE:
            s.bits_per_sample = entry_value(r, e);
            s.bits_per_sample_count = static_cast<uint32_t>(std::min<uint64_t>(entry_count(r, e), UINT32_MAX));
            break;
        default: break;
    }
}

// Refuses an IFD whose samples the reader would misread. Several values of
// BitsPerSample in a one-sample IFD are left to the load pass, as before.
int32_t check_sample_layout(const SampleLayout& s, int64_t ifd_number) {
    if (s.compression != 1) {
        return refuse(kTiffCompressed, "Compression (tag 259) of IFD %lld is %u; the reader reads uncompressed (1) samples",
                      ll(ifd_number), static_cast<unsigned>(s.compression));
    }
    if (s.samples_per_pixel != 1) {
        return refuse(kTiffSamplesPerPixel,
                      "SamplesPerPixel (tag 277) of IFD %lld is %u; the reader reads one grey sample a pixel",
                      ll(ifd_number), static_cast<unsigned>(s.samples_per_pixel));
    }
    if (s.sample_format != 1) {
        return refuse(kTiffSampleFormat,
                      "SampleFormat (tag 339) of IFD %lld is %u; the reader reads unsigned integer (1) samples",
                      ll(ifd_number), static_cast<unsigned>(s.sample_format));
    }
    if (s.bits_per_sample_count == 1 && s.bits_per_sample != 0 && s.bits_per_sample != 8 && s.bits_per_sample != 16) {
        return refuse(kTiffBitsPerSample, "BitsPerSample (tag 258) of IFD %lld is %u; the reader reads 8 or 16 bits",
                      ll(ifd_number), static_cast<unsigned>(s.bits_per_sample));
    }
    return kOk;
}

// The counting pass: counts the IFDs, takes width and height from every IFD that
// carries them, and checks every entry's field type. Notes which geometry
// tags the first IFD carries in `first_ifd_tags` (bit 0: 256, 1: 257,
// 2: 258, 3: 273).
// The channels and slices an ImageDescription gives an ImageJ hyperstack
// ("ImageJ=" ... "channels=N", "slices=N" lines) or an OME-TIFF (SizeC="N",
// SizeZ="N"); 1 and 1 for any other description. The scan reads IFD 0's
// where it lies in the file, without a copy; one that does not lie inside the
// file is left to the load pass, which refuses it.
struct Planes {
    long channels = 1, slices = 1;
};

long number_after(std::string_view text, std::string_view key) {
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) return 1;
    long n = 0;
    for (std::size_t i = at + key.size(); i < text.size() && text[i] >= '0' && text[i] <= '9' && n < 1000000; ++i) {
        n = n * 10 + (text[i] - '0');
    }
    return n;
}

// IFD 0's ImageDescription where it lies in the bytes read (ASCII only).
std::span<const char> description_in_file(TiffStackReader& r, const unsigned char* entry) {
    const uint64_t count = entry_count(r, entry);
    const unsigned char* field = entry_field(r, entry);
    const uint64_t begin = count <= static_cast<uint64_t>(offset_bytes(r))
                               ? static_cast<uint64_t>(field - r.m_data.data())
                               : (r.bigtiff ? u64(r, field) : u32(r, field));
    const auto got = static_cast<uint64_t>(r.gotnrbytes);
    if (u16(r, entry + 2) != 2 || begin > got || count > got - begin) return {};
    return {reinterpret_cast<const char*>(r.m_data.data() + begin), static_cast<std::size_t>(count)};
}

Planes planes_of_description(std::span<const char> description) {
    const std::string_view text(description.data(), description.size());
    if (text.substr(0, 7) == "ImageJ=") return {number_after(text, "\nchannels="), number_after(text, "\nslices=")};
    if (text.find("<OME") != std::string_view::npos) {
        return {number_after(text, "SizeC=\""), number_after(text, "SizeZ=\"")};
    }
    return {};
}

// The images an ImageJ description announces ("images=N"), 0 without one or
// beyond 2^31 - 1.
int64_t imagej_images(std::span<const char> description) {
    const std::string_view text(description.data(), description.size());
    constexpr std::string_view key = "\nimages=";
    const std::size_t at = text.find(key);
    if (text.substr(0, 7) != "ImageJ=" || at == std::string_view::npos) return 0;
    int64_t n = 0;
    for (std::size_t i = at + key.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        n = n * 10 + (text[i] - '0');
        if (n > INT32_MAX) return 0;
    }
    return n;
}

// The counting pass over the entries of an IFD after the first in a classic
// little-endian file (a stack's every IFD but one), as the general loop of
// count_ifds reads them but without its turns for other layouts: each value
// is the 32-bit number of bytes 8-11 (entry_value), each count that of
// bytes 4-7.
int32_t count_classic_entries(TiffStackReader& r, int64_t entries, int64_t ifd_number, SampleLayout& s) {
    const unsigned char* e = r.m_data.data() + r.offset + 2;
    for (int64_t i = 0; i < entries; ++i, e += 12) {
        const uint16_t tag = get_u16(e);
        const uint16_t type = get_u16(e + 2);
        if (type < 1 || type > 12) return check_field_type(r, tag, type, ifd_number);
        switch (tag) {
            case TAG_IMAGE_WIDTH: r.tiffh.width = static_cast<int32_t>(get_u32(e + 8)); break;
            case TAG_IMAGE_LENGTH: r.tiffh.height = static_cast<int32_t>(get_u32(e + 8)); break;
            case TAG_BITS_PER_SAMPLE:
                s.bits_per_sample = get_u32(e + 8);
                s.bits_per_sample_count = get_u32(e + 4);
                break;
            case TAG_COMPRESSION: s.compression = get_u32(e + 8); break;
            case TAG_SAMPLES_PER_PIXEL: s.samples_per_pixel = get_u32(e + 8); break;
            case TAG_SAMPLE_FORMAT: s.sample_format = get_u32(e + 8); break;
            default: break;
        }
    }
    return kOk;
}

int32_t count_ifds(TiffStackReader& r, const ReaderVariant& variant, int64_t& count, unsigned& first_ifd_tags) {
    LoopGuard guard;
    IfdPrefetch prefetch;
    SampleLayout layout;
    count = 0;
    first_ifd_tags = 0;
    r.offset = r.first_ifd;
    while (r.offset > 0) {
        if (guard.revisits(r.offset)) return refuse_loop(r.offset);
        prefetch.step(r, r.offset);
        ++count;
        int64_t entries = 0, entries_done = 0;
        if (int32_t code = locate_ifd(r, r.offset, count, entries)) return code;
        if (count > 1 && !r.bigtiff && !r.big_endian) {
            if (int32_t code = count_classic_entries(r, entries, count, layout)) return code;
            entries_done = entries;
        }
        for (int64_t i = entries_done; i < entries; ++i) {
            const unsigned char* e = entry_at(r, r.offset, i);
            const uint16_t tag = u16(r, e);
            if (int32_t code = check_field_type(r, tag, u16(r, e + 2), count)) return code;
            if (tag == TAG_IMAGE_WIDTH) r.tiffh.width = static_cast<int32_t>(entry_value(r, e));
            if (tag == TAG_IMAGE_LENGTH) r.tiffh.height = static_cast<int32_t>(entry_value(r, e));
            note_sample_tag(r, e, layout);
            if (count == 1) {
                if (tag == TAG_IMAGE_DESCRIPTION) r.first_description = description_in_file(r, e);
                if (tag == TAG_IMAGE_DESCRIPTION && variant.refuse_hyperstacks) {
                    const Planes planes = planes_of_description(r.first_description);
                    if (planes.channels > 1 || planes.slices > 1) {
                        return refuse(kTiffHyperstack,
                                      "the stack is a hyperstack of %ld channels and %ld slices, whose images are "
                                      "no series of frames: save one channel and slice as a stack of its own",
                                      planes.channels, planes.slices);
                    }
                }
                if (tag == TAG_IMAGE_WIDTH) first_ifd_tags |= 1u;
                if (tag == TAG_IMAGE_LENGTH) first_ifd_tags |= 2u;
                if (tag == TAG_BITS_PER_SAMPLE) first_ifd_tags |= 4u;
                if (tag == TAG_STRIP_OFFSETS) first_ifd_tags |= 8u;
            }
        }
        if (int32_t code = check_sample_layout(layout, count)) return code;
        r.offset = next_ifd(r, r.offset, entries, variant);
    }
    return kOk;
}

}  // namespace

bool tiff_stack_too_large(int64_t filesize) { return static_cast<double>(filesize) > 1000000000.0; }

void convert_frame_samples(std::span<const unsigned char> bytes, int32_t bytes_per_sample, std::span<uint16_t> frame) {
    const std::size_t n = frame.size();
    if (bytes_per_sample == 1) {
        for (std::size_t i = 0; i < n; ++i) frame[i] = bytes[i];
    } else {
        for (std::size_t i = 0; i < n; ++i)
            frame[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
}

namespace {

int32_t scan(const char* path, const ReaderVariant& variant, TiffStackReader& r) {
    r.filesize = 0;
    r.gotnrbytes = 0;
    r.ifh = Ifh{};
    r.tiffh.width = r.tiffh.height = r.tiffh.rows_per_strip = 0;
    r.tiffh.bits_per_sample = r.tiffh.bits_per_sample_count = r.tiffh.bytes_per_sample = 0;
    r.counter = 0;
    r.offset = 0;
    r.first_description = {};
    r.big_endian = false;
    r.bigtiff = false;
    r.first_ifd = 0;

    // The whole file into m_data (mapped where it can be); the file is open
    // only here.
    {
        CallFile file;
        if (!file.open(path, "rb")) return refuse(kTiffOpenFailed, "cannot open the TIFF file \"%s\"", path);
        r.filesize = file.size_by_seeking_to_end();
        if (r.filesize <= 0) {
            file.close();
            if (r.filesize == 0) return refuse(kTiffEmpty, "the TIFF file \"%s\" is empty", path);
            return refuse(kTiffSeekFailed, "cannot find the length of the TIFF file \"%s\"", path);
        }
        // A file over the size limit, or one without memory for it, ends the
        // call with code 1 and without a word, before any of the reader's
        // lines: procedures know this end by its code alone.
        if (variant.size_cap ? tiff_stack_too_large(r.filesize)
                             : static_cast<uint64_t>(r.filesize) > std::numeric_limits<std::size_t>::max()) {
            return kTiffTooLargeOrNoMemory;
        }
        if (!r.m_data.take(file, static_cast<std::size_t>(r.filesize), variant.may_map, variant.share_pages,
                           variant.page_threads)) {
            return kTiffTooLargeOrNoMemory;
        }
        if (!file.seek_to(0)) {
            return refuse(kTiffSeekFailed, "cannot move back to the start of the TIFF file \"%s\"", path);
        }
        r.gotnrbytes = static_cast<int64_t>(r.m_data.fill(file));
        if (variant.require_full_read && r.gotnrbytes != r.filesize) {
            file.close();
            return refuse(kTiffShortRead, "read %lld of the %lld bytes of the TIFF file \"%s\"", ll(r.gotnrbytes),
                          ll(r.filesize), path);
        }
        if (!file.close()) {
            return refuse(kTiffCloseFailed, "cannot close the TIFF file \"%s\"", path);
        }
    }

    if (int32_t code = read_header(r, variant)) return code;

    int64_t count = 0;
    unsigned first_ifd_tags = 0;
    if (int32_t code = count_ifds(r, variant, count, first_ifd_tags)) return code;
    // Without a loop every IFD has its own offset inside the file, so a
    // classic file's count is below 2^31; a BigTIFF's may not be.
    if (count > INT32_MAX) return refuse(kTiffNoImage, "the IFD chain holds more than 2^31 - 1 IFDs");
    r.counter = static_cast<int32_t>(count);
    r.ifds = r.counter;
    if (variant.contiguous_images && r.counter == 1) {
        const int64_t images = imagej_images(r.first_description);
        if (images > 1) r.counter = static_cast<int32_t>(images);
    }
    if (variant.print_counter) console::counter(r.counter);

    if (r.counter == 0) {
        return refuse(kTiffNoImage, "the TIFF file holds no IFD");
    }
    if (first_ifd_tags != 15u) {
        return refuse(kTiffMissingTags,
                      "the first IFD lacks%s%s%s%s; the reader needs ImageWidth, ImageLength, BitsPerSample and "
                      "StripOffsets",
                      (first_ifd_tags & 1u) ? "" : " ImageWidth", (first_ifd_tags & 2u) ? "" : " ImageLength",
                      (first_ifd_tags & 4u) ? "" : " BitsPerSample", (first_ifd_tags & 8u) ? "" : " StripOffsets");
    }
    if (r.tiffh.width <= 0 || r.tiffh.height <= 0) {
        const int w = r.tiffh.width, h = r.tiffh.height;
        return refuse(kTiffBadGeometry, "frames of %d x %d pixels; width and height must be at least 1", w, h);
    }

    // Every frame is read from the file at one byte a sample or more, so a
    // geometry with more samples than the file has bytes can never load.
    // Refusing it here keeps a small file from making the FrameStack claim
    // gigabytes before the load would find its strips outside the file.
    if (static_cast<int64_t>(r.tiffh.width) * r.tiffh.height > r.filesize) {
        const int w = r.tiffh.width, h = r.tiffh.height;
        const long long size = ll(r.filesize);
        return refuse(kTiffOutsideFile, "frames of %d x %d samples cannot lie inside a file of %lld bytes", w, h, size);
    }

    // The FrameStack, for the geometry of the last IFD that carries it.
    // Reserved: the frames get their storage when they are loaded, in the
    // file buffer itself where they can.
    const bool allocated = r.frames.reserve(r.counter, r.tiffh.width, r.tiffh.height);
    console::frame_set_allocation(r.frames.rows_allocated(), r.counter, r.frames.allocated());
    if (!allocated) {
        const int n = r.counter, w = r.tiffh.width, h = r.tiffh.height;
        return refuse(kFrameStackNoMemory, "no memory for %d frames of %d x %d samples", n, w, h);
    }
    return kOk;
}

// The sources of the frames the load pass found, one entry a frame: the
// byte offset of its samples in m_data (stored one after the other there),
// and whether they are one byte a sample.
constexpr int64_t kOneByteSamples = int64_t{1} << 62;

// Swaps the bytes of every sample: big-endian samples read as little-endian
// words, or the other way round.
void swap_sample_bytes(std::span<uint16_t> frame) {
    for (uint16_t& v : frame) v = static_cast<uint16_t>((v >> 8) | (v << 8));
}

// Converts a frame's samples from bytes that lie one after the other.
void convert_contiguous(const TiffStackReader& r, std::size_t source, bool one_byte, std::span<uint16_t> frame) {
    const std::size_t n = frame.size();
    convert_frame_samples({r.m_data.data() + source, one_byte ? n : 2 * n}, one_byte ? 1 : 2, frame);
    if (r.big_endian && !one_byte) swap_sample_bytes(frame);
}

// Frame k gets an array of its own.
int32_t own_frame(TiffStackReader& r, std::size_t k) {
    if (r.frames.own(k)) return kOk;
    return refuse(kFrameStackNoMemory, "no memory for frame %d of %d x %d samples", static_cast<int>(k + 1),
                  static_cast<int>(r.tiffh.width), static_cast<int>(r.tiffh.height));
}

// A mapped file whose kept frames are little-endian 16-bit samples at even
// offsets, each behind the one before (as writers lay stacks out), is the
// FrameStack as it lies: each frame is bound where it is in the mapping, and
// no sample is copied. False, with nothing bound, for any other layout.
bool bind_mapped_frames(TiffStackReader& r, const Array<int64_t>& sources, int32_t first, int32_t last) {
    if (r.big_endian) return false;
    const auto frame_bytes = static_cast<int64_t>(r.frames.samples_per_frame() * 2);
    int64_t end = 0;  // where the frame before ends
    for (int32_t k = first - 1; k < last; ++k) {
        const int64_t source = sources[static_cast<std::size_t>(k)];
        if ((source & kOneByteSamples) != 0 || source % 2 != 0 || source < end) return false;
        end = source + frame_bytes;
    }
    unsigned char* base = r.m_data.data();
    for (int32_t k = first - 1; k < last; ++k) {
        const auto source = static_cast<std::size_t>(sources[static_cast<std::size_t>(k)]);
        r.frames.bind(static_cast<std::size_t>(k), reinterpret_cast<uint16_t*>(base + source));
    }
    r.frames.adopt(std::move(r.m_data));
    r.first_description = {};
    return true;
}

// Places the kept frames' samples, once the load pass has checked every IFD
// and found each frame's source. Where every kept 16-bit frame lies at or
// behind its place in a compacted buffer (as every writer lays stacks out:
// frame after frame, each behind its IFD or before it), the frames are moved
// to the front of m_data in frame order, which never overwrites a source not
// yet moved, and m_data becomes the FrameStack's storage: no second copy of
// the samples. Otherwise (8-bit samples, frames sharing or reordering their
// strips) each kept frame gets an array of its own and is converted there.
int32_t place_frames(TiffStackReader& r, const Array<int64_t>& sources, int32_t first, int32_t last) {
    const std::size_t samples = r.frames.samples_per_frame();
    const std::size_t frame_bytes = samples * 2;
    if (r.m_data.mapped() && bind_mapped_frames(r, sources, first, last)) return kOk;
    bool in_place = true;
    for (int32_t k = first - 1; k < last && in_place; ++k) {
        const int64_t source = sources[static_cast<std::size_t>(k)];
        const auto place = static_cast<uint64_t>(k - (first - 1)) * frame_bytes;
        in_place = (source & kOneByteSamples) == 0 && static_cast<uint64_t>(source) >= place;
    }
    if (in_place) {
        // Little-endian samples are moved as they are; big-endian ones get
        // their bytes swapped in place.
        static_assert(std::endian::native == std::endian::little, "the frames are moved as little-endian bytes");
        unsigned char* base = r.m_data.data();
        for (int32_t k = first - 1; k < last; ++k) {
            const std::size_t place = static_cast<std::size_t>(k - (first - 1)) * frame_bytes;
            const auto source = static_cast<std::size_t>(sources[static_cast<std::size_t>(k)]);
            if (source != place) std::memmove(base + place, base + source, frame_bytes);
        }
        r.m_data.shrink(static_cast<std::size_t>(last - first + 1) * frame_bytes);
        base = r.m_data.data();
        for (int32_t k = first - 1; k < last; ++k) {
            const std::size_t place = static_cast<std::size_t>(k - (first - 1)) * frame_bytes;
            r.frames.bind(static_cast<std::size_t>(k), reinterpret_cast<uint16_t*>(base + place));
            if (r.big_endian) swap_sample_bytes(r.frames.frame_span(static_cast<std::size_t>(k)));
        }
        r.frames.adopt(std::move(r.m_data));
        r.first_description = {};
        return kOk;
    }
    for (int32_t k = first - 1; k < last; ++k) {
        const auto n = static_cast<std::size_t>(k);
        if (int32_t code = own_frame(r, n)) return code;
        convert_contiguous(r, static_cast<std::size_t>(sources[n] & ~kOneByteSamples),
                           (sources[n] & kOneByteSamples) != 0, r.frames.frame_span(n));
    }
    r.m_data.reset();
    r.first_description = {};
    return kOk;
}

// Where the samples of the frame the load pass has just walked lie: from its
// first strip offset on, and, where StripByteCounts gives a count for every
// strip, in its strips in order. `contiguous` tells whether the bytes lie one
// after the other from the first offset (the strips stored back to back, or
// one strip); they are refused where the strips do not hold them all, or
// where any lies outside what was read.
int32_t locate_frame(TiffStackReader& r, int64_t ifd_number, bool& contiguous) {
    const Tiffh& t = r.tiffh;
    const bool one_byte = t.bytes_per_sample == 1;
    // The sample count is that of a reserved frame set: the product cannot overflow.
    const int64_t bytes = (one_byte ? 1 : 2) * static_cast<int64_t>(r.frames.samples_per_frame());
    contiguous = true;
    const std::size_t strips = t.strip_offsets.size();
    if (strips < 2 || t.strip_byte_counts.size() != strips) {
        return need_bytes(r, t.strip_offsets[0], bytes, "the samples of frame %lld", ll(ifd_number));
    }
    int64_t got = 0;
    for (std::size_t i = 0; i < strips && got < bytes; ++i) {
        const int64_t at = t.strip_offsets[i];
        const int64_t count = t.strip_byte_counts[i];
        const int64_t take = count < bytes - got ? count : bytes - got;
        if (int32_t code = need_bytes(r, at, take, "strip %zu of frame %lld", i + 1, ll(ifd_number))) return code;
        if (at != t.strip_offsets[0] + got) contiguous = false;
        got += take;
    }
    if (got < bytes) {
        return refuse(kTiffStripsShort, "the %zu strips of frame %lld hold %lld bytes; its samples take %lld",
                      strips, ll(ifd_number), ll(got), ll(bytes));
    }
    return kOk;
}

// Converts the frame the load pass has just walked, from its strips in order,
// into frame k's own array.
void gather_frame(TiffStackReader& r, std::size_t k) {
    const Tiffh& t = r.tiffh;
    const bool one_byte = t.bytes_per_sample == 1;
    std::span<uint16_t> frame = r.frames.frame_span(k);
    std::size_t done = 0;  // samples converted
    std::size_t carry = 0;  // a 16-bit sample whose first byte ends a strip: that byte + 1
    for (std::size_t i = 0; i < t.strip_offsets.size() && done < frame.size(); ++i) {
        const unsigned char* p = r.m_data.data() + t.strip_offsets[i];
        auto left = static_cast<std::size_t>(t.strip_byte_counts[i]);
        if (!one_byte && carry != 0 && left > 0) {
            const auto lo = static_cast<uint16_t>(carry - 1);
            const auto hi = static_cast<uint16_t>(*p);
            frame[done++] = r.big_endian ? static_cast<uint16_t>((lo << 8) | hi) : static_cast<uint16_t>(lo | (hi << 8));
            carry = 0;
            ++p;
            --left;
        }
        const std::size_t per = one_byte ? 1 : 2;
        std::size_t n = left / per;
        if (n > frame.size() - done) n = frame.size() - done;
        convert_frame_samples({p, n * per}, one_byte ? 1 : 2, frame.subspan(done, n));
        if (r.big_endian && !one_byte) swap_sample_bytes(frame.subspan(done, n));
        done += n;
        if (!one_byte && left % 2 == 1 && done < frame.size()) carry = static_cast<std::size_t>(p[n * 2]) + 1;
    }
}

// The frames after the first of an ImageJ stack of one IFD: each one frame's
// bytes behind the one before, all inside what was read.
int32_t locate_contiguous_images(TiffStackReader& r, Array<int64_t>& sources, bool first_apart) {
    const bool one_byte = (sources[0] & kOneByteSamples) != 0;
    const int64_t first = sources[0] & ~kOneByteSamples;
    const auto frame_bytes = static_cast<int64_t>(r.frames.samples_per_frame()) * (one_byte ? 1 : 2);
    if (first_apart) {
        return refuse(kTiffStripsShort, "the first of the %d images of the ImageJ stack lies in strips apart; its "
                      "images cannot follow it", static_cast<int>(r.counter));
    }
    char what[96];
    std::snprintf(what, sizeof what, "the %d images of the ImageJ stack", static_cast<int>(r.counter));
    // frame_bytes <= the file's size (checked by the scan) and counter < 2^31: no overflow.
    if (int32_t code = need_bytes(r, first, frame_bytes * r.counter, what)) return code;
    for (int32_t k = 1; k < r.counter; ++k) {
        sources[static_cast<std::size_t>(k)] = (first + frame_bytes * k) | (one_byte ? kOneByteSamples : 0);
    }
    return kOk;
}

int32_t load(TiffStackReader& r, const ReaderVariant& variant) {
    // The FrameStack was reserved for the geometry the counting pass ended with.
    const int32_t stack_width = r.tiffh.width;
    const int32_t stack_height = r.tiffh.height;
    if (!r.m_data || !r.frames.complete() || r.frames.count() != r.counter) {
        return refuse(kTiffNoImage, "the TIFF stack was not scanned");
    }
    const int32_t first = r.keep_first < 1 ? 1 : r.keep_first;
    const int32_t last = r.keep_last > r.counter ? r.counter : r.keep_last;
    Array<int64_t> sources;
    if (!sources.allocate(static_cast<std::size_t>(r.counter), false)) {
        return refuse(kNoMemory, "no memory for the places of %d frames", static_cast<int>(r.counter));
    }
    // Set once a kept frame's strips lie apart: from then on every kept
    // frame has an array of its own, filled as soon as it is walked.
    bool owned = false;
    bool first_apart = false;  // the first frame's strips lie apart

    LoopGuard guard;
    IfdPrefetch prefetch;
    int64_t k = 0;  // frames walked so far: counter1
    r.offset = r.first_ifd;
    while (r.offset > 0) {
        if (guard.revisits(r.offset)) return refuse_loop(r.offset);
        prefetch.step(r, r.offset);
        const int64_t ifd_number = k + 1;
        // Both passes walk the same bytes, so they find the same chain; this
        // keeps the FrameStack's bounds whatever happens.
        if (k >= r.ifds) {
            const int n = r.ifds;
            return refuse(kTiffIfdCountDiffers, "the IFD chain holds more than the %d IFDs counted", n);
        }

        // The IFD's entries.
        int64_t entries = 0;
        if (int32_t code = locate_ifd(r, r.offset, ifd_number, entries)) return code;
        if (!r.bigtiff && !r.big_endian) {
            if (int32_t code = load_classic_entries(r, entries, ifd_number, variant)) return code;
        } else {
            for (int64_t i = 0; i < entries; ++i) {
                const unsigned char* e = entry_at(r, r.offset, i);
                if (int32_t code = check_field_type(r, u16(r, e), u16(r, e + 2), ifd_number)) return code;
                if (int32_t code = apply_entry(r, e, ifd_number, variant)) return code;
            }
        }
        const int64_t next = next_ifd(r, r.offset, entries, variant);

        // The frame: checked to lie in what was read, and placed once every
        // IFD has been walked (or at once, when its strips lie apart).
        const Tiffh& t = r.tiffh;
        if (t.width != stack_width || t.height != stack_height) {
            const int w = t.width, h = t.height;
            return refuse(kTiffFrameSizeDiffers, "IFD %lld has frames of %d x %d pixels, the first pass found %d x %d",
                          ll(ifd_number), w, h, static_cast<int>(stack_width), static_cast<int>(stack_height));
        }
        if (t.strip_offsets.size() == 0) {
            return refuse(kTiffMissingTags, "the StripOffsets of IFD %lld hold no offset", ll(ifd_number));
        }
        bool contiguous = true;
        if (int32_t code = locate_frame(r, ifd_number, contiguous)) return code;
        if (k == 0) first_apart = !contiguous;
        const bool one_byte = t.bytes_per_sample == 1;
        const auto n = static_cast<std::size_t>(k);
        sources[n] = static_cast<int64_t>(t.strip_offsets[0]) | (one_byte ? kOneByteSamples : 0);
        const bool kept = k + 1 >= first && k + 1 <= last;
        if (kept && !contiguous && !owned) {
            // The frames kept so far are converted where they lie.
            owned = true;
            for (int32_t j = first - 1; j < k; ++j) {
                const auto m = static_cast<std::size_t>(j);
                if (int32_t code = own_frame(r, m)) return code;
                convert_contiguous(r, static_cast<std::size_t>(sources[m] & ~kOneByteSamples),
                                   (sources[m] & kOneByteSamples) != 0, r.frames.frame_span(m));
            }
        }
        if (kept && owned) {
            if (int32_t code = own_frame(r, n)) return code;
            if (contiguous) {
                convert_contiguous(r, static_cast<std::size_t>(t.strip_offsets[0]), one_byte, r.frames.frame_span(n));
            } else {
                gather_frame(r, n);
            }
        }
        ++k;
        r.offset = next;
    }

    // Both passes must find the same number of IFDs: a smaller count would
    // leave frames unfilled, so every variant refuses it, not only meanframe.
    if (k != r.ifds) {
        const int n = r.ifds;
        return refuse(kTiffIfdCountDiffers, "the IFD chain holds %lld IFDs, the first pass counted %d", ll(k), n);
    }
    if (r.counter > r.ifds) {
        if (int32_t code = locate_contiguous_images(r, sources, first_apart)) return code;
    }
    if (owned) {
        r.m_data.reset();
        r.first_description = {};
        return kOk;
    }
    return place_frames(r, sources, first, last);
}

}  // namespace

// The reader's steps own what they allocate: a step that refuses the file
// releases everything of the reader on its way out, so that no exit of the
// walks has to.
int32_t tiff_stack_scan(const char* path, const ReaderVariant& variant, TiffStackReader& reader) {
    release_reader(reader);
    const int32_t code = scan(path, variant, reader);
    if (code != kOk) release_reader(reader);
    return code;
}

int32_t tiff_stack_load(TiffStackReader& reader, const ReaderVariant& variant) {
    const int32_t code = load(reader, variant);
    if (code != kOk) release_reader(reader);
    return code;
}

}  // namespace xop
