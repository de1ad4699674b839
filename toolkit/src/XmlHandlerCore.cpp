/*
 * Helpers for XML schema handling: finding a file in a folder tree, picking .xml names out of an
 * error text, reading a folder from the registry and building message text. They share no state
 * and can be called in any order. Lookups report "nothing found" through S_FALSE or an empty
 * result, not as an error.
 */
#include <cstdio>
#include <cwchar>

#include "CqxFDTXMLHandlerImpl.h"

namespace qxxml {

namespace {

// Owns one search handle and closes it once, which is why it cannot be copied. The constructor
// already fills data with the first match, so valid() must be asked before data is read.
class FindHandle {
public:
    FindHandle(const std::wstring& pattern, WIN32_FIND_DATAW& data)
        : h_(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0)) {}
    FindHandle(const FindHandle&) = delete;
    FindHandle& operator=(const FindHandle&) = delete;
    ~FindHandle() {
        if (valid()) FindClose(h_);
    }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

bool IsDots(const wchar_t* name) { return std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0; }

// Looks for the file in this folder, then in its subfolders, depth first, and stops at the first
// hit. The folder must not be empty, because back() needs a character; FindSchemaFile ensures
// this. A folder that cannot be listed counts as not found.
HRESULT Search(std::wstring folder, const wchar_t* fileName, int depth, BSTR* path) {
    if (folder.back() != L'\\') folder += L'\\';
    WIN32_FIND_DATAW data;
    {
        // The inner block closes this handle before data is reused for the listing. The path is
        // built from data.cFileName, so it has the spelling used on disk.
        FindHandle direct(folder + fileName, data);
        if (direct.valid() && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            com::Bstr found{std::wstring_view(folder + data.cFileName)};
            *path = found.Detach();
            return S_OK;
        }
    }
    // The starting folder has depth 0. Folders at the maximum depth are still searched for the
    // file, but not their subfolders.
    if (depth >= kMaxSchemaFolderDepth) return S_FALSE;
    FindHandle listing(folder + L"*", data);
    if (!listing.valid()) return S_FALSE;
    do {
        // Folders by their directory bit; junctions and links are not followed.
        DWORD attributes = data.dwFileAttributes;
        // The continue jumps to the loop condition, so a skipped entry still moves on to the next
        // one.
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
            IsDots(data.cFileName))
            continue;
        if (Search(folder + data.cFileName, fileName, depth + 1, path) == S_OK) return S_OK;
    } while (FindNextFileW(listing.get(), &data));
    return S_FALSE;
}

bool IsWordCharacter(wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'_';
}

// The test for 0 is needed because wcschr also finds the terminator of its list, which would make
// a null character a delimiter.
bool IsNameDelimiter(wchar_t c) { return std::wcschr(L"\t\n\r \"'*/:<>?\\|", c) != nullptr && c != 0; }

}  // namespace

HRESULT FindSchemaFile(const wchar_t* folder, const wchar_t* fileName, BSTR* path) {
    if (folder == nullptr || fileName == nullptr || *fileName == 0 || path == nullptr) return E_INVALIDARG;
    *path = nullptr;
    // An empty folder would search the current drive; a name is one file name.
    if (*folder == 0 || std::wcspbrk(fileName, L"\\/:*?\"<>|") != nullptr) return E_INVALIDARG;
    return com::ComGuard([&] { return Search(folder, fileName, 0, path); });
}

// Returns the names in order of appearance, duplicates included, and matches ".xml" in lower case
// only. In "see my-file.xml", WordBeforeXml stops at the hyphen and gives "file.xml"; the other
// cut stops at the space and gives "my-file.xml".
std::vector<std::wstring> SchemaNamesInReason(std::wstring_view reason, SchemaNameCut cut) {
    std::vector<std::wstring> names;
    constexpr std::wstring_view ext = L".xml";
    size_t searchStart = 0;
    for (;;) {
        size_t dot = reason.find(ext, searchStart);
        if (dot == std::wstring_view::npos) break;
        size_t begin = dot;
        if (cut == SchemaNameCut::WordBeforeXml) {
            while (begin > 0 && IsWordCharacter(reason[begin - 1])) --begin;
            if (begin < dot) names.emplace_back(reason.substr(begin, dot - begin + ext.size()));
            searchStart = dot + ext.size();
        } else {
            while (begin > searchStart && !IsNameDelimiter(reason[begin - 1])) --begin;
            names.emplace_back(reason.substr(begin, dot - begin + ext.size()));
            // The character after ".xml" is cut off as well.
            searchStart = dot + ext.size() + 1;
        }
        if (searchStart >= reason.size()) break;
    }
    return names;
}

std::wstring ReadSchemaFolder(const wchar_t* key, REGSAM view) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE | view, &h) != ERROR_SUCCESS) return {};
    wchar_t buffer[512];
    // One character is held back for the terminator added below, as registry strings may be stored
    // without one. A longer value makes the query fail and gives an empty result.
    DWORD size = sizeof(buffer) - sizeof(wchar_t);
    DWORD type = 0;
    LONG rc = RegQueryValueExW(h, L"value0", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
    buffer[size / sizeof(wchar_t)] = 0;
    return buffer;
}

HRESULT FormatParseError(LONG code, LONG line, LONG column, BSTR reason, BSTR* text) {
    if (text == nullptr) return E_POINTER;
    *text = nullptr;
    return com::ComGuard([&]() -> HRESULT {
        wchar_t head[512];
        int n = std::swprintf(head, 512, L"Error 0x%08x\nLine %ld, Column %ld\n\n", static_cast<unsigned>(code),
                              static_cast<long>(line), static_cast<long>(column));
        if (n < 0) n = 0;
        std::wstring all(head, static_cast<size_t>(n));
        // The length comes from the BSTR, so embedded null characters do not cut the reason short.
        // Without a reason the text is just the header.
        if (reason) all.append(reason, SysStringLen(reason));
        *text = com::Bstr(std::wstring_view(all)).Detach();
        return S_OK;
    });
}

com::Bstr FormatTrace(const char* format, va_list args) {
    char buffer[4096];
    // Text beyond 4095 characters is cut off, and the buffer stays terminated. The arguments are
    // used up by this call, so the caller must not read them again.
    int n = std::vsnprintf(buffer, sizeof buffer, format ? format : "", args);
    if (n < 0) buffer[0] = 0;
    return com::Bstr::FromAnsi(buffer);
}

std::string ToAnsi(std::wstring_view text) {
    if (text.empty()) return {};
    // The first call only measures and the second fills the string. Passing the length explicitly
    // keeps the terminator out of the count.
    int n = WideCharToMultiByte(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

}  // namespace qxxml
