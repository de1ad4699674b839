// The DTM's fixed documents: device types, information fragments, the
// function table and its document, data-set format ids. Plain text work;
// the COM class fills these in.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dtm {

// Every text from outside goes through this before it enters a document.
std::wstring EscapeXml(std::wstring_view text);

// A template with "%s" and "%d" placeholders filled in order from args
// (numbers already as text); "%%" stays a percent sign.
std::wstring FillTemplate(std::wstring_view format, std::span<const std::wstring> args);

struct DeviceType {
    const wchar_t* name;
    const wchar_t* id;
    const wchar_t* picture;
    uint32_t model;
};

// The device types offered for a DevTypes mask, in table order.
std::vector<DeviceType> DeviceTypesFor(uint32_t devTypes);
std::span<const DeviceType> AllDeviceTypes();

inline constexpr wchar_t kDtmVersion[] = L"2.1.2.0";
inline constexpr wchar_t kDtmDate[] = L"2021-07-30";
inline constexpr wchar_t kCurrentDataSetId[] = L"76A0BA20-8A43-41b6-8B85-40C1BDEA20BA";
inline constexpr wchar_t kOlderDataSetId[] = L"CAEBC900-2CA3-419d-BFF8-53327B2E6260";
inline constexpr wchar_t kEnglishManual[] = L"qxVKT_FDT_DezaZOR_en.pdf";
inline constexpr wchar_t kGermanManual[] = L"qxVKT_FDT_DezaZOR_de.pdf";

// One device type of the information document; paths are plain texts and
// are escaped here.
std::wstring DeviceTypeFragment(bool fdt121, const DeviceType& type, std::wstring_view iconPath,
                                std::wstring_view translationFolder);

// The information document from its template (resource 2010 or 2018 text).
std::wstring InformationDocument(bool fdt121, std::wstring_view templateText, std::wstring_view schemaPath,
                                 std::wstring_view fragments);

extern const wchar_t kDeviceIdentification[];

// ------------------------------------------------------------- functions

struct FunctionEntry {
    uint32_t kind;           // 0 ends the table; 1..9 as in the function document
    uint32_t applicationId;
    int32_t functionId;
    const wchar_t* name;     // default texts
    const wchar_t* label;
    const wchar_t* help;
    const wchar_t* iconName;
    uint8_t status;          // 0x01 enabled, 0x02 hidden, 0x04 toggle, 0x08 checked, 0x10 not counted
    uint32_t minUserLevel;
    uint32_t phaseMask;
    uint32_t hidden;
    const wchar_t* progId;
    uint32_t printable;
    uint32_t resizable;
    const wchar_t* documentFile;
    const wchar_t* openWith;
    const wchar_t* mimeType;
};

// The DTM's table, ended by a kind-0 entry.
std::span<const FunctionEntry> FunctionTable();

// A listed entry of the table for a user level and operation phase.
bool IsFunctionListed(const FunctionEntry& entry, uint32_t userLevel, uint32_t phase);

// The fragment of one entry with its (localised) texts; false for a kind or
// an application id without a form.
bool WriteFunctionEntry(const FunctionEntry& entry, std::wstring_view label, std::wstring_view name,
                        std::wstring_view help, std::wstring_view documentFile, std::wstring& fragment);

// The DTMFunctions document around the fragments (a single blank for none).
std::wstring FunctionsDocument(std::wstring_view fragments);

// "fdtAdjustSetValue" .. "fdtOnlineParameterize" for 1..12; empty otherwise.
std::wstring_view ApplicationIdName(uint32_t id);

// The operation phase of a name ("engineering" 1 ...); false for another text.
bool OperationPhaseFromName(std::wstring_view name, uint32_t& phase);

// --------------------------------------------------------- data-set format

enum class DataSetFormat { Current, Older, Other };
DataSetFormat DataSetFormatOf(std::wstring_view id);

}  // namespace dtm
