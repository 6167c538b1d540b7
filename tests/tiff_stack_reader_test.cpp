#include "core/system/fault_injection.h"
#include "core/tiff/tiff_stack_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/report/result_codes.h"
#include "core/system/call_files.h"
#include "tests/support/test_support.h"
#include "tests/support/tiff_builder.h"

// The no-memory tests ask for blocks larger than the address space; under
// AddressSanitizer such a request must return null as it does with malloc.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

using namespace xop;
using testing_support::data_file;
using testing_support::TempDir;
using testing_support::tiff_ifd_bytes;
using testing_support::tiff_sample_bytes;
using testing_support::tiff_stack;
using testing_support::TiffBytes;
using testing_support::TiffEntry;
using testing_support::kTiffTypeAscii;
using testing_support::kTiffTypeByte;
using testing_support::kTiffTypeLong;
using testing_support::kTiffTypeRational;
using testing_support::kTiffTypeShort;

namespace {

constexpr const auto& kAll = kDeliverables;

bool prints_header_lines(Deliverable d) { return d != Deliverable::regionlag && d != Deliverable::boxlag; }

int open_fds() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

struct Outcome {
    int32_t code;
    std::string out;
};

// Scans and, when the scan succeeds, loads; returns the code and stdout.
Outcome read_stack(const std::string& path, Deliverable d, TiffStackReader& r) {
    testing::internal::CaptureStdout();
    int32_t code = tiff_stack_scan(path.c_str(), reader_variant(d), r);
    if (code == kOk) code = tiff_stack_load(r, reader_variant(d));
    return {code, testing::internal::GetCapturedStdout()};
}

// What a successful read of a little-endian stack of `counter` frames prints.
std::string success_transcript(Deliverable d, int counter) {
    std::string s = "byteorder = 0x4949\n";
    if (prints_header_lines(d)) s += "byteorder: 18761\nLITTLE endian\nmagic_number: 42\nmagic_number: 42\n";
    if (d != Deliverable::meanframe) s += "\nThe value of counter = " + std::to_string(counter);
    return s + "\nSucessfully allocated the rows of the array\n the entire array is allocated";
}

using Frames = std::vector<std::vector<uint16_t>>;

Frames frames_of(const TiffStackReader& r) {
    Frames f;
    for (int32_t k = 0; k < r.frames.count(); ++k) {
        auto s = r.frames.frame_span(static_cast<std::size_t>(k));
        f.emplace_back(s.begin(), s.end());
    }
    return f;
}

// Samples of (frames, height, width) from formula(k, r, j), frame-major,
// row-major: the layout of the FrameStack.
Frames make_frames(int n, int height, int width, const std::function<uint16_t(int, int, int)>& formula) {
    Frames f(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k)
        for (int r = 0; r < height; ++r)
            for (int j = 0; j < width; ++j) f[static_cast<std::size_t>(k)].push_back(formula(k, r, j));
    return f;
}

// Writes `bytes` to a file in `dir` and returns its path.
std::string put(const TempDir& dir, const std::string& bytes, const std::string& name = "in.tif") {
    const std::string path = dir.file(name);
    testing_support::write_file(path, bytes);
    return path;
}

}  // namespace

// ---------------------------------------------------------------------------
// Files written by tifffile and libtiff, through all six readers.

struct Fixture {
    const char* name;
    int frames, height, width;
    std::function<uint16_t(int, int, int)> formula;  // as tests/data/README.md gives it
};

const std::vector<Fixture>& fixtures() {
    static const std::vector<Fixture> f = {
        {"stack8_5x3x4.tif", 4, 3, 5, [](int k, int r, int j) { return uint16_t(4 * (15 * k + 5 * r + j) + 3); }},
        {"stack16_5x3x4.tif", 4, 3, 5,
         [](int k, int r, int j) { return uint16_t(65535 - 1021 * (15 * k + 5 * r + j)); }},
        {"stack16_4x4x1.tif", 1, 4, 4, [](int, int r, int j) { return uint16_t(4099 * (4 * r + j)); }},
        {"stack16_equal_3x2x5.tif", 5, 2, 3, [](int, int, int) { return uint16_t(1000); }},
        {"stack16_2x2x300_60000.tif", 300, 2, 2, [](int, int, int) { return uint16_t(60000); }},
        {"stack8_7x5x3_libtiff.tif", 3, 5, 7,
         [](int k, int r, int j) { return uint16_t((37 * (35 * k + 7 * r + j)) % 256); }},
    };
    return f;
}

TEST(TiffStackReader, ReadsWrittenStacksInEveryVariant) {
    for (const Fixture& fx : fixtures()) {
        const Frames expected = make_frames(fx.frames, fx.height, fx.width, fx.formula);
        for (Deliverable d : kAll) {
            SCOPED_TRACE(std::string(fx.name) + " / " + deliverable_name(d));
            const long before = live_allocations();
            {
                TiffStackReader r;
                const Outcome o = read_stack(data_file(fx.name), d, r);
                ASSERT_EQ(o.code, kOk) << o.out;
                EXPECT_EQ(o.out, success_transcript(d, fx.frames));
                EXPECT_EQ(r.counter, fx.frames);
                EXPECT_EQ(r.tiffh.width, fx.width);
                EXPECT_EQ(r.tiffh.height, fx.height);
                EXPECT_EQ(frames_of(r), expected);
                EXPECT_FALSE(r.m_data);  // released once the frames are in
            }
            EXPECT_EQ(live_allocations(), before);
        }
    }
}

