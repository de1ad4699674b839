// The toolkit's VARIANT wrapper: parameter ids, event ids and values of
// every toolkit call.
#pragma once

#include <objidl.h>

#include "../../platform/com/Variant.h"
#include "MsxmlClasses.h"

class CFdtVariant : public com::Variant {
public:
    CFdtVariant() noexcept = default;
    CFdtVariant(long value) noexcept : com::Variant(value) {}
    CFdtVariant(int value) noexcept : com::Variant(value) {}
    CFdtVariant(unsigned long value) noexcept : com::Variant(value) {}
    CFdtVariant(unsigned int value) noexcept : com::Variant(value) {}
    // Only VT_I4 and VT_ERROR take a 32-bit value; any other type leaves
    // VT_ERROR holding E_INVALIDARG and raises E_INVALIDARG.
    CFdtVariant(long value, VARTYPE type);
    // A deep copy; a failed copy leaves VT_ERROR with the failure and raises it.
    CFdtVariant(const VARIANT& v) : com::Variant(v) {}
    CFdtVariant(const CFdtVariant& v) : com::Variant(v) {}
    CFdtVariant(CFdtVariant&& v) noexcept : com::Variant(std::move(v)) {}
    CFdtVariant& operator=(const CFdtVariant& v) {
        com::Variant::operator=(v);
        return *this;
    }
    CFdtVariant& operator=(CFdtVariant&& v) noexcept {
        com::Variant::operator=(std::move(v));
        return *this;
    }
    CFdtVariant& operator=(const VARIANT& v) {
        com::Variant::operator=(v);
        return *this;
    }
    virtual ~CFdtVariant() = default;

    // The stream layout of StreamCodec.h: the type word, then a fixed-size
    // number or a counted text. Object types have no stream form.
    HRESULT WriteToStream(IStream* stream) const;
    HRESULT ReadFromStream(IStream* stream);
    // Converts in place, or from source; a byte array becomes only VT_BSTR
    // (its hexadecimal text), other targets give E_FAIL and leave it.
    HRESULT ChangeType(VARTYPE type, const VARIANT* source = nullptr);
    // The value as one fdt:Variant element; S_FALSE and no output for a type
    // without a form (every type but VT_I4, VT_R4, VT_R8, VT_UI1, VT_UI4,
    // VT_DATE, VT_BSTR and VT_ARRAY|VT_UI1). Texts are escaped.
    HRESULT ToFdtVariantXml(BSTR* element) const;
    // The value of an fdt:Variant element; S_FALSE for an unknown dataType
    // (the value stays), E_FAIL without dataType.
    HRESULT FromFdtVariantXml(IXMLDOMNode* element);
};

// The VARTYPE of an fdt:Variant dataType name (exact, case-sensitive).
bool FdtDataTypeFromName(const wchar_t* name, VARTYPE* type);
// The text of the first node the XPath selects below node.
HRESULT GetSelectedNodeText(IXMLDOMNode* node, const wchar_t* xpath, BSTR* text);

inline CFdtVariant::CFdtVariant(long value, VARTYPE type) {
    if (type != VT_I4 && type != VT_ERROR) {
        vt = VT_ERROR;
        scode = E_INVALIDARG;
        com::Throw(E_INVALIDARG);
    }
    vt = type;
    lVal = value;  // scode shares the slot
}
