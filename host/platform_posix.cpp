// The host's platform seam on Linux and other ELF systems.
#include <dlfcn.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/platform.h"

namespace xophost {

// Returns the section's bytes as one string. Once the file is open, the problems found are kept in
// error and thrown only at the end, so that elf_end and close run first.
std::string read_elf_section(const std::string& path, const char* section) {
    // libelf needs its version agreed before elf_begin is called.
    if (elf_version(EV_CURRENT) == EV_NONE) throw ResourceError("libelf is out of date");
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ResourceError(path + ": " + std::strerror(errno));
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    std::string out;
    std::string error;
    bool found = false;
    std::size_t names = 0;
    if (elf == nullptr || elf_kind(elf) != ELF_K_ELF) {
        error = path + ": not an ELF file";
    } else if (elf_getshdrstrndx(elf, &names) != 0) {
        error = path + ": no section names";
    } else {
        for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr && !found; scn = elf_nextscn(elf, scn)) {
            GElf_Shdr header;
            if (gelf_getshdr(scn, &header) == nullptr) continue;
            const char* name = elf_strptr(elf, names, header.sh_name);
            if (name == nullptr || std::strcmp(name, section) != 0) continue;
            found = true;
            // A NOBITS section occupies no bytes in the file, so it counts as found and gives an
            // empty string.
            if (header.sh_type == SHT_NOBITS) break;
            // Raw data is the section as stored, without conversion by libelf. It may come in
            // several pieces, which are appended in order.
            for (Elf_Data* data = elf_rawdata(scn, nullptr); data != nullptr; data = elf_rawdata(scn, data)) {
                if (data->d_buf != nullptr) out.append(static_cast<const char*>(data->d_buf), data->d_size);
            }
        }
        if (!found) error = path + ": no section " + section;
    }
    // The descriptor is closed only after elf_end, since the Elf object works on it.
    if (elf != nullptr) elf_end(elf);
    close(fd);
    if (!error.empty()) throw ResourceError(error);
    return out;
}

namespace platform {

Library open_library(const std::string& path, std::string& why) {
    // RTLD_LOCAL: plug-ins never see each other's symbols.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // Reading dlerror also clears it, so the pointer is kept and tested instead of calling it
        // twice.
        const char* reason = dlerror();
        why = reason != nullptr ? reason : "does not load";
    }
    return library;
}

XOPMainRoutine find_main(Library library) {
    return reinterpret_cast<XOPMainRoutine>(dlsym(library, "main"));
}

void close_library(Library library) {
    if (library != nullptr) dlclose(library);
}

std::vector<Resource> read_file_resources(const std::string& path) {
    // Works on the file's bytes and not on a loaded library, so no plug-in code runs here.
    return parse_resource_container(read_elf_section(path, kResourceSection));
}

// POSIX streams do no line-end translation, so there is nothing to switch.
void binary_standard_output() {}

}  // namespace platform
}  // namespace xophost
