// The documentation document of a DTM function, the external-document
// lists (manuals, device bitmaps, device icons) and the resolution of their
// paths against the DTM's folder. Plain text work; every inserted text is
// escaped once, here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dtm {

// One DocumentVariable element: the name text is "name (type)".
std::wstring DocumentVariableElement(std::wstring_view name, std::wstring_view typeName, std::wstring_view display);

// The DTMDocumentation document around the element fragments.
std::wstring DocumentationDocument(std::wstring_view fragments);

// ------------------------------------------------------ external documents

struct ExtDocumentEntry {
    std::wstring label;
    std::wstring help;
    uint32_t classification = 0;  // 1 help, 2 technical documentation, 3 ordering, 4 miscellaneous
    int32_t languageId = 0;
    uint32_t kind = 0;            // 1 file, 2 URL, 3 program, 4 device bitmap, 5 device icon
    std::wstring path;
    uint32_t graphicState = 0;    // 1 device, 2 diagnosis, 3 oem
    std::wstring parameters;      // kind 3
    std::wstring deviceTypeId;    // empty: every device type
};

// "help", "technicalDocumentation", "orderingInformation", "miscellaneous"; empty otherwise.
std::wstring_view DocumentClassificationName(uint32_t classification);

// A path as ResolveDocumentPath answers it; nullopt leaves the entry out.
using PathResolver = std::function<std::optional<std::wstring>(std::wstring_view path)>;

// The lists for a device type; nullopt when no entry was written.
std::optional<std::wstring> DtmDocumentsText(std::span<const ExtDocumentEntry> entries, std::wstring_view deviceTypeId,
                                             const PathResolver& resolve);
std::optional<std::wstring> DeviceBitmapsText(std::span<const ExtDocumentEntry> entries,
                                              std::wstring_view deviceTypeId, const PathResolver& resolve);
std::optional<std::wstring> DeviceIconsText(std::span<const ExtDocumentEntry> entries, std::wstring_view deviceTypeId,
                                            const PathResolver& resolve);

// ------------------------------------------------------------------ paths

// Relative unless it holds "http://", "ftp://", "file://" or a colon
// followed by a slash or backslash (any case).
bool IsRelativePath(std::wstring_view path);

// The folder of a module path up to and including its last slash or
// backslash; empty when it has none.
std::wstring FolderOf(std::wstring_view modulePath);

// A relative path is taken below the folder, any other path stays; where no
// file exists the answer is the folder and the path's file name. A path that
// would leave the folder (a ".." beyond it) or a file name of "." or ".."
// is refused: nullopt.
std::optional<std::wstring> ResolveDocumentPath(std::wstring_view folder, std::wstring_view path,
                                                const std::function<bool(const std::wstring&)>& fileExists);

}  // namespace dtm
