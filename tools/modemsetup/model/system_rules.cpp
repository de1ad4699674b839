/*
 * Turns raw system values into forms the program can use: a service's command line into a path, an
 * error code into a yes or no, version halves into text.
 */
#include "system_rules.h"

#include <cctype>

namespace setup {

std::string ProgramPathFromImagePath(const std::string& imagePath) {
    std::string s = imagePath.substr(0, imagePath.find('\0'));
    size_t start = 0;
    while (start < s.size() && s[start] == ' ') ++start;
    s.erase(0, start);
    if (!s.empty() && s[0] == '"') {
        const auto close = s.find('"', 1);
        return s.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    // Unquoted: the arguments begin behind the program's ".exe".
    std::string lower = s;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Searching for ".exe" first keeps blanks inside an unquoted path: "C:\My App\run.exe -k"
    // gives "C:\My App\run.exe". The lower-case copy has the same length, so the position holds
    // for s.
    const auto exe = lower.find(".exe");
    if (exe != std::string::npos) return s.substr(0, exe + 4);
    const auto blank = s.find(' ');
    return s.substr(0, blank);
}

bool IsHeldError(unsigned long error) {
    constexpr unsigned long kAccessDenied = 5, kSharingViolation = 32, kBusy = 170;
    return error == kAccessDenied || error == kSharingViolation || error == kBusy;
}

std::string FormatFileVersion(unsigned long ms, unsigned long ls) {
    // High word first: ms 0x00050001 begins the text with "5.1".
    return std::to_string((ms >> 16) & 0xFFFF) + "." + std::to_string(ms & 0xFFFF) + "." +
           std::to_string((ls >> 16) & 0xFFFF) + "." + std::to_string(ls & 0xFFFF);
}

}  // namespace setup