// The Python module's reader takes BigTIFF in both byte orders and ImageJ's
// layout for stacks over 4 GiB (one IFD, "images=N", the frames one after
// the other): the same frames as the classic file. The plug-ins refuse the
// BigTIFFs and read the ImageJ file as its one IFD says, one frame. Every
// cut of the files is refused or read, never read past its end.
TEST(TiffStackReader, ModuleReadsBigTiffAndImageJContiguousStacks) {
    ReaderVariant module = reader_variant(Deliverable::boxcorr);
    module.size_cap = false;
    module.read_bigtiff = true;
    module.contiguous_images = true;
    const Fixture& fx = fixtures()[1];  // stack16_5x3x4.tif
    const Frames expected = make_frames(fx.frames, fx.height, fx.width, fx.formula);
    for (const char* name :
         {"stack16_5x3x4_bigtiff.tif", "stack16_5x3x4_bigtiff_be.tif", "stack16_5x3x4_imagej_contiguous.tif"}) {
        SCOPED_TRACE(name);
        const std::string bytes = testing_support::read_file(data_file(name));
        for (const bool mapped : {true, false}) {
            module.may_map = mapped;
            TiffStackReader r;
            testing::internal::CaptureStdout();
            ASSERT_EQ(tiff_stack_scan(data_file(name).c_str(), module, r), kOk);
            ASSERT_EQ(tiff_stack_load(r, module), kOk);
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(frames_of(r), expected);
        }
        TiffStackReader plugin;
        const Outcome o = read_stack(data_file(name), Deliverable::boxcorr, plugin);
        if (bytes[2] == '*' || bytes[3] == '*') {
            EXPECT_EQ(o.code, kOk);
            EXPECT_EQ(plugin.counter, 1);
        } else {
            EXPECT_EQ(o.code, kTiffBigTiff);
        }
        TempDir dir;
        module.may_map = true;
        for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
            const std::string path = put(dir, bytes.substr(0, cut));
            TiffStackReader r;
            testing::internal::CaptureStdout();
            int32_t code = tiff_stack_scan(path.c_str(), module, r);
            if (code == kOk) code = tiff_stack_load(r, module);
            testing::internal::GetCapturedStdout();
            EXPECT_NE(code, kOk) << cut;
        }
    }
}

TEST(TiffStackReader, CompletesTheGeometryRecord) {
    TiffStackReader r;
    ASSERT_EQ(read_stack(data_file("stack16_5x3x4.tif"), Deliverable::boxcorr, r).code, kOk);
    const Tiffh& t = r.tiffh;
    EXPECT_EQ(t.bits_per_sample, 16);
    EXPECT_EQ(t.bits_per_sample_count, 1);
    EXPECT_EQ(t.bytes_per_sample, 2);
    EXPECT_EQ(t.rows_per_strip, 1);
    ASSERT_EQ(t.strip_offsets.size(), 3u);  // one strip a row
    EXPECT_EQ(t.strip_offsets[1], t.strip_offsets[0] + 10);
    EXPECT_EQ(t.strip_offsets[2], t.strip_offsets[0] + 20);
    ASSERT_EQ(t.strip_byte_counts.size(), 3u);
    EXPECT_EQ(t.strip_byte_counts[0], 10);
    // Only the first IFD carries a description; the later ones leave it.
    const std::string description(t.image_description.data(), t.image_description.size());
    EXPECT_EQ(description, std::string("{\"shape\": [4, 3, 5]}\0", 21));
}

// ---------------------------------------------------------------------------
// Whole transcripts, one per group of variants.

TEST(TiffStackReader, TranscriptWithHeaderLinesAndCounter) {
    TiffStackReader r;
    const Outcome o = read_stack(data_file("stack16_4x4x1.tif"), Deliverable::boxcorr_err, r);
    EXPECT_EQ(o.code, kOk);
    EXPECT_EQ(o.out,
              "byteorder = 0x4949\n"
              "byteorder: 18761\n"
              "LITTLE endian\n"
              "magic_number: 42\n"
              "magic_number: 42\n"
              "\nThe value of counter = 1"
              "\nSucessfully allocated the rows of the array"
              "\n the entire array is allocated");
}

TEST(TiffStackReader, TranscriptWithHeaderLinesWithoutCounter) {
    TiffStackReader r;
    const Outcome o = read_stack(data_file("stack8_5x3x4.tif"), Deliverable::meanframe, r);
    EXPECT_EQ(o.code, kOk);
    EXPECT_EQ(o.out,
              "byteorder = 0x4949\n"
              "byteorder: 18761\n"
              "LITTLE endian\n"
              "magic_number: 42\n"
              "magic_number: 42\n"
              "\nSucessfully allocated the rows of the array"
              "\n the entire array is allocated");
}

TEST(TiffStackReader, TranscriptWithoutHeaderLines) {
    TiffStackReader r;
    const Outcome o = read_stack(data_file("stack16_5x3x4.tif"), Deliverable::boxlag, r);
    EXPECT_EQ(o.code, kOk);
    EXPECT_EQ(o.out,
              "byteorder = 0x4949\n"
              "\nThe value of counter = 4"
              "\nSucessfully allocated the rows of the array"
              "\n the entire array is allocated");
}

// A big-endian header is read on where the reader used to stop at its byte
// order: the header lines, then the magic number as the reversal finds it,
// then the first IFD at the big-endian offset (outside this small file).
TEST(TiffStackReader, BigEndianHeaderPrintsItsLinesAndGoesOn) {
    TempDir dir;
    const std::string path = put(dir, TiffBytes().header(0x40000000u, 0x4D4D, 0x2A00).resize(64).str());
    for (Deliverable d : kAll) {
        SCOPED_TRACE(deliverable_name(d));
        TiffStackReader r;
        const Outcome o = read_stack(path, d, r);
        EXPECT_EQ(o.code, kTiffOutsideFile);
        const std::string lines =
            prints_header_lines(d) ? "byteorder: 19789\nBIG endian\nmagic_number: 10752\nmagic_number: 42\n" : "";
        EXPECT_EQ(o.out.rfind("byteorder = 0x4d4d\n" + lines + "\nstackcorr error 9007: ", 0), 0u) << o.out;
        EXPECT_NE(o.out.find("bytes 64 to 65 lie outside"), std::string::npos) << o.out;
    }
}

// ---------------------------------------------------------------------------
// Hand-built layouts that TIFF writers do not make.

TEST(TiffStackReader, IfdsBeforeOrAfterTheStripsGiveTheSameStack) {
    TempDir dir;
    const Frames frames = make_frames(3, 2, 3, [](int k, int r, int j) { return uint16_t(300 * k + 10 * r + j); });
    for (bool ifds_first : {false, true}) {
        TiffStackReader r;
        const Outcome o = read_stack(put(dir, tiff_stack(3, 2, 16, frames, ifds_first)), Deliverable::regioncorr, r);
        ASSERT_EQ(o.code, kOk) << o.out;
        EXPECT_EQ(frames_of(r), frames) << ifds_first;
    }
}

