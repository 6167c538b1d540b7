/*
 * Decodes a plug-in's resources into function declarations and messages. read_plugin_declarations
 * fetches the records, picks XOPF and STR# by type and id, and gives each one's bytes to its
 * parser. The parsers walk the bytes with an offset that never passes the end, and throw
 * ResourceError at the first breach, so a caller never receives a partial list.
 */
#include "host/xop_resources.h"

#include "host/platform.h"

#include <cstdio>
#include <cstring>

namespace xophost {

namespace {

// Little-endian reads from a view whose size the caller has checked.
uint16_t get_u16(std::string_view b, std::size_t at) {
    // Without the casts, bytes from 0x80 up would turn negative where char is signed and spoil the
    // OR. The bytes 4C 04 give 0x044C, which is 1100.
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

uint32_t get_u32(std::string_view b, std::size_t at) {
    // The upper half is widened before the shift, because a uint16_t would be promoted to int and
    // could overflow it.
    return static_cast<uint32_t>(get_u16(b, at)) | static_cast<uint32_t>(get_u16(b, at + 2)) << 16;
}

constexpr std::string_view kMagic = "XRSC";
constexpr uint16_t kContainerVersion = 1;

}  // namespace

std::vector<Resource> parse_resource_container(std::string_view bytes) {
    if (bytes.size() < 8 || bytes.substr(0, 4) != kMagic) throw ResourceError("not a resource container");
    if (get_u16(bytes, 4) != kContainerVersion) throw ResourceError("unknown resource container version");
    const uint16_t count = get_u16(bytes, 6);
    std::vector<Resource> out;
    std::size_t at = 8;
    for (uint16_t i = 0; i < count; ++i) {
        // `at` never exceeds the size, so this subtraction cannot wrap. Comparing what remains
        // with what is needed also avoids a sum such as `at + size`, which a huge size field could
        // overflow where size_t has 32 bits.
        if (bytes.size() - at < 12) throw ResourceError("resource container cut short in a record header");
        Resource r;
        r.type = std::string(bytes.substr(at, 4));
        r.id = get_u16(bytes, at + 4);
        r.language = get_u16(bytes, at + 6);
        const uint32_t size = get_u32(bytes, at + 8);
        at += 12;
        if (bytes.size() - at < size) throw ResourceError("resource " + r.type + " runs past the container's end");
        r.bytes = std::string(bytes.substr(at, size));
        at += size;
        out.push_back(std::move(r));
    }
    // The linker may pad the section; padding is zero bytes.
    for (; at < bytes.size(); ++at) {
        if (bytes[at] != '\0') throw ResourceError("bytes after the last resource");
    }
    return out;
}

std::vector<Resource> read_plugin_resources(const std::string& path) {
    try {
        return platform::read_file_resources(path);
    } catch (const ResourceError& e) {
        const std::string what = e.what();
        // A message that already begins with the path is passed on unchanged, so the path is not
        // printed twice.
        if (what.rfind(path, 0) == 0) throw;
        throw ResourceError(path + ": " + what);
    }
}

// The first match wins and the language is not compared. The pointer refers into `resources`, so
// it is good only while that vector lives unchanged.
const Resource* find_resource(const std::vector<Resource>& resources, std::string_view type, uint16_t id) {
    for (const Resource& r : resources) {
        if (r.type == type && r.id == id) return &r;
    }
    return nullptr;
}

std::vector<FunctionDecl> parse_xopf(std::string_view b) {
    std::vector<FunctionDecl> out;
    std::size_t at = 0;
    // Reads the next word and moves past it; `what` names the place in the error if fewer than two
    // bytes remain.
    auto word = [&](const char* what) {
        if (b.size() - at < 2) throw ResourceError(std::string("XOPF cut short in ") + what);
        const uint16_t w = get_u16(b, at);
        at += 2;
        return w;
    };
    while (true) {
        if (at >= b.size()) throw ResourceError("XOPF lacks its closing 0 word");
        if (b[at] == '\0') {  // a name is never empty: this is the closing word
            // One zero byte is not enough: the whole word is read, so 00 01 is refused here.
            if (word("the closing word") != 0) throw ResourceError("XOPF closing word is not 0");
            if (at != b.size()) throw ResourceError("bytes after the XOPF closing word");
            return out;
        }
        const std::size_t nul = b.find('\0', at);
        if (nul == std::string_view::npos) throw ResourceError("XOPF function name without its NUL");
        FunctionDecl f;
        f.name = std::string(b.substr(at, nul - at));
        // Nothing pads the name, so the words may start at an odd offset; get_u16 copes because it
        // reads single bytes. A function "f" with a double result and one string parameter is 66
        // 00, two category bytes, 04 00, 00 20, 00 00.
        at = nul + 1;
        f.category = word("a category");
        f.result_type = word("a result type");
        if (f.result_type != kTypeString && f.result_type != kTypeDouble)
            throw ResourceError(f.name + ": result type " + type_name(f.result_type) + " is not string or double");
        for (uint16_t t = word("the parameter list"); t != 0; t = word("the parameter list")) {
            if (t != kTypeString && t != kTypeDouble && t != kTypeWave)
                throw ResourceError(f.name + ": unknown parameter type " + type_name(t));
            f.param_types.push_back(t);
        }
        out.push_back(std::move(f));
    }
}

std::vector<std::string> parse_str_list(std::string_view b) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // A zero byte where a string would start ends the list, so an empty message cannot be stored.
    while (at < b.size() && b[at] != '\0') {
        const std::size_t nul = b.find('\0', at);
        if (nul == std::string_view::npos) throw ResourceError("STR# string without its NUL");
        out.emplace_back(b.substr(at, nul - at));
        at = nul + 1;
    }
    // The explicit length 2 matters, since a view made from the bare literal would stop at its
    // first zero and be empty. For "a", "b" the loop stops at offset 4, and exactly two bytes must
    // remain. Two zero bytes alone are a valid list without messages.
    if (b.substr(at) != std::string_view("\0\0", 2)) throw ResourceError("STR# does not end in two zero bytes");
    return out;
}

PluginDeclarations read_plugin_declarations(const std::string& path) {
    const std::vector<Resource> resources = read_plugin_resources(path);
    const Resource* xopf = find_resource(resources, "XOPF");
    const Resource* strs = find_resource(resources, "STR#");
    if (xopf == nullptr) throw ResourceError(path + ": no XOPF 1100 resource");
    if (strs == nullptr) throw ResourceError(path + ": no STR# 1100 resource");
    PluginDeclarations d;
    // The parsers know nothing of the file, so its path is added to their errors here.
    try {
        d.functions = parse_xopf(xopf->bytes);
        d.messages = parse_str_list(strs->bytes);
    } catch (const ResourceError& e) {
        throw ResourceError(path + ": " + e.what());
    }
    return d;
}

std::string type_name(uint16_t type) {
    switch (type) {
        case kTypeString:
            return "string";
        case kTypeDouble:
            return "double";
        case kTypeWave:
            return "wave";
        default: {
            char buf[16];
            std::snprintf(buf, sizeof buf, "0x%04x", static_cast<unsigned>(type));
            return buf;
        }
    }
}

}  // namespace xophost
