#include "object_name.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

#include "shared_area.h"

namespace kernel {
namespace {

bool isPlain(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Every byte outside [A-Za-z0-9_.-] becomes %XX. A '.' is escaped when it leads or follows
// another '.', so neither "." nor ".." can appear; the namespace escapes every '.', so the
// '.' that ends it is unambiguous and two namespaces never meet in one name.
void appendEscaped(std::string &out, std::string_view text, bool escapeEveryDot) {
    static constexpr char hex[] = "0123456789ABCDEF";
    unsigned char previous = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool plainDot = c == '.' && !escapeEveryDot && i > 0 && previous != '.';
        if (isPlain(c) || plainDot) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
        previous = c;
    }
}

uint64_t fnv1a(std::string_view text) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

} // namespace

namespace detail {

std::string objectFileName(std::string_view name, std::string_view kindSuffix) {
    try {
        const char *ns = std::getenv("PEL_OBJECT_NAMESPACE");
        std::string object = namespacePrefix(ns ? std::string_view(ns) : std::string_view());
        appendEscaped(object, name, false);
        object.append(kindSuffix);

        // The object is a file of the private folder: its name must fit NAME_MAX. A long one keeps its
        // head and gets a hash of the whole, so distinct names stay distinct.
        if (object.size() > NAME_MAX) {
            static constexpr char hex[] = "0123456789abcdef";
            uint64_t hash = fnv1a(object);
            std::string tail = "~";
            for (int shift = 60; shift >= 0; shift -= 4) tail.push_back(hex[(hash >> shift) & 0xF]);
            static_assert(kCutNameTail == 17);
            object.resize(NAME_MAX - tail.size());
            object += tail;
        }
        return object;
    } catch (...) {
        return {};
    }
}

std::string namespacePrefix(std::string_view space) {
    std::string prefix;
    appendEscaped(prefix, space.empty() ? std::string_view("default") : space, true);
    prefix.push_back('.');
    return prefix;
}

} // namespace detail

std::string objectFileName(std::string_view name) { return detail::objectFileName(name, {}); }

} // namespace kernel