// The kept frames, whatever the layout: where a writer lays the frames out
// one after the other (its IFD before or after each), they end up back to
// back in the file buffer, which holds them, and nothing is copied twice;
// frames that lie before their place there (the last ones first, one strip
// for several) and 8-bit frames get arrays of their own. Frames outside the
// kept range have no samples.
TEST(TiffStackReader, KeepsTheFramesAskedForWhateverTheLayout) {
    const int W = 3, H = 2, n = 4;
    const Frames frames = make_frames(n, H, W, [](int k, int r, int j) { return uint16_t(1000 * k + 10 * r + j); });
    const std::size_t fb = W * H * 2;
    auto entries = [&](uint32_t strip, uint32_t bits) {
        return std::vector<TiffEntry>{{256, kTiffTypeLong, 1, W},
                                      {257, kTiffTypeLong, 1, H},
                                      {258, kTiffTypeShort, 1, bits},
                                      {273, kTiffTypeLong, 1, strip}};
    };
    // The strips first, last frame first, then the IFDs: the last frames lie
    // before their place in a compacted buffer.
    const std::size_t ifds = 8 + n * fb;
    TiffBytes reversed;
    reversed.header(static_cast<uint32_t>(ifds));
    for (int k = 0; k < n; ++k) {
        const std::size_t at = 8 + static_cast<std::size_t>(n - 1 - k) * fb;
        reversed.ifd(ifds + k * tiff_ifd_bytes(4), entries(static_cast<uint32_t>(at), 16),
                     k + 1 < n ? static_cast<uint32_t>(ifds + (k + 1) * tiff_ifd_bytes(4)) : 0);
        reversed.raw(at, tiff_sample_bytes(frames[static_cast<std::size_t>(k)], 2));
    }
    // Two IFDs reading the same strip, which comes first.
    const std::string shared = TiffBytes()
                                   .header(8 + fb)
                                   .raw(8, tiff_sample_bytes(frames[0], 2))
                                   .ifd(8 + fb, entries(8, 16), static_cast<uint32_t>(8 + fb + tiff_ifd_bytes(4)))
                                   .ifd(8 + fb + tiff_ifd_bytes(4), entries(8, 16), 0)
                                   .str();
    Frames eight = frames;
    for (auto& f : eight)
        for (auto& v : f) v = static_cast<uint16_t>(v & 0xFF);

    struct Layout {
        const char* what;
        std::string bytes;
        Frames expected;
        bool uncopied;  // several frames kept
        bool one_byte = false;
    };
    const Layout layouts[] = {
        {"IFD after each strip", tiff_stack(W, H, 16, frames), frames, true},
        {"IFDs before the strips", tiff_stack(W, H, 16, frames, true), frames, true},
        {"strips last frame first", reversed.str(), frames, false},
        {"one strip for two frames", shared, {frames[0], frames[0]}, false},
        {"8-bit samples", tiff_stack(W, H, 8, eight), eight, false, true},
    };
    for (const Layout& l : layouts) {
        const auto count = static_cast<int32_t>(l.expected.size());
        for (auto [first, last] : {std::pair{1, count}, std::pair{2, count}, std::pair{count, count}})
        for (const bool mapped : {true, false}) {
            SCOPED_TRACE(std::string(l.what) + ", frames " + std::to_string(first) + ".." + std::to_string(last) +
                         (mapped ? ", mapped" : ", read"));
            ReaderVariant variant = reader_variant(Deliverable::boxcorr);
            variant.may_map = mapped;
            TempDir dir;
            const std::string path = put(dir, l.bytes);
            const long before = live_allocations();
            {
                TiffStackReader r;
                testing::internal::CaptureStdout();
                ASSERT_EQ(tiff_stack_scan(path.c_str(), variant, r), kOk);
                EXPECT_EQ(r.m_data.mapped(), mapped);
                r.keep_first = first;
                r.keep_last = last;
                ASSERT_EQ(tiff_stack_load(r, variant), kOk);
                testing::internal::GetCapturedStdout();
                EXPECT_FALSE(r.m_data);
                for (int32_t k = 0; k < count; ++k) {
                    const auto i = static_cast<std::size_t>(k);
                    const bool kept = k + 1 >= first && k + 1 <= last;
                    ASSERT_EQ(r.frames.frame(i) != nullptr, kept) << k;
                    if (!kept) continue;
                    const auto s = r.frames.frame_span(i);
                    EXPECT_EQ(std::vector<uint16_t>(s.begin(), s.end()), l.expected[i]) << k;
                }
                // Where the layout lets it (any one 16-bit frame does), the
                // frames are the file's own bytes (where they lie in a
                // mapping, or moved together in the buffer read): never a
                // second copy of the samples.
                EXPECT_EQ(!r.frames.owns_frames(), l.uncopied || (first == last && !l.one_byte));
            }
            EXPECT_EQ(live_allocations(), before);
        }
    }
}

// Frames that get arrays of their own may find no memory: the load then
// refuses with 9017 and leaves nothing.
TEST(TiffStackReader, NoMemoryForAFrameOfItsOwnIsRefused) {
    TempDir dir;
    const std::string path = put(dir, tiff_stack(3, 2, 8, make_frames(3, 2, 3, [](int k, int, int j) {
                                                     return uint16_t(k + j);
                                                 })));
    bool refused = false;
    for (long n = 1; n < 40; ++n) {
        const long before = live_allocations();
        TiffStackReader r;
        testing::internal::CaptureStdout();
        int32_t code = tiff_stack_scan(path.c_str(), reader_variant(Deliverable::boxcorr), r);
        fault::start();
        fault::arm(fault::Point::allocation, n);
        if (code == kOk) code = tiff_stack_load(r, reader_variant(Deliverable::boxcorr));
        const long failed = fault::failures(fault::Point::allocation);
        fault::stop();
        const std::string out = testing::internal::GetCapturedStdout();
        if (failed == 0) break;
        EXPECT_NE(code, kOk) << n;
        if (code == kFrameStackNoMemory) {
            refused = true;
            EXPECT_NE(out.find("\nstackcorr error 9017: no memory for frame "), std::string::npos) << out;
        }
        r.frames.release();
        EXPECT_EQ(live_allocations(), before) << n;
    }
    EXPECT_TRUE(refused);
}

