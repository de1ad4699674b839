/*
 * Builds the XML text for a function's documentation and for the lists of external documents,
 * bitmaps and icons, and resolves the paths those lists name. Each list walks its entries, drops
 * those for another device type or kind, passes the path to the caller's resolver and fills a
 * fixed template with escaped values. Entries whose path is refused are left out, and a list
 * without a written entry is nullopt rather than an empty string. Path resolution works on text
 * alone apart from a callback that tells whether a file exists, so no state is kept between calls.
 */
#include "DocumentationDocuments.h"

#include <algorithm>
#include <cwctype>

#include "DtmDocuments.h"

namespace dtm {

namespace {

constexpr wchar_t kDocumentation[] =
    L"<?xml version=\"1.0\"?>\n<FDT xmlns=\"x-schema:DTMDocumentationSchema.xml\" "
    L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\" xmlns:dtmi=\"x-schema:DTMInformationSchema.xml\" "
    L"title=\"Documentation for qx VKT DezaZOR\">\n    <fdt:VersionInformation name=\"qx VKT DezaZOR\" "
    L"vendor=\"Morvane Technologies\" version=\"%s\" date=\"%s\"/> <DocumentVariables fdt:name=\"DTM Parameters\">";
constexpr wchar_t kDocumentationTail[] = L"\t\t</DocumentVariables></FDT> ";
constexpr wchar_t kDocumentVariable[] = L"\t\t\t<DocumentVariable fdt:name=\"%s\" fdt:display=\"%s\" />";

constexpr wchar_t kDocumentFile[] = L"<fdt:DocumentFile file=\"%s\" />";
constexpr wchar_t kDocumentUrl[] = L"<fdt:DocumentUrl url=\"%s\" />";
constexpr wchar_t kDocumentExe[] = L"<fdt:DocumentExe file=\"%s\" parameters=\"%s\" />";
// The last slot takes a finished child element, so it must receive markup and not text that still
// needs escaping.
constexpr wchar_t kDtmDocument[] =
    L"<fdt:DtmDocument xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\" label=\"%s\" help=\"%s\"  "
    L"documentClassification=\"%s\" documentLanguageId=\"%d\">\t%s</fdt:DtmDocument>\n";
constexpr wchar_t kDeviceBitmap[] = L"<fdt:DeviceBitmap xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\" %s path=\"%s\" />\n";
constexpr wchar_t kDeviceIcon[] = L"<fdt:DeviceIcon xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\" %s path=\"%s\" />\n";

// The span points into the argument list, which lives until the call ends; the filled text is
// returned by value. Arguments go in the order of the placeholders.
std::wstring Fill(std::wstring_view format, std::initializer_list<std::wstring> args) {
    return FillTemplate(format, std::span<const std::wstring>(args.begin(), args.size()));
}

// An entry without a device type id belongs to every type; otherwise the ids must match exactly,
// including case.
bool ForDeviceType(const ExtDocumentEntry& e, std::wstring_view deviceTypeId) {
    return e.deviceTypeId.empty() || e.deviceTypeId == deviceTypeId;
}

// Returns the whole attribute, not just its value, so that for an unlisted state the element is
// written without the attribute. Being markup, it goes into the template unescaped.
std::wstring_view GraphicStateAttribute(uint32_t state) {
    switch (state) {
    case 1: return L"deviceGraphicState=\"device\"";
    case 2: return L"deviceGraphicState=\"diagnosis\"";
    case 3: return L"deviceGraphicState=\"oem\"";
    default: return {};
    }
}

// Common to bitmaps (kind 4) and icons (kind 5), which differ only in kind and template. The
// format must take the graphic-state attribute first and the path second.
std::optional<std::wstring> Pictures(std::span<const ExtDocumentEntry> entries, std::wstring_view deviceTypeId,
                                     const PathResolver& resolve, uint32_t kind, std::wstring_view format) {
    std::wstring all;
    // Tracks whether an element was written, so that the caller can tell an empty list from a
    // filled one.
    bool written = false;
    for (const ExtDocumentEntry& e : entries) {
        if (e.kind != kind || !ForDeviceType(e, deviceTypeId)) continue;
        const auto path = resolve(e.path);
        if (!path) continue;
        all += Fill(format, {std::wstring(GraphicStateAttribute(e.graphicState)), EscapeXml(*path)});
        written = true;
    }
    if (!written) return std::nullopt;
    return all;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring_view FileNameOf(std::wstring_view path) {
    const size_t last = path.find_last_of(L"\\/");
    return last == std::wstring_view::npos ? path : path.substr(last + 1);
}

// False when the relative path climbs above its starting folder.
bool StaysInside(std::wstring_view path) {
    int depth = 0;
    size_t start = 0;
    // The bound includes the size itself, so an empty last part after a closing separator is
    // visited too; it does not change the depth. The step past the end then stops the loop.
    while (start <= path.size()) {
        size_t end = start;
        while (end < path.size() && !IsSeparator(path[end])) ++end;
        const std::wstring_view part = path.substr(start, end - start);
        if (part == L"..") {
            if (--depth < 0) return false;
        } else if (!part.empty() && part != L".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

std::wstring DocumentVariableElement(std::wstring_view name, std::wstring_view typeName, std::wstring_view display) {
    std::wstring nameText(name);
    nameText += L" (";
    nameText += typeName;
    nameText += L")";
    // Name and type are joined first and escaped once as a whole, so neither argument may arrive
    // already escaped.
    return Fill(kDocumentVariable, {EscapeXml(nameText), EscapeXml(display)});
}

std::wstring DocumentationDocument(std::wstring_view fragments) {
    std::wstring text = Fill(kDocumentation, {kDtmVersion, kDtmDate});
    text += L" ";
    // The fragments are appended after the template is filled, so a percent sign in them is not
    // taken for a placeholder. They go in as they are and must already be well-formed, escaped
    // elements.
    text += fragments;
    text += kDocumentationTail;
    return text;
}

std::wstring_view DocumentClassificationName(uint32_t classification) {
    static constexpr std::wstring_view kNames[] = {L"help", L"technicalDocumentation", L"orderingInformation",
                                                   L"miscellaneous"};
    // The numbers start at 1, so 3 gives index 2, "orderingInformation". The lower bound also
    // keeps 0 from wrapping round in the subtraction below.
    if (classification < 1 || classification > std::size(kNames)) return {};
    return kNames[classification - 1];
}

std::optional<std::wstring> DtmDocumentsText(std::span<const ExtDocumentEntry> entries, std::wstring_view deviceTypeId,
                                             const PathResolver& resolve) {
    std::wstring all;
    bool written = false;
    for (const ExtDocumentEntry& e : entries) {
        // Kinds 4 and 5 are pictures and belong to the other two lists; the range test here is
        // what lets the switch below treat its default as kind 3.
        if (!ForDeviceType(e, deviceTypeId) || e.kind < 1 || e.kind > 3) continue;
        const std::wstring_view classification = DocumentClassificationName(e.classification);
        if (classification.empty()) continue;
        const auto path = resolve(e.path);
        if (!path) continue;
        std::wstring inner;
        switch (e.kind) {
        case 1: inner = Fill(kDocumentFile, {EscapeXml(*path)}); break;
        case 2: inner = Fill(kDocumentUrl, {EscapeXml(*path)}); break;
        default: inner = Fill(kDocumentExe, {EscapeXml(*path), EscapeXml(e.parameters)}); break;
        }
        // The inner element goes in unescaped because its own values were escaped when it was
        // built; escaping it again would turn its tags into text.
        all += Fill(kDtmDocument, {EscapeXml(e.label), EscapeXml(e.help), std::wstring(classification),
                                   std::to_wstring(e.languageId), inner});
        written = true;
    }
    if (!written) return std::nullopt;
    return all;
}

std::optional<std::wstring> DeviceBitmapsText(std::span<const ExtDocumentEntry> entries,
                                              std::wstring_view deviceTypeId, const PathResolver& resolve) {
    return Pictures(entries, deviceTypeId, resolve, 4, kDeviceBitmap);
}

std::optional<std::wstring> DeviceIconsText(std::span<const ExtDocumentEntry> entries, std::wstring_view deviceTypeId,
                                            const PathResolver& resolve) {
    return Pictures(entries, deviceTypeId, resolve, 5, kDeviceIcon);
}

bool IsRelativePath(std::wstring_view path) {
    std::wstring lower(path);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return std::towlower(c); });
    for (const wchar_t* scheme : {L"http://", L"ftp://", L"file://"})
        if (lower.find(scheme) != std::wstring::npos) return false;
    for (size_t colon = lower.find(L':'); colon != std::wstring::npos; colon = lower.find(L':', colon + 1))
        if (colon + 1 < lower.size() && IsSeparator(lower[colon + 1])) return false;
    return true;
}

std::wstring FolderOf(std::wstring_view modulePath) {
    const size_t last = modulePath.find_last_of(L"\\/");
    // The separator is kept so that a relative path can be appended directly.
    return last == std::wstring_view::npos ? std::wstring() : std::wstring(modulePath.substr(0, last + 1));
}

std::optional<std::wstring> ResolveDocumentPath(std::wstring_view folder, std::wstring_view path,
                                                const std::function<bool(const std::wstring&)>& fileExists) {
    std::wstring candidate(path);
    if (IsRelativePath(path)) {
        // Refused before the file check, so the callback is not asked about a relative path that
        // climbs out of the folder.
        if (!StaysInside(path)) return std::nullopt;
        if (!folder.empty()) candidate = std::wstring(folder) + candidate;
    }
    if (fileExists(candidate)) return candidate;
    const std::wstring_view name = FileNameOf(path);
    if (name == L"." || name == L"..") return std::nullopt;
    // With folder "C:\dtm\" and path "docs\a.pdf", the first try is "C:\dtm\docs\a.pdf" and the
    // fallback is "C:\dtm\a.pdf". The fallback is returned without asking whether it exists.
    return std::wstring(folder) + std::wstring(name);
}

}  // namespace dtm
