#include "core/system/platform_files.h"

namespace xop::platform {

bool seek_to(std::FILE* stream, int64_t offset) { return _fseeki64(stream, offset, SEEK_SET) == 0; }

int64_t seek_to_end(std::FILE* stream) {
    if (_fseeki64(stream, 0, SEEK_END) != 0) return -1;
    return _ftelli64(stream);
}

}  // namespace xop::platform