// A frame stored in strips that do not lie one after the other is read from
// its strips in order: here the three rows of each 5 x 3 frame are stored
// last row first, with gaps between them, and one strip ends in the middle
// of a sample.
TEST(TiffStackReader, FramesInStripsStoredApartAreReadStripByStrip) {
    const Frames frames = make_frames(2, 3, 5, [](int k, int r, int j) { return uint16_t(40000 + 1000 * k + 10 * r + j); });
    TiffBytes t;
    t.header(8);
    const std::size_t ifd_bytes = tiff_ifd_bytes(6);
    for (int k = 0; k < 2; ++k) {
        const std::size_t ifd = 8 + k * ifd_bytes;
        const std::size_t base = 200 + k * 100;
        // Strips of 11, 9 and 10 bytes at base + 60, base + 30, base; their
        // values (3 SHORT offsets, 3 SHORT counts) in the file.
        const std::size_t offsets_at = 600 + k * 40, counts_at = offsets_at + 8;
        t.u16(offsets_at, static_cast<uint16_t>(base + 60)).u16(offsets_at + 2, static_cast<uint16_t>(base + 30));
        t.u16(offsets_at + 4, static_cast<uint16_t>(base));
        t.u16(counts_at, 11).u16(counts_at + 2, 9).u16(counts_at + 4, 10);
        const std::string bytes = tiff_sample_bytes(frames[static_cast<std::size_t>(k)], 2);
        t.raw(base + 60, bytes.substr(0, 11)).raw(base + 30, bytes.substr(11, 9)).raw(base, bytes.substr(20, 10));
        t.ifd(ifd,
              {{256, kTiffTypeLong, 1, 5},
               {257, kTiffTypeLong, 1, 3},
               {258, kTiffTypeShort, 1, 16},
               {273, kTiffTypeShort, 3, static_cast<uint32_t>(offsets_at)},
               {278, kTiffTypeLong, 1, 1},
               {279, kTiffTypeShort, 3, static_cast<uint32_t>(counts_at)}},
              k == 0 ? static_cast<uint32_t>(8 + ifd_bytes) : 0);
    }
    TempDir dir;
    const std::string path = put(dir, t.str());
    for (Deliverable d : kAll) {
        TiffStackReader r;
        const Outcome o = read_stack(path, d, r);
        ASSERT_EQ(o.code, kOk) << o.out;
        EXPECT_EQ(frames_of(r), frames) << deliverable_name(d);
    }
}

TEST(TiffStackReader, ShortStripOffsetsWithCountTwoLieInTheEntry) {
    // A 2 x 2 8-bit frame stored as two strips of one row: offsets 80 and 82
    // in bytes 8-9 and 10-11 of the entry; the frame is read from 40 on.
    TempDir dir;
    TiffBytes t;
    t.header(8).ifd(8,
                    {{256, kTiffTypeShort, 1, 2},
                     {257, kTiffTypeShort, 1, 2},
                     {258, kTiffTypeShort, 1, 8},
                     {273, kTiffTypeShort, 2, 80u | (82u << 16)}},
                    0);
    t.raw(80, std::string("\x01\x02\x03\x04", 4));
    TiffStackReader r;
    const Outcome o = read_stack(put(dir, t.str()), Deliverable::boxcorr, r);
    ASSERT_EQ(o.code, kOk) << o.out;
    ASSERT_EQ(r.tiffh.strip_offsets.size(), 2u);
    EXPECT_EQ(r.tiffh.strip_offsets[0], 80);
    EXPECT_EQ(r.tiffh.strip_offsets[1], 82);
    EXPECT_EQ(frames_of(r), (Frames{{1, 2, 3, 4}}));
}

TEST(TiffStackReader, LaterIfdsKeepWhatTheyDoNotCarry) {
    // IFD 2 carries only StripOffsets, IFD 3 nothing at all (an entry count of
    // 0x8000 or more means no entries; the next offset follows the count).
    TempDir dir;
    TiffBytes t;
    t.header(8)
        .ifd(8,
             {{256, kTiffTypeLong, 1, 3},
              {257, kTiffTypeLong, 1, 1},
              {258, kTiffTypeShort, 1, 16},
              {273, kTiffTypeLong, 1, 200}},
             100)
        .ifd(100, {{273, kTiffTypeLong, 1, 210}}, 150)
        .u16(150, 0x8000)
        .u32(152, 160)
        .u16(160, 0xFFFF)
        .u32(162, 0);
    t.raw(200, tiff_sample_bytes({1, 2, 3}, 2)).raw(210, tiff_sample_bytes({7, 8, 9}, 2));
    for (Deliverable d : kAll) {
        TiffStackReader r;
        const Outcome o = read_stack(put(dir, t.str()), d, r);
        ASSERT_EQ(o.code, kOk) << deliverable_name(d) << o.out;
        EXPECT_EQ(o.out, success_transcript(d, 4)) << deliverable_name(d);
        EXPECT_EQ(frames_of(r), (Frames{{1, 2, 3}, {7, 8, 9}, {7, 8, 9}, {7, 8, 9}})) << deliverable_name(d);
    }
}

TEST(TiffStackReader, BitsPerSampleOtherThan8Or16IsRefused) {
    // 12 bits would be read a byte a sample, 32 bits as halves of each value.
    TempDir dir;
    const Frames frames = {{0x0102, 0x0304, 0xFFFF, 0}};
    for (int bits : {12, 32, 1}) {
        TiffStackReader r;
        const Outcome o = read_stack(put(dir, tiff_stack(2, 2, bits, frames), "b.tif"), Deliverable::boxcorr, r);
        EXPECT_EQ(o.code, kTiffBitsPerSample) << bits;
        EXPECT_NE(o.out.find("BitsPerSample (tag 258) of IFD 1 is " + std::to_string(bits)), std::string::npos) << o.out;
    }
}

TEST(TiffStackReader, ByteSwappedHeaderIsReversedWhereTheHeaderLinesArePrinted) {
    // "II", then the magic number and the first IFD offset big-endian; the
    // rest of the file is little-endian.
    TempDir dir;
    std::string bytes = tiff_stack(2, 1, 16, {{500, 600}}, true);  // the IFD at 8
    bytes[2] = 0;
    bytes[3] = 42;
    bytes[4] = bytes[5] = bytes[6] = 0;
    bytes[7] = 8;
    const std::string path = put(dir, bytes);
    for (Deliverable d : kAll) {
        SCOPED_TRACE(deliverable_name(d));
        TiffStackReader r;
        const Outcome o = read_stack(path, d, r);
        if (prints_header_lines(d)) {
            ASSERT_EQ(o.code, kOk) << o.out;
            std::string expected = "byteorder = 0x4949\nbyteorder: 18761\nLITTLE endian\nmagic_number: 10752\n"
                                   "magic_number: 42\n";
            if (d != Deliverable::meanframe) expected += "\nThe value of counter = 1";
            expected += "\nSucessfully allocated the rows of the array\n the entire array is allocated";
            EXPECT_EQ(o.out, expected);
            EXPECT_EQ(r.ifh.first_ifd_offset, 8u);
            EXPECT_EQ(frames_of(r), (Frames{{500, 600}}));
        } else {
            EXPECT_EQ(o.code, kTiffBadMagic);
            EXPECT_EQ(o.out, "byteorder = 0x4949\n\nstackcorr error 9006: magic number 10752; a TIFF file has 42\n");
        }
    }
}

