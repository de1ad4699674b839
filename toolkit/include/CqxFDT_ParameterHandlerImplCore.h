// Parts of the parameter handler that do not depend on its owner: id
// conversion, type names and value texts, definitions, field copies and
// attribute fields, validation, private-property documents, array walks,
// subscription filters and expression clauses.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include <functional>

#include "CParamCollection.h"
#include "ParInfo.h"

namespace paramhandler {

inline constexpr ULONG kAllFields = 0x7FFFFFFF;
inline constexpr ULONG kInvalidId = 0xFFFFFFFF;

// Flag word bits.
inline constexpr ULONG kFlagModified = 0x2;
inline constexpr ULONG kFlagInvalid = 0x4;
inline constexpr ULONG kFlagNotChecked = 0x8;
inline constexpr ULONG kFlagChanged = 0x100;
inline constexpr ULONG kFlagDevice = 0x400;

// Page properties sent by the set-value chain.
inline constexpr LONG kPropertyValue = 9985;
inline constexpr LONG kPropertyFlags = 9994;
inline constexpr LONG kPropertyChangeMode = 9999;

// VT_UI4 from an id or attribute VARIANT with the Windows overflow result;
// E_FAIL when the conversion yields another type.
HRESULT ToUI4(const VARIANT& v, ULONG* out);

HRESULT VarTypeToName(VARTYPE vt, BSTR* name);
HRESULT VarTypeFromName(const wchar_t* text, VARTYPE* vt);
HRESULT VariantToText(const VARIANT& v, BSTR* text);
// Empty text when the converted text does not fit (size 0 means 260).
HRESULT VariantToNarrowText(const VARIANT& v, char* buffer, size_t size);
// Display texts of the DTM instance: "Not Initialized" for VT_EMPTY, arrays
// as "[ a b ]", other values as texts; escaped for an XML attribute unless
// escape is false.
HRESULT VariantToDisplayText(const VARIANT& v, BSTR* text, bool escape = true);
HRESULT ArrayToDisplayText(const VARIANT& array, BSTR* text, bool escape = true);
bool TypeTextsMatch(BSTR stored, BSTR name);
// Two-element VT_ARRAY|VT_VARIANT [id as VT_UI4, value].
HRESULT PackIdAndValue(ULONG id, const VARIANT& value, VARIANT* out);

// Field copies by attribute mask (in the collection's order).
HRESULT GetFields(CParamCollection& map, ULONG id, ULONG mask, ParInfo* target);
HRESULT SetFields(CParamCollection& map, ULONG id, ULONG mask, const ParInfo& source);

// Adds the record unless its id is already defined; class 1 gets flag 0x400.
void AddParameterInfo(CParamCollection& map, const ParInfo& info);

// The 32 arguments of a definition; texts are narrow (ANSI code page).
struct ParameterDefinition {
    CParamCollection* target = nullptr;
    ULONG parClass = 0;
    ULONG id = 0;
    LONG address = -1;
    const char* name = nullptr;
    ULONG nameResId = 0;
    VARTYPE valueType = VT_EMPTY;
    const char* lower = "";
    const char* upper = "";
    const char* defaultValue = "";
    const char* value = "";
    LONG persistent = 0;
    ULONG flags = 0;
    ULONG accessLevel = 0;
    ULONG secondLevel = 0;
    const char* unit = nullptr;
    ULONG optionWord = 0;
    const char* description = nullptr;
    USHORT checkKind = 0;
    const char* const* enumTexts = nullptr;
    ULONG numberWord = 0;
    const char* expression = nullptr;
    ParamHook hook5 = nullptr, hook1 = nullptr, hook3 = nullptr, hook6 = nullptr, hook2 = nullptr,
              hook4 = nullptr;
    const char* label = nullptr;
    LONG spare = 0;
    const char* extraValue = nullptr;
    const char* privateProperties = nullptr;
};

struct NumericLimits {
    double lower = 0, upper = 0, defaultValue = 0, value = 0;
};

// Receives the address trace (format and its arguments already applied).
using TraceSink = std::function<void(const wchar_t* text)>;

// Both raise com errors (E_OUTOFMEMORY, E_INVALIDARG) as the definitions do.
void DefineStringParameter(const ParameterDefinition& d, const TraceSink& trace);
void DefineNumericParameter(const ParameterDefinition& d, const NumericLimits& n, const TraceSink& trace);

// Validation of a candidate against a record: the status word (starting from
// the record's flag word) or the check's failure.
HRESULT ValidateValue(const ParInfo& info, const VARIANT& candidate, LONG* status);

// Private-property documents: reading and writing one named property of the
// document text. Results as GetPrivateProperty / SetPrivateProperty give them;
// on S_OK from the writer, *newDocument holds the text to store.
HRESULT ReadPrivateProperty(BSTR document, const wchar_t* name, VARIANT* value);
HRESULT WritePrivateProperty(BSTR document, const wchar_t* name, const VARIANT& value, BSTR* newDocument);

// The hook of a kind (1..6), or null.
ParamHook HookOfKind(const ParInfo& info, ULONG kind);

// The VARIANT field of a record that an attribute bit selects (address,
// limits, value, default, enumeration list, number word, expression, device
// value, extra value, private properties); null for other bits.
VARIANT* AttributeField(ParInfo& info, ULONG bit);

// The attribute a bit selects as GetParameterAttribute answers it: words as
// VT_UI4, the persistent mark as VT_BOOL, value type and check kind as
// VT_UI2, texts as VT_BSTR, VARIANT fields as they are (taken out of info);
// E_FAIL for a bit that selects no single field.
HRESULT TakeAttribute(ParInfo& info, ULONG bit, com::Variant& out);
// Sets the field a bit selects from a value of the field's type (words
// VT_UI4 or VT_I4; the persistent mark VT_BOOL, VT_I2 or VT_UI2; value type
// and check kind VT_UI2 or VT_I2; texts VT_BSTR; VARIANT fields any copy):
// E_INVALIDARG for another type, E_FAIL for a bit that selects no single
// field. Value type and check kind are both set from either bit.
HRESULT PutAttribute(ParInfo& info, ULONG bit, const VARIANT& value);

// Each element of an array's first dimension, as a VARIANT of the element
// type; VT_EMPTY has none, a value without an array gives E_INVALIDARG; a
// failing fetch or body ends the walk with its result.
HRESULT ForEachElement(const VARIANT& array, const std::function<HRESULT(const VARIANT&)>& body);

// A subscription's group key against a group of the data set: VT_NULL only
// matches VT_NULL, other keys a group of the same type and equal value.
bool GroupMatches(const VARIANT& key, const VARIANT& group);

// Whether a subscription of a direction (1, 2 or 4) and a stage (0x8, 0x10,
// 0x20 or 0x40) receives an event code: a code with bit 0x1 or 0x4 needs
// direction 1 or 4, one with 0x2 or 0x4 direction 2 or 4, and each stage bit
// of the code that stage.
bool SubscriptionTakesEvent(ULONG direction, ULONG stage, ULONG code);

// Whether an expression text holds a clause keyword ("update(", "relation(").
bool HasClause(const VARIANT& expression, const wchar_t* keyword);

}  // namespace paramhandler
