// The platform seam of the host: how a plug-in file is loaded, how its
// exported `main` is found, how the resources it carries are read, and how
// standard output is set up. Everything else in host/ is the same on every
// platform. One source file per platform:
//  * platform_posix.cpp: dlopen and dlsym; the resources are the records of
//    the ELF section ".xop_resources" (see xop_resources.h), read with libelf;
//  * platform_windows.cpp: LoadLibrary and GetProcAddress; the resources are
//    the file's own Windows resources, read with FindResourceEx,
//    LoadResource, SizeofResource and LockResource.
#pragma once

#include <string>
#include <vector>

#include "core/xop/xop_record.h"
#include "host/xop_resources.h"

namespace xophost::platform {

// A loaded library, opaque to the caller.
using Library = void*;

// Loads the library at `path`; nullptr with the reason in `why` when it does
// not load.
Library open_library(const std::string& path, std::string& why);
// The library's exported `main`, or nullptr.
XOPMainRoutine find_main(Library library);
// Unloads a library open_library returned.
void close_library(Library library);

// Every resource the plug-in file at `path` carries whose type is four ASCII
// characters and whose id is a number, with its id and language. Throws
// ResourceError when the file cannot be read or its resources are malformed.
std::vector<Resource> read_file_resources(const std::string& path);

// Makes standard output a byte stream: what a plug-in prints reaches it
// exactly as printed (no line-end translation).
void binary_standard_output();

}  // namespace xophost::platform