TEST(TiffStackReader, MeanframeEndsTheChainAtAnOffsetOfTwoToThe31) {
    TempDir dir;
    std::string bytes = tiff_stack(2, 1, 16, {{1, 2}});
    // The IFD follows its strip at 8 + 4; its next offset is its last 4 bytes.
    TiffBytes t;
    t.raw(0, bytes).u32(bytes.size() - 4, 0x80000000u);
    const std::string path = put(dir, t.str());
    for (Deliverable d : kAll) {
        TiffStackReader r;
        const Outcome o = read_stack(path, d, r);
        if (d == Deliverable::meanframe) {
            ASSERT_EQ(o.code, kOk) << o.out;
            EXPECT_EQ(r.counter, 1);
        } else {
            EXPECT_EQ(o.code, kTiffOutsideFile) << deliverable_name(d) << o.out;
        }
    }
}

// ---------------------------------------------------------------------------
// Refusals.

namespace {

// A one-frame 5 x 3 16-bit file: the IFD at 8 and the strip at 200.
constexpr uint32_t kStrip = 200;
std::vector<TiffEntry> entries_5x3() {
    return {{256, kTiffTypeLong, 1, 5},
            {257, kTiffTypeLong, 1, 3},
            {258, kTiffTypeShort, 1, 16},
            {273, kTiffTypeLong, 1, kStrip},
            {278, kTiffTypeLong, 1, 3},
            {279, kTiffTypeLong, 1, 30}};
}
std::string file_5x3(const std::vector<TiffEntry>& entries, uint32_t next = 0, std::size_t size = kStrip + 30) {
    return TiffBytes().header(8).ifd(8, entries, next).resize(size).str();
}
std::vector<TiffEntry> with(std::vector<TiffEntry> e, std::size_t i, TiffEntry replacement) {
    e[i] = replacement;
    return e;
}
std::vector<TiffEntry> without(std::vector<TiffEntry> e, std::size_t i) {
    e.erase(e.begin() + static_cast<std::ptrdiff_t>(i));
    return e;
}
std::vector<TiffEntry> plus(std::vector<TiffEntry> e, TiffEntry extra) {
    e.push_back(extra);
    return e;
}

// Two IFDs whose next offsets are given: A at 8, B at 100.
std::string two_ifds(uint32_t next_a, uint32_t next_b, const std::vector<TiffEntry>& b = {}) {
    return TiffBytes().header(8).ifd(8, entries_5x3(), next_a).ifd(100, b, next_b).resize(kStrip + 30).str();
}

struct Refusal {
    const char* what;
    std::function<std::string(const TempDir&)> make;  // the path to read
    int32_t code;
    std::vector<Deliverable> variants = {kAll.begin(), kAll.end()};
    std::size_t read_limit = SIZE_MAX;  // a read returns at most this many bytes
    bool fail_close = false;            // the close of the stack fails
    long fail_allocation = 0;           // this allocation of the read fails (from 1; 0: none)
    long fail_seek = 0;                 // this positioning of the stack fails (from 1; 0: none)
};

std::function<std::string(const TempDir&)> file_of(std::string b) {
    return [b](const TempDir& dir) { return put(dir, b); };
}

}  // namespace

