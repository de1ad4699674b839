// Full description of one numbered parameter, as the parameter handler
// holds it. Texts are copied byte-exactly; failed copies raise the HRESULT
// (E_OUTOFMEMORY for texts).
#pragma once

#include <windows.h>
#include <oleauto.h>

#include "../../platform/com/Bstr.h"
#include "../../platform/com/Variant.h"

// A handler hook, called as hook(argument, parameter id).
using ParamHook = HRESULT (*)(IUnknown* argument, ULONG id);

// A plain value record: its text and variant members hold their own contents, so a copy stands
// apart from its source.
class ParInfo {
public:
    ParInfo() = default;
    // Hooks come in the order 5, 1, 3, 6, 2, 4 and share one type, so swapped arguments still
    // compile. No argument supplies deviceValue.
    ParInfo(ULONG parClass, ULONG id, const VARIANT& address, BSTR name, ULONG nameResId, VARTYPE valueType,
            const VARIANT& lowerLimit, const VARIANT& upperLimit, const VARIANT& defaultValue,
            const VARIANT& value, LONG persistent, ULONG flags, ULONG accessLevel, ULONG secondLevel,
            BSTR unit, ULONG optionWord, BSTR description, USHORT checkKind, const VARIANT& enumList,
            const VARIANT& numberWord, const VARIANT& expression, ParamHook hook5, ParamHook hook1,
            ParamHook hook3, ParamHook hook6, ParamHook hook2, ParamHook hook4, BSTR label, LONG spare,
            const VARIANT& extraValue, const VARIANT& privateProperties);
    ParInfo(const ParInfo&) = default;
    // Being noexcept lets a std::vector move records when it grows instead of copying every text.
    ParInfo(ParInfo&&) noexcept = default;
    ParInfo& operator=(const ParInfo& o);
    ParInfo& operator=(ParInfo&&) noexcept = default;
    virtual ~ParInfo() = default;

    ULONG parClass = 0;  // 0 DTM parameter, 1 device parameter
    ULONG id = 0xFFFFFFFF;
    // Import of DTM variables finds the parameter by comparing this text.
    com::Bstr label;
    com::Variant address;
    com::Bstr name;
    ULONG nameResId = 0;
    com::Bstr description;
    VARTYPE valueType = VT_EMPTY;
    USHORT checkKind = 0;  // 0 range, 1 enumeration, 2 bit set
    com::Variant lowerLimit;
    com::Variant upperLimit;
    com::Variant defaultValue;
    com::Variant value;
    // Kept apart from value: an upload validates it before it becomes value, a download sets it
    // from value before writing.
    com::Variant deviceValue;
    com::Variant enumList;
    LONG persistent = 1;
    // 0x71 is 0x40 + 0x20 + 0x10 + 0x1: with parClass 1 it passes both transfer tests (0x71 & 0x50
    // = 0x50, 0x71 & 0x60 = 0x60); with the default class 0 neither.
    ULONG flags = 0x71;
    ULONG accessLevel = 1;
    ULONG secondLevel = 0;
    // Also names the export groups: "A.B" puts the variable under A, then B.
    com::Bstr unit;
    ULONG optionWord = 0;
    com::Variant numberWord;
    com::Variant expression;
    ParamHook hook5 = nullptr;
    ParamHook hook1 = nullptr;
    ParamHook hook3 = nullptr;
    ParamHook hook6 = nullptr;
    ParamHook hook2 = nullptr;
    ParamHook hook4 = nullptr;
    LONG spare = 0;
    com::Variant extraValue;
    com::Variant privateProperties;
};
