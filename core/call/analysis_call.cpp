#include "core/call/analysis_call.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/report/refusal.h"
#include "core/report/result_codes.h"
#include "core/tiff/frame_window.h"

namespace xop {

namespace {

namespace fs = std::filesystem;

// Two paths name the same file: the same inode when both exist, else the same
// normalised absolute path.
bool same_file(const char* a, const char* b) {
    std::error_code ec;
    const fs::path pa(a), pb(b);
    if (fs::exists(pa, ec) && fs::exists(pb, ec)) {
        bool same = fs::equivalent(pa, pb, ec);
        if (!ec) return same;
    }
    fs::path ca = fs::weakly_canonical(fs::absolute(pa, ec), ec);
    if (ec) return pa.lexically_normal() == pb.lexically_normal();
    fs::path cb = fs::weakly_canonical(fs::absolute(pb, ec), ec);
    if (ec) return pa.lexically_normal() == pb.lexically_normal();
    return ca == cb;
}

// Whether an existing file at `path` begins with a TIFF header: "II*\0" or
// "MM\0*", or BigTIFF's "II+\0" or "MM\0+". A probe, not one of the call's
// files: it reads four bytes and goes outside the fault seam, since a probe
// that failed could only let the call go on as for a file that is no TIFF.
bool is_tiff_file(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    unsigned char h[4] = {0, 0, 0, 0};
    const bool read = std::fread(h, 1, 4, f) == 4;
    std::fclose(f);
    if (!read) return false;
    const bool little = h[0] == 'I' && h[1] == 'I' && (h[2] == 42 || h[2] == 43) && h[3] == 0;
    const bool big = h[0] == 'M' && h[1] == 'M' && h[2] == 0 && (h[3] == 42 || h[3] == 43);
    return little || big;
}

}  // namespace

int32_t check_output_paths(const char* stack_path, std::span<const char* const> outputs) {
    std::vector<const char*> seen;
    for (const char* out : outputs) {
        if (same_file(out, stack_path)) {
            return refuse(kOutputPathClash, "the output path \"%s\" names the input stack \"%s\"", out, stack_path);
        }
        for (const char* earlier : seen) {
            if (same_file(out, earlier)) {
                return refuse(kOutputPathClash, "the output paths \"%s\" and \"%s\" name the same file", earlier, out);
            }
        }
        // No analysis writes a TIFF file: an output that names one is a slip
        // that would destroy a recording.
        if (is_tiff_file(out)) {
            return refuse(kOutputIsTiff, "the output path \"%s\" names an existing TIFF file, which it would overwrite",
                          out);
        }
        seen.push_back(out);
    }
    return kOk;
}

int32_t create_output(CallFile& file, const char* path, const char* what, const char* mode) {
    if (!file.open(path, mode)) return refuse(kOutputOpenFailed, "cannot create the %s \"%s\"", what, path);
    return kOk;
}

int32_t write_record(CallFile& file, const void* data, std::size_t bytes, int64_t end_offset, const char* what) {
    if (!file.write(data, bytes) || !file.seek_to(end_offset)) {
        return refuse(kOutputWriteFailed, "cannot write the %s", what);
    }
    return kOk;
}

int32_t close_output(CallFile& file, const char* what) {
    if (!file.close()) return refuse(kOutputWriteFailed, "cannot close the %s", what);
    return kOk;
}

int32_t check_frame_range(int32_t first, int32_t last, int32_t frames) {
    if (first < 1 || first > last || last > frames) {
        return refuse(kFrameRangeInvalid, "frames %d to %d are not a range of the stack's %d frames",
                      static_cast<int>(first), static_cast<int>(last), static_cast<int>(frames));
    }
    return kOk;
}

int32_t check_region(std::span<const int32_t> pixels, int32_t width, int32_t height, int param) {
    const int64_t size = static_cast<int64_t>(width) * height;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (pixels[i] < 0 || pixels[i] >= size) {
            return refuse(kPixelOutsideImage, "pixel %d (point %zu of index wave %d) lies outside the %d x %d image",
                          static_cast<int>(pixels[i]), i, param, static_cast<int>(width), static_cast<int>(height));
        }
    }
    return kOk;
}

int32_t check_boxes(std::span<const int32_t> corners, int32_t side, int32_t width, int32_t height, int param) {
    const int64_t size = static_cast<int64_t>(width) * height;
    for (std::size_t i = 0; i < corners.size(); ++i) {
        const int64_t corner = corners[i];
        const int64_t last = side > 0 ? corner + (static_cast<int64_t>(side) - 1) * width + side - 1 : corner;
        // Its columns must stay in the row: a box past the right edge would
        // sum pixels of the next row.
        const bool past_right = side > 0 && corner >= 0 && corner % width + side > width;
        if (side > 0 && (corner < 0 || last >= size || past_right)) {
            return refuse(kBoxOutsideFrame, "the %d x %d box at pixel %d (point %zu of index wave %d) leaves the %d x %d frame",
                          static_cast<int>(side), static_cast<int>(side), static_cast<int>(corner), i, param,
                          static_cast<int>(width), static_cast<int>(height));
        }
    }
    return kOk;
}

int32_t check_at_least_one(int32_t value, int32_t code, const char* what) {
    if (value < 1) return refuse(code, "%s is %d; it must be 1 or more", what, static_cast<int>(value));
    return kOk;
}

int32_t share_frame_window(int32_t first, int32_t last, const TiffStackReader& reader, FrameSet& window) {
    if (frame_window_share(first, last, reader.tiffh.width, reader.tiffh.height, window) != kOk) {
        return refuse(kNoMemory, "no memory for a window of %d frames", static_cast<int>(last - first + 1));
    }
    return kOk;
}

int32_t load_frame_window(const ReaderVariant& variant, int32_t first, int32_t last, double background,
                          TiffStackReader& reader, FrameSet& window) {
    reader.keep_first = first;
    reader.keep_last = last;
    if (int32_t code = tiff_stack_load(reader, variant)) return code;
    frame_window_fill(window, reader.frames, first);
    frame_window_subtract(window, background);
    return kOk;
}

}  // namespace xop