TEST(TiffStackReader, RefusesWhatItCannotRead) {
    const std::string ok = file_5x3(entries_5x3());
    const std::vector<Deliverable> not_meanframe = {Deliverable::boxcorr_err, Deliverable::boxcorr,
                                                    Deliverable::regioncorr, Deliverable::regionlag,
                                                    Deliverable::boxlag};
    const std::vector<Refusal> table = {
        {"missing file", [](const TempDir& d) { return d.file("absent.tif"); }, kTiffOpenFailed},
        {"empty file", file_of(""), kTiffEmpty},
        {"short read", file_of(ok), kTiffShortRead, not_meanframe, 100},
        {"meanframe: strip beyond the bytes read", file_of(ok), kTiffShortRead, {Deliverable::meanframe}, 100},
        {"meanframe: header beyond the bytes read", file_of(ok), kTiffShortRead, {Deliverable::meanframe}, 4},
        {"failed close", file_of(ok), kTiffCloseFailed, {kAll.begin(), kAll.end()}, SIZE_MAX, true},
        {"no memory for the file", file_of(ok), kTiffTooLargeOrNoMemory, {kAll.begin(), kAll.end()}, SIZE_MAX, false, 1},
        {"header cut short", file_of(std::string("II*\0\x08\0\0", 7)), kTiffOutsideFile},
        {"magic number 44", file_of(TiffBytes().header(8, 0x4949, 44).resize(64).str()), kTiffBadMagic},
        {"BigTIFF", file_of(TiffBytes().header(8, 0x4949, 43).resize(64).str()), kTiffBigTiff},
        {"big-endian BigTIFF", file_of(TiffBytes().header(8, 0x4D4D, 0x2B00).resize(64).str()), kTiffBigTiff},
        {"byte order 0x4949 misspelt", file_of(TiffBytes().header(8, 0x4948, 42).resize(64).str()), kTiffNotLittleEndian},
        {"LZW", file_of(file_5x3(plus(entries_5x3(), {259, kTiffTypeShort, 1, 5}))), kTiffCompressed},
        {"PackBits in the second IFD",
         file_of(two_ifds(100, 0, {{259, kTiffTypeShort, 1, 32773}, {273, kTiffTypeLong, 1, kStrip}})),
         kTiffCompressed},
        {"three samples a pixel", file_of(file_5x3(plus(entries_5x3(), {277, kTiffTypeShort, 1, 3}))),
         kTiffSamplesPerPixel},
        {"float samples", file_of(file_5x3(plus(entries_5x3(), {339, kTiffTypeShort, 1, 3}))), kTiffSampleFormat},
        {"signed samples", file_of(file_5x3(plus(entries_5x3(), {339, kTiffTypeShort, 1, 2}))), kTiffSampleFormat},
        {"strips that hold fewer bytes than the frame",
         file_of(file_5x3(with(with(entries_5x3(), 3, {273, kTiffTypeShort, 2, kStrip | ((kStrip + 10) << 16)}), 5,
                              {279, kTiffTypeShort, 2, 10 | (10 << 16)}))),
         kTiffStripsShort},
        {"first IFD outside", file_of(TiffBytes().header(1000).resize(64).str()), kTiffOutsideFile},
        {"first IFD at 2^32 - 1", file_of(TiffBytes().header(0xFFFFFFFFu).resize(64).str()), kTiffOutsideFile,
         not_meanframe},
        {"entries past the end", file_of(file_5x3(entries_5x3(), 0, 8 + 2 + 12 * 3)), kTiffOutsideFile},
        {"next offset past the end", file_of(file_5x3(entries_5x3(), 0, 8 + tiff_ifd_bytes(6) - 1)), kTiffOutsideFile},
        {"entry count 0x7FFF", file_of(TiffBytes().header(8).u16(8, 0x7FFF).resize(1000).str()), kTiffOutsideFile},
        {"next IFD outside", file_of(file_5x3(entries_5x3(), kStrip + 28)), kTiffOutsideFile},
        {"strip outside", file_of(file_5x3(entries_5x3(), 0, kStrip + 29)), kTiffOutsideFile},
        {"strip offsets outside",
         file_of(file_5x3(with(entries_5x3(), 3, {273, kTiffTypeLong, 3, kStrip + 20}))), kTiffOutsideFile},
        {"strip offsets of 2^32 - 1 values",
         file_of(file_5x3(with(entries_5x3(), 3, {273, kTiffTypeLong, 0xFFFFFFFFu, 100}))), kTiffOutsideFile},
        {"strip offsets whose 32-bit size wraps to 0",
         file_of(file_5x3(with(entries_5x3(), 3, {273, kTiffTypeShort, 0x80000000u, kStrip}))), kTiffOutsideFile},
        {"strip byte counts outside",
         file_of(file_5x3(with(entries_5x3(), 5, {279, kTiffTypeLong, 2, 0xFFFFFFF0u}))), kTiffOutsideFile},
        {"description outside",
         file_of(file_5x3(plus(entries_5x3(), {270, kTiffTypeAscii, 40, kStrip}))), kTiffOutsideFile},
        {"strip offset of 2^31", file_of(file_5x3(with(entries_5x3(), 3, {273, kTiffTypeLong, 1, 0x80000000u}))),
         kTiffOutsideFile},
        {"IFD pointing to itself", file_of(file_5x3(entries_5x3(), 8)), kTiffIfdLoop},
        {"two IFDs in a loop", file_of(two_ifds(100, 8)), kTiffIfdLoop},
        {"loop after a tail", file_of(two_ifds(100, 100)), kTiffIfdLoop},
        {"frame size differs",
         file_of(two_ifds(100, 0, {{256, kTiffTypeLong, 1, 4}, {273, kTiffTypeLong, 1, kStrip}})),
         kTiffFrameSizeDiffers},
        {"first IFD without ImageWidth",
         file_of(TiffBytes()
                   .header(8)
                   .ifd(8, without(entries_5x3(), 0), 100)
                   .ifd(100, {{256, kTiffTypeLong, 1, 5}}, 0)
                   .resize(kStrip + 30)
                   .str()),
         kTiffMissingTags},
        {"first IFD without ImageLength", file_of(file_5x3(without(entries_5x3(), 1))), kTiffMissingTags},
        {"first IFD without BitsPerSample", file_of(file_5x3(without(entries_5x3(), 2))), kTiffMissingTags},
        {"first IFD without StripOffsets", file_of(file_5x3(without(entries_5x3(), 3))), kTiffMissingTags},
        {"StripOffsets without a value",
         file_of(file_5x3(with(entries_5x3(), 3, {273, kTiffTypeLong, 0, kStrip}))), kTiffMissingTags},
        {"three BitsPerSample values",
         file_of(file_5x3(with(entries_5x3(), 2, {258, kTiffTypeShort, 3, 150}))), kTiffBitsPerSampleCount},
        {"StripOffsets of type BYTE",
         file_of(file_5x3(with(entries_5x3(), 3, {273, kTiffTypeByte, 1, kStrip}))), kTiffStripType},
        {"StripByteCounts of type RATIONAL",
         file_of(file_5x3(with(entries_5x3(), 5, {279, kTiffTypeRational, 1, 150}))), kTiffStripType},
        {"field type 0", file_of(file_5x3(plus(entries_5x3(), {305, 0, 1, 0}))), kTiffFieldType},
        {"field type 13", file_of(file_5x3(plus(entries_5x3(), {305, 13, 1, 0}))), kTiffFieldType},
        {"width 0", file_of(file_5x3(with(entries_5x3(), 0, {256, kTiffTypeLong, 1, 0}))), kTiffBadGeometry},
        {"height -1", file_of(file_5x3(with(entries_5x3(), 1, {257, kTiffTypeLong, 1, 0xFFFFFFFFu}))),
         kTiffBadGeometry},
        {"no IFD", file_of(TiffBytes().header(0).resize(64).str()), kTiffNoImage},
        {"meanframe: first IFD offset of 2^31", file_of(TiffBytes().header(0x80000000u).resize(64).str()),
         kTiffNoImage, {Deliverable::meanframe}},
        // A frame with more samples than the file has bytes cannot load: it is
        // refused before the FrameStack claims memory for it (found by fuzzing:
        // a file of a few hundred bytes made the scan ask for 8 GB a frame).
        {"frames larger than memory",
         file_of(file_5x3(with(with(entries_5x3(), 0, {256, kTiffTypeLong, 1, 0x7FFFFFFF}), 1,
                             {257, kTiffTypeLong, 1, 0x7FFFFFFF}))),
         kTiffOutsideFile},
        {"a 65535 x 65535 frame in a small file",
         file_of(file_5x3(with(with(entries_5x3(), 0, {256, kTiffTypeLong, 1, 65535}), 1,
                             {257, kTiffTypeShort, 1, 65535}))),
         kTiffOutsideFile},
        {"no memory for the frame pointers", file_of(ok), kFrameStackNoMemory, {kAll.begin(), kAll.end()}, SIZE_MAX, false, 2},
        {"no memory for a frame", file_of(ok), kFrameStackNoMemory, {kAll.begin(), kAll.end()}, SIZE_MAX, false, 3},
        {"no memory for the strip offsets", file_of(ok), kNoMemory, {kAll.begin(), kAll.end()}, SIZE_MAX, false, 4},
        {"the end cannot be found", file_of(ok), kTiffSeekFailed, {kAll.begin(), kAll.end()}, SIZE_MAX, false, 0, 1},
        {"the start cannot be found again", file_of(ok), kTiffSeekFailed, {kAll.begin(), kAll.end()}, SIZE_MAX, false, 0,
         2},
    };

    for (const Refusal& row : table) {
        for (Deliverable d : row.variants) {
            SCOPED_TRACE(std::string(row.what) + " / " + deliverable_name(d));
            TempDir dir;
            const std::string path = row.make(dir);
            const long allocations = live_allocations();
            const int fds = open_fds();
            TiffStackReader r;
            fault::start();
            fault::arm(fault::Point::allocation, row.fail_allocation);
            if (row.fail_close) fault::arm(fault::Point::file_close, 1);
            if (row.fail_seek != 0) fault::arm(fault::Point::file_seek, row.fail_seek);
            fault::limit_reads(row.read_limit);
            const Outcome o = read_stack(path, d, r);
            fault::limit_reads(SIZE_MAX);
            fault::stop();

            EXPECT_EQ(o.code, row.code) << o.out;
            EXPECT_EQ(open_fds(), fds);
            EXPECT_EQ(live_allocations(), allocations);
            EXPECT_FALSE(r.m_data);
            EXPECT_EQ(r.frames.count(), 0);
            if (row.code == kTiffTooLargeOrNoMemory) {
                // Before any of the reader's messages, and without a word.
                EXPECT_EQ(o.out, "");
                continue;
            }
            // The reason is the last line, printed once.
            const std::string head = "\nstackcorr error " + std::to_string(row.code) + ": ";
            const std::size_t at = o.out.find(head);
            ASSERT_NE(at, std::string::npos) << o.out;
            EXPECT_EQ(o.out.find("stackcorr error", at + head.size()), std::string::npos) << o.out;
            EXPECT_EQ(o.out.find('\n', at + 1), o.out.size() - 1) << o.out;
        }
    }
}

