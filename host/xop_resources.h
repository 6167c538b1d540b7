// A plug-in's resources as the host reads them from the plug-in file.
//
// The Linux build of a plug-in carries its XOPI, XOPF and STR# resources in
// the ELF section ".xop_resources", as one resource container (all numbers
// little-endian, no padding anywhere):
//
//   offset 0   4 bytes  magic "XRSC"
//   offset 4   u16      container version, 1
//   offset 6   u16      number of records
//   then, for each record, back to back:
//              4 bytes  resource type, ASCII ("XOPI", "XOPF", "STR#")
//              u16      resource id (1100)
//              u16      language id (primary | sub << 10; 0x0409 English US)
//              u32      size of the resource in bytes
//              size     the resource's bytes
//
// tools/generate/gen_xop_resources.py writes the container (and the Windows resource
// script with the same resources) from resources/xop_resources.json.
//
// Every reader here checks sizes before it reads and throws ResourceError
// on anything malformed.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace xophost {

struct ResourceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr char kResourceSection[] = ".xop_resources";
inline constexpr uint16_t kResourceId = 1100;
inline constexpr uint16_t kLanguageEnglishUS = 0x0409;

struct Resource {
    std::string type;  // four ASCII characters
    uint16_t id = 0;
    uint16_t language = 0;
    std::string bytes;
};

// Type codes of the XOPF resource.
enum : uint16_t {
    kTypeString = 0x2000,  // a string handle
    kTypeDouble = 0x0004,  // a 64-bit float
    kTypeWave = 0x4000,    // a wave handle
};

// One function of the XOPF resource.
struct FunctionDecl {
    std::string name;
    uint16_t category = 0;
    uint16_t result_type = 0;             // kTypeString or kTypeDouble
    std::vector<uint16_t> param_types;    // in declaration order (p1 first)
};

// What the host needs of a plug-in's resources.
struct PluginDeclarations {
    std::vector<FunctionDecl> functions;  // XOPF 1100, index order
    std::vector<std::string> messages;    // STR# 1100; code 10000 + n is messages[n - 1]
};

// The records of a resource container.
std::vector<Resource> parse_resource_container(std::string_view bytes);

#if !defined(_WIN32)
// The contents of the named section of an ELF file (read with libelf).
std::string read_elf_section(const std::string& path, const char* section);
#endif

// The resources of a plug-in file: on ELF systems its .xop_resources
// section, parsed; on Windows the file's own resources (host/platform.h).
std::vector<Resource> read_plugin_resources(const std::string& path);

// The resource of `type` and `id`, or nullptr.
const Resource* find_resource(const std::vector<Resource>& resources, std::string_view type,
                              uint16_t id = kResourceId);

// XOPF: per function a NUL-terminated name, then u16 category, result type,
// parameter types and a 0 word; one more 0 word after the last function.
// Result types other than string and double, and parameter types other than
// string, double and wave, are refused.
std::vector<FunctionDecl> parse_xopf(std::string_view bytes);

// STR#: NUL-terminated strings followed by two zero bytes.
std::vector<std::string> parse_str_list(std::string_view bytes);

// XOPF and STR# 1100 of a plug-in file.
PluginDeclarations read_plugin_declarations(const std::string& path);

// "string", "double", "wave", or the code in hex.
std::string type_name(uint16_t type);

}  // namespace xophost
