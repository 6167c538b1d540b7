// The host's platform seam on Windows.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/platform.h"

namespace xophost::platform {

namespace {

// State passed through the three nested enumerations in their LONG_PTR argument: on_type sets
// type, on_name sets id, and on_language reads both and appends to out. The vector belongs to
// read_file_resources.
struct Enumeration {
    std::vector<Resource>* out = nullptr;
    std::string type;
    WORD id = 0;
    std::string error;
};

// Adds one Resource for each language of a resource. On a load failure it sets e.error and returns
// FALSE; on_name and on_type then return FALSE as well, so the first failure ends the whole walk.
BOOL CALLBACK on_language(HMODULE module, LPCSTR type, LPCSTR name, WORD language, LONG_PTR param) {
    Enumeration& e = *reinterpret_cast<Enumeration*>(param);
    HRSRC found = FindResourceExA(module, type, name, language);
    HGLOBAL loaded = found != nullptr ? LoadResource(module, found) : nullptr;
    const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    const DWORD size = found != nullptr ? SizeofResource(module, found) : 0;
    if (bytes == nullptr && size != 0) {
        e.error = "resource " + e.type + " " + std::to_string(e.id) + " does not load";
        return FALSE;
    }
    Resource r;
    r.type = e.type;
    r.id = e.id;
    r.language = language;
    // The bytes are copied because the locked pointer is valid only while the module is loaded,
    // and read_file_resources frees the module before it returns.
    r.bytes.assign(static_cast<const char*>(bytes), size);
    e.out->push_back(std::move(r));
    return TRUE;
}

BOOL CALLBACK on_name(HMODULE module, LPCSTR type, LPSTR name, LONG_PTR param) {
    if (!IS_INTRESOURCE(name)) return TRUE;  // only numbered resources
    Enumeration& e = *reinterpret_cast<Enumeration*>(param);
    // For a numbered resource the pointer value itself is the id, so it is converted and must not
    // be dereferenced.
    e.id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name));
    // If the inner enumeration fails without setting e.error, this still returns TRUE and the walk
    // goes on to the next name.
    return EnumResourceLanguagesA(module, type, name, on_language, param) || e.error.empty();
}

BOOL CALLBACK on_type(HMODULE module, LPSTR type, LONG_PTR param) {
    // Only types named by four ASCII characters ("XOPI", "XOPF", "STR#").
    if (IS_INTRESOURCE(type) || std::strlen(type) != 4) return TRUE;
    Enumeration& e = *reinterpret_cast<Enumeration*>(param);
    e.type = type;
    return EnumResourceNamesA(module, type, on_name, param) || e.error.empty();
}

std::string last_error_text() {
    // Read before anything else, since later calls may overwrite the thread's last error.
    const DWORD code = GetLastError();
    char buf[512] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                                   sizeof buf, nullptr);
    // FormatMessageA returns 0 when it has no text for the code. The string is then empty and the
    // caller gets the number instead, such as "error 126".
    std::string text(buf, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text.empty() ? "error " + std::to_string(code) : text;
}

}  // namespace

Library open_library(const std::string& path, std::string& why) {
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) why = last_error_text();
    return reinterpret_cast<Library>(module);
}

XOPMainRoutine find_main(Library library) {
    FARPROC symbol = GetProcAddress(static_cast<HMODULE>(library), "main");
    // Through void (*)(void), the type that converts to every function type.
    return reinterpret_cast<XOPMainRoutine>(reinterpret_cast<void (*)(void)>(symbol));
}

void close_library(Library library) {
    if (library != nullptr) FreeLibrary(static_cast<HMODULE>(library));
}

std::vector<Resource> read_file_resources(const std::string& path) {
    // As a data file: the resources are read without running the library.
    HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) throw ResourceError(path + ": " + last_error_text());
    std::vector<Resource> out;
    Enumeration e;
    e.out = &out;
    // Cleared first so that a code left by an earlier call is not taken for the outcome of the
    // enumeration.
    SetLastError(ERROR_SUCCESS);
    const BOOL all = EnumResourceTypesA(module, on_type, reinterpret_cast<LONG_PTR>(&e));
    // Saved before FreeLibrary, which may change the last error.
    const DWORD why = GetLastError();
    FreeLibrary(module);
    // An error recorded by a callback is more specific than the enumeration's own code, so it is
    // reported first.
    if (!e.error.empty()) throw ResourceError(path + ": " + e.error);
    // A file without resources ends the enumeration with this code.
    if (!all && why != ERROR_RESOURCE_TYPE_NOT_FOUND && why != ERROR_RESOURCE_DATA_NOT_FOUND)
        throw ResourceError(path + ": its resources cannot be read");
    return out;
}

void binary_standard_output() {
    // Output already buffered is written under the old mode before the switch, so the new mode
    // applies only to what is printed afterwards.
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace xophost::platform