namespace {

// Two 5 x 3 16-bit frames in either byte order: IFD 1 at 8 (entries_5x3),
// IFD 2 at 100 with entries_5x3's entries and `extra`, both frames' samples
// in the strip at kStrip, and three SHORT values of 16 at byte 192 for an
// entry that points there. A SHORT value in an entry lies in its first two
// bytes, as big-endian writers put it.
std::string two_frames(bool big, const TiffEntry& extra) {
    std::string b(kStrip + 30, '\0');
    const auto put16 = [&](std::size_t at, uint32_t v) {
        b[at + (big ? 1 : 0)] = static_cast<char>(v & 0xFF);
        b[at + (big ? 0 : 1)] = static_cast<char>((v >> 8) & 0xFF);
    };
    const auto put32 = [&](std::size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(big ? 3 - i : i)] = static_cast<char>(v >> (8 * i));
    };
    b[0] = b[1] = big ? 'M' : 'I';
    put16(2, 42);
    put32(4, 8);
    const auto ifd = [&](std::size_t at, const std::vector<TiffEntry>& entries, uint32_t next) {
        put16(at, static_cast<uint32_t>(entries.size()));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const TiffEntry& e = entries[i];
            const std::size_t p = at + 2 + 12 * i;
            put16(p, e.tag);
            put16(p + 2, e.type);
            put32(p + 4, e.count);
            if (e.type == kTiffTypeShort && e.count == 1) {
                put16(p + 8, e.value);
            } else {
                put32(p + 8, e.value);
            }
        }
        put32(at + 2 + 12 * entries.size(), next);
    };
    ifd(8, entries_5x3(), 100);
    ifd(100, plus(entries_5x3(), extra), 0);
    for (std::size_t at = 192; at < 198; at += 2) put16(at, 16);
    return b;
}

}  // namespace

// Little-endian IFDs are walked apart from the other layouts: every second
// IFD that one refuses, the other refuses with the same code and reason.
TEST(TiffStackReader, BothByteOrdersRefuseTheSameSecondIfds) {
    struct Case {
        const char* what;
        TiffEntry extra;
        int32_t code;
    };
    const Case cases[] = {
        {"field type 0", {305, 0, 1, 0}, kTiffFieldType},
        {"field type 13", {305, 13, 1, 0}, kTiffFieldType},
        {"LZW", {259, kTiffTypeShort, 1, 5}, kTiffCompressed},
        {"three samples a pixel", {277, kTiffTypeShort, 1, 3}, kTiffSamplesPerPixel},
        {"float samples", {339, kTiffTypeShort, 1, 3}, kTiffSampleFormat},
        {"12-bit samples", {258, kTiffTypeShort, 1, 12}, kTiffBitsPerSample},
        {"three BitsPerSample values", {258, kTiffTypeShort, 3, 192}, kTiffBitsPerSampleCount},
        {"a narrower frame", {256, kTiffTypeLong, 1, 4}, kTiffFrameSizeDiffers},
        {"a strip outside", {273, kTiffTypeLong, 1, kStrip + 1}, kTiffOutsideFile},
        {"strip offsets of type BYTE", {273, kTiffTypeByte, 1, kStrip}, kTiffStripType},
        {"strip offsets without a value", {273, kTiffTypeLong, 0, kStrip}, kTiffMissingTags},
        {"strip byte counts outside", {279, kTiffTypeLong, 2, 0xFFFFFFF0u}, kTiffOutsideFile},
    };
    const auto reason = [](const std::string& out) {
        const std::size_t at = out.rfind("\nstackcorr error");
        return at == std::string::npos ? std::string() : out.substr(at);
    };
    for (const Case& c : cases) {
        for (Deliverable d : kAll) {
            SCOPED_TRACE(std::string(c.what) + " / " + deliverable_name(d));
            TempDir dir;
            TiffStackReader r;
            const Outcome little = read_stack(put(dir, two_frames(false, c.extra), "little.tif"), d, r);
            const Outcome big = read_stack(put(dir, two_frames(true, c.extra), "big.tif"), d, r);
            EXPECT_EQ(little.code, c.code) << little.out;
            EXPECT_EQ(big.code, c.code) << big.out;
            EXPECT_EQ(reason(little.out), reason(big.out));
        }
    }
    // The files themselves are read alike without the extra entry.
    TempDir dir;
    TiffStackReader r;
    EXPECT_EQ(read_stack(put(dir, two_frames(false, {254, kTiffTypeLong, 1, 0}), "little.tif"),
                         Deliverable::boxcorr, r).code, kOk);
    EXPECT_EQ(read_stack(put(dir, two_frames(true, {254, kTiffTypeLong, 1, 0}), "big.tif"),
                         Deliverable::boxcorr, r).code, kOk);
}

