/*
 * Checks and unpacks what a device search finds: gateway answers, the list of distinct idents and
 * instance ids. Malformed input gives an empty result.
 */
#include "device_search.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace setup {

std::optional<uint32_t> ParseGatewayAnswer(const uint8_t* bytes, std::size_t count) {
    if (bytes == nullptr || count < 1 || count > 9 || bytes[count - 1] != 0) return std::nullopt;
    const std::string text(reinterpret_cast<const char*>(bytes));  // ends at the first NUL, within count
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 16);
    if (v > 0xFFFFFFFFull) return std::nullopt;
    // Printing the number back and comparing refuses whatever strtoull tolerates, such as signs,
    // lower case, "0x" or trailing characters. "1A" gives 26 and passes; "01A" prints as "1A" and
    // is refused.
    char back[16];
    std::snprintf(back, sizeof back, "%X", static_cast<unsigned>(v));
    if (text != back) return std::nullopt;
    return static_cast<uint32_t>(v);
}

bool GatewayIdents::Add(uint32_t ident) {
    // Tested before the duplicate search, so a full list answers false even for an ident it holds.
    if (full()) return false;
    for (std::size_t i = 0; i < count_; ++i)
        if (ids_[i] == ident) return true;
    ids_[count_++] = ident;
    return true;
}

std::optional<std::string> InstanceIdText(const std::string& instanceId, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    if (instanceId.size() < n) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(instanceId[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return std::nullopt;
    return instanceId.substr(n);
}

}  // namespace setup
