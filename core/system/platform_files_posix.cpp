#include "core/system/platform_files.h"

#include <sys/types.h>

namespace xop::platform {

bool seek_to(std::FILE* stream, int64_t offset) { return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0; }

int64_t seek_to_end(std::FILE* stream) {
    if (fseeko(stream, 0, SEEK_END) != 0) return -1;
    return static_cast<int64_t>(ftello(stream));
}

}  // namespace xop::platform
