// fdt:Variant elements: one value of the FDT data-types schema.
#include "CFdtVariant.h"

#include <string>

#include "../../platform/com/Bstr.h"
#include "../../platform/com/ComGuard.h"
#include "../../platform/com/ComPtr.h"
#include "VariantConvert.h"
#include "XmlHelpers.h"

namespace {

// The element column holds two names parted by one blank. Writing splits them into element and
// attribute, and reading turns the blank into an XPath step, so each row needs exactly one blank
// between them.
struct TypeName {
    VARTYPE type;
    const wchar_t* name;
    const wchar_t* element;  // data element and its attribute
};

constexpr TypeName kTypes[] = {
    {VT_I4, L"int", L"fdt:NumberData number"},     {VT_R4, L"float", L"fdt:NumberData number"},
    {VT_R8, L"double", L"fdt:NumberData number"},  {VT_UI1, L"byte", L"fdt:NumberData number"},
    {VT_UI4, L"unsigned", L"fdt:NumberData number"}, {VT_DATE, L"dateAndTime", L"fdt:TimeData time"},
    {VT_BSTR, L"ascii", L"fdt:StringData string"}, {VT_ARRAY | VT_UI1, L"hexString", L"fdt:StringData string"},
};

// Compares the whole type, flags included, so a by-reference value has no entry and yields null.
const TypeName* FindType(VARTYPE vt) {
    for (const TypeName& t : kTypes) {
        if (t.type == vt) return &t;
    }
    return nullptr;
}

}  // namespace

// The name must match exactly, including case; for an unknown name the type is left unchanged.
bool FdtDataTypeFromName(const wchar_t* name, VARTYPE* type) {
    if (name == nullptr || type == nullptr) return false;
    for (const TypeName& t : kTypes) {
        if (std::wstring_view(name) == t.name) {
            *type = t.type;
            return true;
        }
    }
    return false;
}

HRESULT GetSelectedNodeText(IXMLDOMNode* node, const wchar_t* xpath, BSTR* text) {
    if (node == nullptr || text == nullptr) return E_POINTER;
    if (xpath == nullptr || *xpath == 0) return E_INVALIDARG;
    *text = nullptr;
    com::ComPtr<IXMLDOMNode> found;
    HRESULT hr = node->selectSingleNode(com::Bstr(xpath), found.Out());
    if (FAILED(hr)) return hr;
    // selectSingleNode answers a missing node with S_FALSE, which passes the FAILED test, so the
    // pointer has to be checked as well.
    if (!found) return E_FAIL;
    return found->get_text(text);
}

// Returns S_FALSE with a null element when the type has no schema name, so callers must not test
// for success alone. An element handed out belongs to the caller.
HRESULT CFdtVariant::ToFdtVariantXml(BSTR* element) const {
    if (element == nullptr) return E_POINTER;
    *element = nullptr;
    const TypeName* type = FindType(vt);
    if (type == nullptr) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        com::Bstr text;
        HRESULT hr = S_OK;
        if (vt == VT_BSTR) {
            // Strings are the one kind that may contain markup characters, so they are escaped;
            // numbers, dates and hexadecimal digits go in as converted.
            hr = EscapeXMLAttributeValue(bstrVal ? bstrVal : L"", text.Out());
        } else if (vt == (VT_ARRAY | VT_UI1)) {
            hr = ByteArrayToHexString(const_cast<CFdtVariant*>(this), text.Out(), true);
        } else {
            com::Variant converted;
            hr = VariantChangeType(&converted, const_cast<CFdtVariant*>(this), VARIANT_NOVALUEPROP, VT_BSTR);
            if (SUCCEEDED(hr)) text = com::Bstr::CopyOf(converted.bstrVal);
        }
        if (FAILED(hr)) return hr;
        // For a VT_I4 of 5 the row "fdt:NumberData number" becomes <fdt:NumberData number="5" />
        // inside a Variant element with dataType "int".
        const std::wstring_view data(type->element);
        const size_t blank = data.find(L' ');
        std::wstring out = L"<fdt:Variant xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\" dataType=\"";
        out += type->name;
        out += L"\"> <";
        out += data.substr(0, blank);
        out += L' ';
        out += data.substr(blank + 1);
        out += L"=\"";
        out += text ? text.View() : std::wstring_view();
        out += L"\" /></fdt:Variant>";
        *element = com::Bstr(std::wstring_view(out)).Detach();
        return *element ? S_OK : E_OUTOFMEMORY;
    });
}

// S_FALSE means that the dataType is unknown, while a missing attribute or unreadable data is a
// failure. The current value is replaced only on S_OK.
HRESULT CFdtVariant::FromFdtVariantXml(IXMLDOMNode* element) {
    if (element == nullptr) return E_INVALIDARG;
    return com::ComGuard([&]() -> HRESULT {
        com::Bstr name;
        if (GetSelectedNodeText(element, L"@dataType", name.Out()) != S_OK || !name) return E_FAIL;
        VARTYPE type = VT_EMPTY;
        if (!FdtDataTypeFromName(name, &type)) return S_FALSE;
        const TypeName* t = FindType(type);
        std::wstring path(t->element);
        // "fdt:NumberData number" becomes the path "fdt:NumberData/@number", relative to the given
        // element.
        path.replace(path.find(L' '), 1, L"/@");
        com::Variant value;
        if (type == (VT_ARRAY | VT_UI1)) {
            com::Bstr text;
            if (GetSelectedNodeText(element, path.c_str(), text.Out()) != S_OK) return E_FAIL;
            if (!text) text = com::Bstr(L"");
            HRESULT hr = HexStringToByteArray(&value, text, true);
            if (FAILED(hr)) return hr;
        } else {
            HRESULT hr = GetXMLNodeValue(element, path.c_str(), &value, type);
            // A success code other than S_OK is turned into E_FAIL, which reserves S_FALSE for the
            // unknown type name.
            if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
        }
        *static_cast<com::Variant*>(this) = std::move(value);
        return S_OK;
    });
}