TEST(TiffStackReader, RefusalsFollowTheMessagesPrintedSoFar) {
    TempDir dir;
    TiffStackReader r;
    const std::string loop = put(dir, file_5x3(entries_5x3(), 8));
    Outcome o = read_stack(loop, Deliverable::regioncorr, r);
    EXPECT_EQ(o.out,
              "byteorder = 0x4949\nbyteorder: 18761\nLITTLE endian\nmagic_number: 42\nmagic_number: 42\n"
              "\nstackcorr error 9008: the IFD chain comes back to the IFD at byte 8\n");

    const std::string narrow = put(dir, two_ifds(100, 0, {{256, kTiffTypeLong, 1, 4}}), "narrow.tif");
    o = read_stack(narrow, Deliverable::regionlag, r);
    EXPECT_EQ(o.out,
              "byteorder = 0x4949\n"
              "\nThe value of counter = 2"
              "\nSucessfully allocated the rows of the array"
              "\n the entire array is allocated"
              "\nstackcorr error 9009: IFD 1 has frames of 5 x 3 pixels, the first pass found 4 x 3\n");

    fault::start();
    fault::arm(fault::Point::allocation, 3);
    o = read_stack(put(dir, file_5x3(entries_5x3()), "ok.tif"), Deliverable::meanframe, r);
    fault::stop();
    EXPECT_EQ(o.out,
              "byteorder = 0x4949\nbyteorder: 18761\nLITTLE endian\nmagic_number: 42\nmagic_number: 42\n"
              "\nSucessfully allocated the rows of the array"
              "\nFailed to allocate the columns of the array"
              "\nThe value of n is 0"
              "\nThe entire array is not allocated"
              "\nstackcorr error 9017: no memory for 1 frames of 5 x 3 samples\n");

    fault::start();
    fault::arm(fault::Point::allocation, 2);
    o = read_stack(put(dir, file_5x3(entries_5x3()), "ok.tif"), Deliverable::boxlag, r);
    fault::stop();
    EXPECT_EQ(o.out,
              "byteorder = 0x4949\n"
              "\nThe value of counter = 1"
              "\nFailed to allocate the rows of the array"
              "\nThe entire array is not allocated"
              "\nstackcorr error 9017: no memory for 1 frames of 5 x 3 samples\n");
}

// ---------------------------------------------------------------------------
// The size limit.

TEST(TiffStackSize, OverOneBillionBytesIsTooLarge) {
    EXPECT_FALSE(tiff_stack_too_large(1));
    EXPECT_FALSE(tiff_stack_too_large(999999999));
    EXPECT_FALSE(tiff_stack_too_large(1000000000));
    EXPECT_TRUE(tiff_stack_too_large(1000000001));
    EXPECT_TRUE(tiff_stack_too_large(INT64_MAX));
}

TEST(TiffStackSize, AFileOfOneBillionAndOneBytesGivesOneBeforeAnyMessage) {
    TempDir dir;
    const std::string path = put(dir, file_5x3(entries_5x3()));
    ASSERT_EQ(::truncate(path.c_str(), 1000000001), 0);  // sparse: no disk, no memory
    const long allocations = live_allocations();
    const int fds = open_fds();
    for (Deliverable d : kAll) {
        TiffStackReader r;
        const Outcome o = read_stack(path, d, r);
        EXPECT_EQ(o.code, kTiffTooLargeOrNoMemory) << deliverable_name(d);
        EXPECT_EQ(o.out, "") << deliverable_name(d);  // code 1 prints nothing
    }
    EXPECT_EQ(open_fds(), fds);
    EXPECT_EQ(live_allocations(), allocations);
}

TEST(TiffStackSize, AFileOfOneBillionBytesIsRead) {
    // The buffer is allocated at full size but only the first 4096 bytes are
    // read (and so touched), which meanframe accepts: the stack lies in them.
    // AddressSanitizer writes the shadow of the whole block (125 MB), so the
    // sanitizer build leaves this to the plain one.
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs 125 MB of shadow memory under AddressSanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "needs 125 MB of shadow memory under AddressSanitizer";
#endif
#endif
    TempDir dir;
    const std::string path = put(dir, file_5x3(entries_5x3()));
    ASSERT_EQ(::truncate(path.c_str(), 1000000000), 0);
    TiffStackReader r;
    fault::limit_reads(4096);
    const Outcome o = read_stack(path, Deliverable::meanframe, r);
    fault::limit_reads(SIZE_MAX);
    ASSERT_EQ(o.code, kOk) << o.out;
    EXPECT_EQ(r.filesize, 1000000000);
    EXPECT_EQ(r.counter, 1);
    EXPECT_EQ(frames_of(r), (Frames{std::vector<uint16_t>(15, 0)}));
}

// ---------------------------------------------------------------------------
// The conversion kernel.

TEST(ConvertFrameSamples, BytesOrLittleEndianWords) {
    const std::vector<unsigned char> in = {0x01, 0x02, 0xFF, 0x80, 0x00, 0x7F};
    std::vector<uint16_t> out(3);
    convert_frame_samples({in.data(), 3}, 1, out);
    EXPECT_EQ(out, (std::vector<uint16_t>{0x01, 0x02, 0xFF}));
    for (int32_t bytes_per_sample : {2, 0, 4, -1}) {
        std::fill(out.begin(), out.end(), uint16_t(7));
        convert_frame_samples(in, bytes_per_sample, out);
        EXPECT_EQ(out, (std::vector<uint16_t>{0x0201, 0x80FF, 0x7F00})) << bytes_per_sample;
    }
    convert_frame_samples({}, 2, {});  // an empty frame reads nothing
}
