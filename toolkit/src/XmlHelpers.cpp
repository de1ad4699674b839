/*
 * Wraps the MSXML DOM in free functions that read values by XPath, add attributes, elements and
 * fragments, load documents from text, and prepare namespaces and literals for XPath. Single-value
 * reads take the first selected node through ReadSelected, which chooses between text and typed
 * value by the wanted VARTYPE. Markup given as a string for insertion is parsed in a document of
 * its own, then rebuilt by ImportTree in the receiving document. LoadPlainXMLDocument measures its
 * text before parsing, tests for a doctype afterwards, and then registers the root's prefixes so
 * that later XPath can use them. No state is kept between calls except in the documents
 * themselves.
 */
#include "XmlHelpers.h"

#include "ParameterDocument.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../../platform/com/Bstr.h"
#include "../../platform/com/ComGuard.h"
#include "../../platform/com/ComPtr.h"
#include "../../platform/com/Variant.h"
#include "VariantConvert.h"

namespace {

using com::Bstr;
using com::ComPtr;

// Null becomes an empty string, so a null document text reaches loadXML as empty text and is
// refused there as unparsable.
Bstr Text(const wchar_t* text) { return Bstr(text ? text : L""); }

bool IsEmpty(const wchar_t* text) { return text == nullptr || *text == 0; }

// The first node the XPath selects; null with the selection's result when none.
HRESULT SelectFirst(IXMLDOMNode* node, const wchar_t* xpath, ComPtr<IXMLDOMNode>& selected) {
    return node->selectSingleNode(Text(xpath), selected.Out());
}

// selectSingleNode reports "no match" as S_FALSE, which SUCCEEDED accepts. Turning it into E_FAIL
// keeps callers from taking a missing node for a value that was read, while a real failure, such
// as a malformed XPath, keeps its own code.
HRESULT NothingSelected(HRESULT selectResult) { return FAILED(selectResult) ? selectResult : E_FAIL; }

// "12,5" and "12.5" both become "12.5"; the first "." decides, else the first ",".
void NormaliseDecimalSign(com::Variant& value) {
    // A typed value that already arrived as a number has no decimal sign to change, so only
    // strings are looked at.
    if (value.vt != VT_BSTR || value.bstrVal == nullptr) return;
    // SysStringLen gives the stored length without a search for a terminator.
    std::wstring_view text(value.bstrVal, SysStringLen(value.bstrVal));
    if (text.find(L'.') != std::wstring_view::npos) return;
    size_t comma = text.find(L',');
    // One character replaces another in the string itself, so the BSTR keeps its length and its
    // owner. Only the first comma changes: "1,234,5" becomes "1.234,5", while "1.234,5" has
    // already returned above untouched.
    if (comma != std::wstring_view::npos) value.bstrVal[comma] = L'.';
}

// Decides which targets ReadSelected parses with ParseSchemaInteger. A type that is not listed,
// VT_BOOL or VT_CY for example, goes through the node's typed value instead.
bool IsIntegerType(VARTYPE vt) {
    switch (vt) {
        case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4:
        case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
            return true;
        default:
            return false;
    }
}

// An integer in the schema's lexical form (optional sign, decimal digits,
// surrounding white space), whatever the locale: no fraction, exponent or
// group sign. VT_I8, or VT_UI8 above its range; DISP_E_TYPEMISMATCH for
// another text, DISP_E_OVERFLOW beyond 64 bits.
HRESULT ParseSchemaInteger(std::wstring_view text, com::Variant& out) {
    // These four characters are XML's white space. A wider test such as iswspace would also accept
    // other spaces, depending on the locale.
    const auto space = [](wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == L'+' || text.front() == L'-')) {
        negative = text.front() == L'-';
        text.remove_prefix(1);
    }
    // Catches empty text, white space alone and a lone sign, none of which holds a digit.
    if (text.empty()) return DISP_E_TYPEMISMATCH;
    unsigned long long magnitude = 0;
    // Overflow is remembered rather than returned at once, so the remaining characters are still
    // checked: twenty nines followed by "x" is a type mismatch, not an overflow.
    bool overflow = false;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return DISP_E_TYPEMISMATCH;
        const unsigned digit = static_cast<unsigned>(c - L'0');
        // Tests before multiplying, because unsigned arithmetic would wrap silently. The largest
        // value is 18446744073709551615: with 1844674407370955161 collected, digit 5 passes since
        // the limit is 1844674407370955161, but digit 6 lowers the limit to 1844674407370955160
        // and overflows.
        if (magnitude > (~0ull - digit) / 10) overflow = true;
        else magnitude = magnitude * 10 + digit;
    }
    // The negative range reaches one further than the positive one, so a magnitude of exactly 2^63
    // is still allowed after a minus sign.
    if (overflow || (negative && magnitude > (1ull << 63))) return DISP_E_OVERFLOW;
    out.Clear();
    if (negative) {
        out.vt = VT_I8;
        // 2^63 does not fit a signed 64-bit integer, so it cannot be converted first and negated
        // afterwards. The lowest value is written out directly, as a subtraction because its
        // digits alone would be too large for a signed literal.
        out.llVal = magnitude == (1ull << 63) ? static_cast<long long>(-9223372036854775807LL - 1)
                                              : -static_cast<long long>(magnitude);
    } else if (magnitude > 9223372036854775807ull) {
        out.vt = VT_UI8;
        out.ullVal = magnitude;
    } else {
        out.vt = VT_I8;
        out.llVal = static_cast<long long>(magnitude);
    }
    return S_OK;
}

// value is an out-parameter: written, never read.
HRESULT ReadSelected(IXMLDOMNode* selected, VARIANT* value, VARTYPE vt) {
    // Initialised before anything can fail, so the caller can clear value whatever is returned.
    // VariantInit does not release earlier contents; a variant that still owns a string must be
    // cleared before it is passed in.
    VariantInit(value);
    com::Variant raw;
    HRESULT hr;
    if (IsIntegerType(vt)) {
        // Integers are read from the text in the schema's form, never rounded.
        Bstr text;
        hr = selected->get_text(text.Out());
        if (FAILED(hr)) return hr;
        com::Variant number;
        hr = ParseSchemaInteger(text.View(), number);
        if (FAILED(hr)) return hr;
        // number is VT_I8 or VT_UI8 here, so narrowing it to vt is left to the conversion, which
        // starts from an exact integer and not from a floating-point value.
        return ChangeVariantType(value, &number, vt, LOCALE_INVARIANT, 0);
    }
    if (vt == VT_BSTR) {
        // nodeValue gives the characters of an attribute or text node without any schema typing.
        // For an element MSXML gives VT_NULL, so an XPath meant for a string should end in an
        // attribute or text() rather than in the element.
        hr = selected->get_nodeValue(raw.Out());
    } else {
        hr = selected->get_nodeTypedValue(raw.Out());
        // Some hosts give no typed value for schema-typed attributes: take the text.
        if (SUCCEEDED(hr) && (raw.vt == VT_NULL || raw.vt == VT_EMPTY)) {
            BSTR text = nullptr;
            hr = selected->get_text(&text);
            // The text is stored by hand, so raw is emptied first and its type set before the
            // pointer. From then on raw owns the string and frees it; if get_text failed, text is
            // still null and the check below returns.
            raw.Clear();
            raw.vt = VT_BSTR;
            raw.bstrVal = text;
        }
    }
    if (FAILED(hr)) return hr;
    // Fractional targets are read with the invariant locale, which expects the "." that
    // NormaliseDecimalSign has just put in. Otherwise "12,5" could be read differently depending
    // on the user's settings. Other types are converted with locale 0.
    LCID locale = 0;
    if (vt == VT_R4 || vt == VT_R8) {
        NormaliseDecimalSign(raw);
        locale = LOCALE_INVARIANT;
    }
    return ChangeVariantType(value, &raw, vt, locale, 0);
}

// Reads a number for GetXMLNodeByte and GetXMLNodeLong, including their argument checks. *out is
// written only after the conversion has succeeded, so a default the caller stored there survives a
// missing or malformed node. Only VT_UI1 and a type held in lVal fit the final line; another vt
// needs its own variant member there.
template <class T>
HRESULT ReadNumber(T* out, IXMLDOMNode* node, const wchar_t* xpath, VARTYPE vt) {
    if (out == nullptr || node == nullptr) return E_POINTER;
    if (IsEmpty(xpath)) return E_INVALIDARG;
    ComPtr<IXMLDOMNode> selected;
    HRESULT hr = SelectFirst(node, xpath, selected);
    if (!selected) return NothingSelected(hr);
    com::Variant value;
    hr = ReadSelected(selected.get(), &value, vt);
    if (FAILED(hr)) return hr;
    *out = vt == VT_UI1 ? static_cast<T>(value.bVal) : static_cast<T>(value.lVal);
    return S_OK;
}

// Expects *out to be null already: it is left alone on failure, and the callers clear it first.
HRESULT ReadText(IXMLDOMNode* selected, BSTR* out) {
    com::Variant value;
    HRESULT hr = ReadSelected(selected, &value, VT_BSTR);
    if (FAILED(hr)) return hr;
    *out = value.bstrVal;
    // The string now belongs to the caller. Marking the variant empty stops its cleanup from
    // freeing the same BSTR.
    value.vt = VT_EMPTY;
    return S_OK;
}

// Numbers with a fraction as locale-independent text (MSXML would use the
// user's decimal sign).
HRESULT AttributeValue(const VARIANT& value, com::Variant& out) {
    // The by-reference flag is masked off so that a number passed by pointer takes the same route
    // as one passed by value. With a comma as the user's decimal sign, 0.5 would otherwise be
    // written as "0,5".
    switch (value.vt & ~VT_BYREF) {
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DECIMAL:
        return VariantChangeTypeEx(&out, const_cast<VARIANT*>(&value), LOCALE_INVARIANT, 0, VT_BSTR);
    default:
        return out.Copy(&value);
    }
}

// A copy of the source tree made by the target document. Nodes are not
// moved between documents: on some hosts a moved node keeps pointing at
// namespace data of the document it came from. Namespace declarations are
// written again for the names that use them.
HRESULT ImportTree(IXMLDOMDocument* target, IXMLDOMNode* source, ComPtr<IXMLDOMNode>& copy) {
    // Recursive, one call per level of the tree. A node kind that is not handled leaves copy null
    // and still returns S_OK, so callers test the pointer as well as the result.
    DOMNodeType type = NODE_INVALID;
    HRESULT hr = source->get_nodeType(&type);
    if (FAILED(hr)) return hr;
    Bstr name, uri, text;
    source->get_nodeName(name.Out());
    switch (type) {
    case NODE_ELEMENT: {
        source->get_namespaceURI(uri.Out());
        com::Variant kind(static_cast<int>(NODE_ELEMENT));
        // The namespace has to be given at creation, since a DOM node's namespace cannot be
        // changed later. The source's name is passed with its prefix, and an element without a
        // namespace gets an empty URI.
        hr = target->createNode(kind, name, uri ? uri : Bstr(L""), copy.Out());
        if (!copy) return FAILED(hr) ? hr : E_FAIL;
        ComPtr<IXMLDOMNamedNodeMap> from, to;
        source->get_attributes(from.Out());
        copy->get_attributes(to.Out());
        LONG count = 0;
        if (from && to) from->get_length(&count);
        for (LONG i = 0; i < count; ++i) {
            ComPtr<IXMLDOMNode> attribute;
            if (FAILED(from->get_item(i, attribute.Out())) || !attribute) continue;
            Bstr an, ans, av;
            attribute->get_nodeName(an.Out());
            std::wstring_view n = an.View();
            // Declarations are not copied as attributes. Each node was created with its namespace
            // URI, and MSXML writes the declarations that those names need when it serialises the
            // tree.
            if (n == L"xmlns" || n.substr(0, 6) == L"xmlns:") continue;
            attribute->get_namespaceURI(ans.Out());
            attribute->get_text(av.Out());
            com::Variant attributeKind(static_cast<int>(NODE_ATTRIBUTE));
            ComPtr<IXMLDOMNode> made, replaced;
            hr = target->createNode(attributeKind, an, ans ? ans : Bstr(L""), made.Out());
            if (!made) return FAILED(hr) ? hr : E_FAIL;
            hr = made->put_text(av ? av : Bstr(L""));
            if (FAILED(hr)) return hr;
            // The attribute gets its text before it is attached, so the copy never holds one that
            // is still without its value.
            hr = to->setNamedItem(made.get(), replaced.Out());
            if (FAILED(hr)) return hr;
        }
        ComPtr<IXMLDOMNode> child;
        source->get_firstChild(child.Out());
        while (child) {
            ComPtr<IXMLDOMNode> childCopy, appended;
            hr = ImportTree(target, child.get(), childCopy);
            if (FAILED(hr)) return hr;
            // Null for a child of a kind that ImportTree does not handle; it is left out and the
            // walk goes on with its next sibling.
            if (childCopy) {
                hr = copy->appendChild(childCopy.get(), appended.Out());
                if (FAILED(hr)) return hr;
            }
            // The next sibling is fetched from the source child, not from the copy, which now
            // lives in another tree. The source is only read, so its sibling chain stays intact
            // during the walk.
            ComPtr<IXMLDOMNode> next;
            child->get_nextSibling(next.Out());
            child = std::move(next);
        }
        return S_OK;
    }
    case NODE_TEXT:
    case NODE_CDATA_SECTION:
    case NODE_COMMENT:
    case NODE_PROCESSING_INSTRUCTION: {
        source->get_text(text.Out());
        // These four kinds have no namespace here and differ only in the type passed to
        // createNode. name matters for a processing instruction, where it is the target; for text,
        // CDATA and comments it is a fixed name such as "#text".
        com::Variant kind(static_cast<int>(type));
        hr = target->createNode(kind, name, Bstr(L""), copy.Out());
        if (!copy) return FAILED(hr) ? hr : E_FAIL;
        return copy->put_text(text ? text : Bstr(L""));
    }
    default:
        return S_OK;  // nothing else occurs inside an element of a fragment
    }
}

// Append makes the target the parent of the new elements. After and Before make it their sibling,
// so the target must then have a parent itself.
enum class Placement { Append, After, Before };

// Parses the fragment inside a wrapper element, because several top-level elements are not a
// well-formed document. Only elements directly under the wrapper are inserted; text and comments
// between them are dropped. *node receives the last inserted element, and once past the pointer
// check it stays null on failure. A fragment without elements gives E_FAIL.
HRESULT MoveFragment(IXMLDOMDocument* document, IXMLDOMNode* target, const wchar_t* fragment,
                     const wchar_t* namespaceUri, IXMLDOMNode** node, Placement placement) {
    if (document == nullptr || target == nullptr) return E_POINTER;
    if (node) *node = nullptr;
    std::wstring text = L"<f>";
    // The wrapper carries the default namespace, so unprefixed element names in the fragment are
    // parsed into it and ImportTree copies that URI to each one. With "urn:a" and "<x/>" the text
    // becomes <f xmlns="urn:a" ><x/></f>.
    if (!IsEmpty(namespaceUri)) {
        Bstr escaped;
        // Escaped because the URI lands between quotes: a quote or ampersand in it would otherwise
        // end the attribute or break the markup.
        HRESULT hr = EscapeXMLAttributeValue(namespaceUri, escaped.Out());
        if (FAILED(hr)) return hr;
        text = L"<f xmlns=\"";
        text.append(escaped.View());
        text.append(L"\" >");
    }
    if (fragment) text.append(fragment);
    text.append(L"</f>");

    ComPtr<IXMLDOMDocument2> wrapper;
    HRESULT hr = CreateXMLDocument(wrapper.Out());
    if (FAILED(hr)) return hr;
    VARIANT_BOOL parsed = VARIANT_FALSE;
    hr = wrapper->loadXML(Bstr(std::wstring_view(text)), &parsed);
    if (FAILED(hr)) return hr;
    // loadXML reports a syntax error as S_FALSE, which FAILED does not catch; parsed is what
    // tells.
    if (parsed != VARIANT_TRUE) return E_FAIL;

    // The wrapper's own element children only: a fragment element that is
    // itself named "f" keeps its content.
    ComPtr<IXMLDOMElement> root;
    wrapper->get_documentElement(root.Out());
    if (!root) return E_FAIL;
    // The elements are collected before any is inserted. Each entry holds its own reference, so
    // the nodes stay alive while the copies are made.
    std::vector<ComPtr<IXMLDOMNode>> moving;
    ComPtr<IXMLDOMNode> child;
    root->get_firstChild(child.Out());
    while (child) {
        DOMNodeType type = NODE_INVALID;
        child->get_nodeType(&type);
        if (type == NODE_ELEMENT) moving.push_back(child);
        ComPtr<IXMLDOMNode> next;
        child->get_nextSibling(next.Out());
        child = std::move(next);
    }

    ComPtr<IXMLDOMNode> parent;
    com::Variant reference;  // VT_EMPTY: append at the end
    if (placement == Placement::Append) {
        parent = ComPtr<IXMLDOMNode>(target);
    } else {
        target->get_parentNode(parent.Out());
        // A document node, or a node that is not attached to a tree, has no parent and so has no
        // place beside it.
        if (!parent) return E_FAIL;
        ComPtr<IXMLDOMNode> before(target);
        // For Before the reference is the target itself, for After its next sibling. When the
        // target is the last child, before becomes null, reference stays VT_EMPTY and the elements
        // are appended to the parent.
        if (placement == Placement::After) target->get_nextSibling(before.Out());
        if (before) {
            reference.vt = VT_UNKNOWN;
            // Detach hands the reference count to the variant, which releases it when it is
            // destroyed.
            reference.punkVal = before.Detach();
        }
    }

    ComPtr<IXMLDOMNode> last;
    for (auto& n : moving) {
        ComPtr<IXMLDOMNode> copy, moved;
        hr = ImportTree(document, n.get(), copy);
        if (FAILED(hr)) return hr;
        // The reference node stays the same for the whole loop, which keeps the fragment's order:
        // inserting A and B after T in "T N" gives "T A N", then "T A B N".
        hr = reference.vt == VT_EMPTY ? parent->appendChild(copy.get(), moved.Out())
                                      : parent->insertBefore(copy.get(), reference, moved.Out());
        if (FAILED(hr)) return hr;
        if (moved) last = std::move(moved);
    }
    if (!last) return E_FAIL;
    if (node) *node = last.Detach();
    return S_OK;
}

}  // namespace

// The caller owns the returned document. *document is null on every failure after the pointer
// check.
HRESULT CreateXMLDocument(IXMLDOMDocument2** document) {
    if (document == nullptr) return E_POINTER;
    *document = nullptr;
    ComPtr<IXMLDOMDocument2> doc;
    HRESULT hr = doc.CoCreate(CLSID_qxDOMDocument, nullptr, CLSCTX_ALL);
    if (FAILED(hr)) return hr;
    if (!doc) return E_FAIL;
    // Loading is synchronous, so the tree is complete when a load returns, and external DTDs and
    // entities are not fetched while parsing.
    doc->put_async(VARIANT_FALSE);
    doc->put_resolveExternals(VARIANT_FALSE);
    *document = doc.Detach();
    return S_OK;
}

HRESULT GetXMLNodeValue(IXMLDOMNode* node, const wchar_t* xpath, VARIANT* value, VARTYPE vt) {
    if (value == nullptr) return E_POINTER;
    // Done before the other checks, so a caller may clear value even after a bad argument.
    VariantInit(value);
    if (node == nullptr) return E_POINTER;
    if (IsEmpty(xpath)) return E_INVALIDARG;
    return com::ComGuard([&]() -> HRESULT {
        ComPtr<IXMLDOMNode> selected;
        HRESULT hr = SelectFirst(node, xpath, selected);
        if (!selected) return NothingSelected(hr);
        return ReadSelected(selected.get(), value, vt);
    });
}

// False covers a null node, an empty path, a failing XPath and a plain miss alike. The guard deals
// in HRESULT, and S_FALSE counts as success there, hence the comparison with S_OK itself.
bool XMLNodeExists(IXMLDOMNode* node, const wchar_t* xpath) {
    if (node == nullptr || IsEmpty(xpath)) return false;
    return com::ComGuard([&]() -> HRESULT {
               ComPtr<IXMLDOMNode> selected;
               SelectFirst(node, xpath, selected);
               return selected ? S_OK : S_FALSE;
           }) == S_OK;
}

HRESULT GetXMLNodeString(BSTR* out, IXMLDOMNode* node, const wchar_t* xpath) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (node == nullptr) return E_POINTER;
    if (IsEmpty(xpath)) return E_INVALIDARG;
    return com::ComGuard([&]() -> HRESULT {
        ComPtr<IXMLDOMNode> selected;
        HRESULT hr = SelectFirst(node, xpath, selected);
        if (!selected) return NothingSelected(hr);
        return ReadText(selected.get(), out);
    });
}

// A missing node is no error: the result is S_OK with *present false and *out null. *present is
// what separates a missing attribute from one that is there but empty. A failing XPath or
// conversion still returns its error.
HRESULT GetOptionalXMLNodeString(BSTR* out, bool* present, IXMLDOMNode* node, const wchar_t* xpath) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (present == nullptr || node == nullptr) return E_POINTER;
    if (IsEmpty(xpath)) return E_INVALIDARG;
    *present = false;
    return com::ComGuard([&]() -> HRESULT {
        ComPtr<IXMLDOMNode> selected;
        HRESULT hr = SelectFirst(node, xpath, selected);
        if (!selected) return FAILED(hr) ? hr : S_OK;
        hr = ReadText(selected.get(), out);
        if (SUCCEEDED(hr)) *present = true;
        return hr;
    });
}

// Tests the XPath on the node itself, then on each parent, or on each first child when upwards is
// false. The nearest match ends the walk, even if reading it fails. The path should be relative,
// such as "@name", since one starting at "/" selects the same node at every level.
HRESULT GetInheritedXMLNodeString(BSTR* out, bool* present, IXMLDOMNode* node, const wchar_t* xpath, bool upwards) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (present == nullptr || node == nullptr) return E_POINTER;
    if (IsEmpty(xpath)) return E_INVALIDARG;
    *present = false;
    return com::ComGuard([&]() -> HRESULT {
        ComPtr<IXMLDOMNode> current(node);
        for (;;) {
            ComPtr<IXMLDOMNode> selected;
            HRESULT hr = SelectFirst(current.get(), xpath, selected);
            if (selected) {
                hr = ReadText(selected.get(), out);
                if (SUCCEEDED(hr)) *present = true;
                return hr;
            }
            if (FAILED(hr)) return hr;
            ComPtr<IXMLDOMNode> next;
            hr = upwards ? current->get_parentNode(next.Out()) : current->get_firstChild(next.Out());
            // The chain has ended without a match. MSXML answers S_FALSE for a missing parent or
            // child, so "not found" arrives here as S_FALSE with *present false, where
            // GetOptionalXMLNodeString gives S_OK.
            if (!next) return hr;
            current = std::move(next);
        }
    });
}

HRESULT GetInheritedXMLNodeString(BSTR* out, bool* present, IXMLDOMNode* node, const wchar_t* xpath) {
    return GetInheritedXMLNodeString(out, present, node, xpath, true);
}

HRESULT GetXMLNodeByte(BYTE* out, IXMLDOMNode* node, const wchar_t* xpath) {
    return com::ComGuard([&] { return ReadNumber(out, node, xpath, VT_UI1); });
}

HRESULT GetXMLNodeLong(LONG* out, IXMLDOMNode* node, const wchar_t* xpath) {
    return com::ComGuard([&] { return ReadNumber(out, node, xpath, VT_I4); });
}

HRESULT GetXMLNodeXml(IXMLDOMNode* node, const wchar_t* xpath, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (node == nullptr) return E_POINTER;
    if (IsEmpty(xpath)) return E_INVALIDARG;
    return com::ComGuard([&]() -> HRESULT {
        ComPtr<IXMLDOMNode> selected;
        // The selection's own result is dropped: a malformed XPath and a path without a match both
        // end as E_FAIL.
        SelectFirst(node, xpath, selected);
        if (!selected) return E_FAIL;
        return selected->get_xml(out);
    });
}

// Creates the attribute, gives it its value and attaches it last, so an earlier failure leaves the
// element as it was. An attribute of the same name is replaced. A null element gives E_FAIL, while
// a null document gives E_POINTER.
HRESULT SetXMLAttribute(IXMLDOMDocument* document, IXMLDOMNode* element, const wchar_t* name, const VARIANT& value) {
    if (document == nullptr) return E_POINTER;
    if (element == nullptr) return E_FAIL;
    if (IsEmpty(name)) return E_INVALIDARG;
    return com::ComGuard([&]() -> HRESULT {
        ComPtr<IXMLDOMAttribute> attribute;
        HRESULT hr = document->createAttribute(Bstr(name), attribute.Out());
        if (!attribute) return FAILED(hr) ? hr : E_FAIL;
        com::Variant text;
        hr = AttributeValue(value, text);
        if (FAILED(hr)) return hr;
        hr = attribute->put_value(text);
        if (FAILED(hr)) return hr;
        ComPtr<IXMLDOMNamedNodeMap> attributes;
        element->get_attributes(attributes.Out());
        // Only elements have an attribute map that can be written to; for a text node, for
        // example, MSXML gives none.
        if (!attributes) return E_FAIL;
        ComPtr<IXMLDOMNode> replaced;
        return attributes->setNamedItem(attribute.get(), replaced.Out());
    });
}

HRESULT SetXMLAttributeByXPath(IXMLDOMDocument* document, const wchar_t* xpath, const wchar_t* name,
                               const VARIANT& value) {
    if (document == nullptr) return E_POINTER;
    if (IsEmpty(xpath)) return E_INVALIDARG;
    return com::ComGuard([&]() -> HRESULT {
        ComPtr<IXMLDOMNode> selected;
        SelectFirst(document, xpath, selected);
        if (!selected) return E_FAIL;
        // An empty name is refused inside this call, so a path without a match is reported first,
        // as E_FAIL.
        return SetXMLAttribute(document, selected.get(), name, value);
    });
}

// The new element has no namespace; CreateXMLElementByXPath is the one that takes a URI. The
// element is created before the path is tried, and when nothing is selected it is released without
// ever joining the tree. element may be null if the caller does not need it.
HRESULT AppendXMLElementByXPath(IXMLDOMDocument* document, const wchar_t* xpath, const wchar_t* name,
                                IXMLDOMElement** element) {
    if (document == nullptr) return E_POINTER;
    if (element) *element = nullptr;
    if (IsEmpty(xpath) || IsEmpty(name)) return E_INVALIDARG;
    return com::ComGuard([&]() -> HRESULT {
        ComPtr<IXMLDOMElement> created;
        HRESULT hr = document->createElement(Bstr(name), created.Out());
        if (!created) return FAILED(hr) ? hr : E_FAIL;
        ComPtr<IXMLDOMNode> selected;
        SelectFirst(document, xpath, selected);
        if (!selected) return E_FAIL;
        ComPtr<IXMLDOMNode> appended;
        hr = selected->appendChild(created.get(), appended.Out());
        if (FAILED(hr)) return hr;
        if (!appended) return E_FAIL;
        if (element) return appended->QueryInterface(__uuidof(IXMLDOMElement), reinterpret_cast<void**>(element));
        return S_OK;
    });
}

HRESULT CreateXMLElement(IXMLDOMDocument* document, IXMLDOMNode* parent, const wchar_t* name,
                         const wchar_t* namespaceUri, IXMLDOMNode** node) {
    if (document == nullptr || parent == nullptr) return E_POINTER;
    if (node) *node = nullptr;
    // An empty URI is a valid request for an element without a namespace; null is refused.
    if (IsEmpty(name) || namespaceUri == nullptr) return E_INVALIDARG;
    return com::ComGuard([&]() -> HRESULT {
        com::Variant type(static_cast<int>(NODE_ELEMENT));
        ComPtr<IXMLDOMNode> created;
        HRESULT hr = document->createNode(type, Bstr(name), Bstr(namespaceUri), created.Out());
        if (!created) return FAILED(hr) ? hr : E_FAIL;
        ComPtr<IXMLDOMNode> appended;
        hr = parent->appendChild(created.get(), appended.Out());
        if (FAILED(hr)) return hr;
        if (!appended) return E_FAIL;
        if (node) *node = appended.Detach();
        return S_OK;
    });
}

HRESULT CreateXMLElementByXPath(IXMLDOMDocument* document, const wchar_t* xpath, const wchar_t* name,
                                const wchar_t* namespaceUri, IXMLDOMNode** node) {
    if (document == nullptr) return E_POINTER;
    if (node) *node = nullptr;
    if (IsEmpty(xpath)) return E_INVALIDARG;
    return com::ComGuard([&]() -> HRESULT {
        ComPtr<IXMLDOMNode> selected;
        HRESULT hr = SelectFirst(document, xpath, selected);
        // A path without a match returns selectSingleNode's S_FALSE unchanged, with *node null.
        // Callers that use SUCCEEDED alone must also look at the node. AppendXMLElementByXPath
        // reports the same case as E_FAIL.
        if (hr != S_OK) return hr;
        if (!selected) return E_FAIL;
        return CreateXMLElement(document, selected.get(), name, namespaceUri, node);
    });
}

// Parses xml as a whole document and appends a copy of its first top-level node to parent. Here
// namespaceUri is only tested for null; names keep the namespaces that the text itself declares.
HRESULT AppendXMLDocumentNode(IXMLDOMDocument* document, IXMLDOMNode* parent, const wchar_t* xml,
                              const wchar_t* namespaceUri, IXMLDOMNode** node) {
    if (document == nullptr || parent == nullptr) return E_POINTER;
    if (node) *node = nullptr;
    if (namespaceUri == nullptr) return E_INVALIDARG;
    return com::ComGuard([&]() -> HRESULT {
        ComPtr<IXMLDOMDocument2> source;
        HRESULT hr = CreateXMLDocument(source.Out());
        if (FAILED(hr)) return hr;
        VARIANT_BOOL parsed = VARIANT_FALSE;
        hr = source->loadXML(Text(xml), &parsed);
        if (FAILED(hr)) return hr;
        ComPtr<IXMLDOMNode> first, copy;
        source->get_firstChild(first.Out());
        // Also covers text that did not parse, because a failed loadXML leaves the document empty.
        if (!first) return E_FAIL;
        hr = ImportTree(document, first.get(), copy);
        if (FAILED(hr)) return hr;
        if (!copy) return E_FAIL;
        ComPtr<IXMLDOMNode> appended;
        hr = parent->appendChild(copy.get(), appended.Out());
        if (FAILED(hr)) return hr;
        if (!appended) return E_FAIL;
        if (node) *node = appended.Detach();
        return S_OK;
    });
}

// The three fragment functions differ only in the Placement they pass; MoveFragment checks the
// arguments and returns the last inserted element through node.
HRESULT AppendXMLFragment(IXMLDOMDocument* document, IXMLDOMNode* target, const wchar_t* fragment,
                          const wchar_t* namespaceUri, IXMLDOMNode** node) {
    return com::ComGuard(
        [&] { return MoveFragment(document, target, fragment, namespaceUri, node, Placement::Append); });
}

HRESULT InsertXMLFragmentAfter(IXMLDOMDocument* document, IXMLDOMNode* target, const wchar_t* fragment,
                               const wchar_t* namespaceUri, IXMLDOMNode** node) {
    return com::ComGuard(
        [&] { return MoveFragment(document, target, fragment, namespaceUri, node, Placement::After); });
}

HRESULT InsertXMLFragmentBefore(IXMLDOMDocument* document, IXMLDOMNode* target, const wchar_t* fragment,
                                const wchar_t* namespaceUri, IXMLDOMNode** node) {
    return com::ComGuard(
        [&] { return MoveFragment(document, target, fragment, namespaceUri, node, Placement::Before); });
}

// Adds a ban on document type declarations to what CreateXMLDocument sets up. The property has to
// be set before the text is loaded, because it acts during parsing.
HRESULT CreateOutsideXMLDocument(IXMLDOMDocument2** document) {
    HRESULT hr = CreateXMLDocument(document);
    if (FAILED(hr)) return hr;
    com::Variant on(true);
    (*document)->setProperty(Bstr(L"ProhibitDTD"), on);
    return S_OK;
}

bool HasDoctype(IXMLDOMDocument* document) {
    ComPtr<IXMLDOMDocumentType> type;
    // MSXML answers S_FALSE with a null pointer when there is no doctype, so the pointer is tested
    // as well as the result.
    return document != nullptr && SUCCEEDED(document->get_doctype(type.Out())) && type;
}

// Bounds the length of the text and the number of attributes per start tag in one pass, before a
// parser sees it. It does not test whether the text is well formed: an unterminated comment or tag
// runs to the end of the text, returns S_OK and is left for the parser to refuse.
HRESULT CheckDocumentCost(std::wstring_view text) {
    if (text.size() > kMaxDocumentChars) return E_INVALIDARG;
    const auto skipPast = [&](size_t from, std::wstring_view end) {
        const size_t at = text.find(end, from);
        return at == std::wstring_view::npos ? text.size() : at + end.size();
    };
    size_t i = 0;
    while ((i = text.find(L'<', i)) != std::wstring_view::npos) {
        const std::wstring_view rest = text.substr(i);
        // Comments and CDATA sections are recognised before the general "<!" case, since they may
        // contain ">" and "<". Searching from behind the opening marker keeps "<!-->" from
        // counting as a complete comment.
        if (rest.substr(0, 4) == L"<!--") {
            i = skipPast(i + 4, L"-->");
        } else if (rest.substr(0, 9) == L"<![CDATA[") {
            i = skipPast(i + 9, L"]]>");
        } else if (rest.size() > 1 && (rest[1] == L'!' || rest[1] == L'?' || rest[1] == L'/')) {
            i = skipPast(i + 1, L">");
        } else {
            // A start tag: its attributes, outside quoted values.
            size_t attributes = 0;
            wchar_t quote = 0;
            // Equals signs outside quotes stand for attributes. <a b="x=y" c='>'> counts two: the
            // "=" inside the value is skipped, and the quoted ">" does not end the tag.
            for (++i; i < text.size(); ++i) {
                const wchar_t c = text[i];
                if (quote != 0) {
                    if (c == quote) quote = 0;
                } else if (c == L'"' || c == L'\'') {
                    quote = c;
                } else if (c == L'=') {
                    // Exactly kMaxElementAttributes is still accepted; the next one is refused.
                    if (++attributes > kMaxElementAttributes) return E_INVALIDARG;
                } else if (c == L'>') {
                    break;
                }
            }
        }
    }
    return S_OK;
}

// S_OK with *ok true means a usable document. S_FALSE means the text was refused: too costly, not
// well formed, or with a doctype. Once created, the document is handed over in each of these
// cases, and also when loadXML fails, so the caller must release it whatever the result.
HRESULT LoadPlainXMLDocument(const wchar_t* xml, IXMLDOMDocument2** document, VARIANT_BOOL* ok) {
    if (document == nullptr || ok == nullptr) return E_INVALIDARG;
    *document = nullptr;
    *ok = VARIANT_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        ComPtr<IXMLDOMDocument2> doc;
        HRESULT hr = CreateOutsideXMLDocument(doc.Out());
        if (FAILED(hr)) return hr;
        VARIANT_BOOL parsed = VARIANT_FALSE;
        // A document beyond the bounds is not parsed: it stays empty, refused.
        if (CheckDocumentCost(xml ? std::wstring_view(xml) : std::wstring_view()) == S_OK)
            hr = doc->loadXML(Text(xml), &parsed);
        // Tested on the parsed tree as well, so a doctype is refused even where the ProhibitDTD
        // property had no effect.
        if (SUCCEEDED(hr) && parsed == VARIANT_TRUE && HasDoctype(doc.get())) parsed = VARIANT_FALSE;
        // The result is not used: a root without prefixes gives S_FALSE and is still a good
        // document.
        if (SUCCEEDED(hr) && parsed == VARIANT_TRUE) SetSelectionNamespacesFromDocument(doc.get());
        *document = doc.Detach();
        if (FAILED(hr)) return hr;
        *ok = parsed;
        return parsed == VARIANT_TRUE ? S_OK : S_FALSE;
    });
}

namespace {

// The prefix declarations of an element's start tag, in order, their values
// with the five predefined entities replaced.
std::vector<std::pair<std::wstring, std::wstring>> RootDeclarations(std::wstring_view xml) {
    // A small scanner for a tag that the DOM has serialised, not for arbitrary text. <p:a
    // xmlns:p="urn:x" b="1"> gives one pair, "p" and "urn:x". It stops at the end of the first
    // start tag, so children behind it do not matter.
    std::vector<std::pair<std::wstring, std::wstring>> found;
    const size_t open = xml.find(L'<');
    if (open == std::wstring_view::npos) return found;
    size_t i = open + 1;
    // Past the element's name.
    while (i < xml.size() && xml[i] != L'>' && xml[i] != L'/' && xml[i] != L' ' && xml[i] != L'\t' &&
           xml[i] != L'\r' && xml[i] != L'\n')
        ++i;
    while (i < xml.size() && xml[i] != L'>' && xml[i] != L'/') {
        // One attribute: name, '=', quoted value.
        while (i < xml.size() && (xml[i] == L' ' || xml[i] == L'\t' || xml[i] == L'\r' || xml[i] == L'\n')) ++i;
        const size_t nameStart = i;
        while (i < xml.size() && xml[i] != L'=' && xml[i] != L'>' && xml[i] != L'/' && xml[i] != L' ' &&
               xml[i] != L'\t' && xml[i] != L'\r' && xml[i] != L'\n')
            ++i;
        const std::wstring_view name = xml.substr(nameStart, i - nameStart);
        while (i < xml.size() && xml[i] != L'=' && xml[i] != L'>') ++i;
        // Reached after trailing white space or the "/" of an empty element: i now stands on ">"
        // or at the end, and the outer condition ends the loop.
        if (i >= xml.size() || xml[i] != L'=') continue;
        ++i;
        while (i < xml.size() && xml[i] != L'"' && xml[i] != L'\'') ++i;
        if (i >= xml.size()) break;
        const wchar_t quote = xml[i++];
        // Searches for the same quote that opened the value, so the other kind may occur inside
        // it.
        const size_t close = xml.find(quote, i);
        if (close == std::wstring_view::npos) break;
        const std::wstring_view raw = xml.substr(i, close - i);
        i = close + 1;
        // A plain xmlns is passed over because XPath 1.0 has no default namespace: a name without
        // a prefix there means no namespace.
        if (name.size() <= 6 || name.substr(0, 6) != L"xmlns:") continue;
        std::wstring value;
        // One pass, so a replaced "&" is not read again: "&amp;lt;" yields "&lt;" and not "<".
        for (size_t k = 0; k < raw.size(); ++k) {
            static constexpr std::pair<std::wstring_view, wchar_t> kEntities[] = {
                {L"&amp;", L'&'}, {L"&lt;", L'<'}, {L"&gt;", L'>'}, {L"&quot;", L'"'}, {L"&apos;", L'\''}};
            bool replaced = false;
            for (const auto& [entity, c] : kEntities) {
                if (raw.substr(k, entity.size()) == entity) {
                    value.push_back(c);
                    // The loop's own ++k adds the last step: for "&amp;" k moves by 4 here and by
                    // 1 there.
                    k += entity.size() - 1;
                    replaced = true;
                    break;
                }
            }
            if (!replaced) value.push_back(raw[k]);
        }
        found.emplace_back(std::wstring(name.substr(6)), std::move(value));
    }
    return found;
}

}  // namespace

// Builds the SelectionNamespaces property, without which MSXML rejects prefixes in XPath as
// undeclared. Returns S_FALSE, and leaves the property alone, when there is no root or no usable
// prefix. Prefixes declared only on deeper elements are not found.
HRESULT SetSelectionNamespacesFromDocument(IXMLDOMDocument2* document) {
    if (document == nullptr) return E_POINTER;
    return com::ComGuard([&]() -> HRESULT {
        ComPtr<IXMLDOMElement> root;
        document->get_documentElement(root.Out());
        if (!root) return S_FALSE;
        std::vector<std::pair<std::wstring, std::wstring>> prefixes;
        auto note = [&prefixes](std::wstring prefix, std::wstring_view uri) {
            // xml and xmlns are reserved and already bound, so they must not be declared again.
            // For other prefixes the first entry wins, because the same prefix may come from the
            // root's name, its declarations and its attributes, and a repeated declaration would
            // make the property invalid.
            if (prefix.empty() || prefix == L"xml" || prefix == L"xmlns") return;
            for (auto& p : prefixes)
                if (p.first == prefix) return;
            prefixes.emplace_back(std::move(prefix), std::wstring(uri));
        };
        // A prefix and its namespace from the node's own name.
        auto noteName = [&note](IXMLDOMNode* n) {
            Bstr prefix, uri;
            if (n->get_prefix(prefix.Out()) == S_OK && prefix.Length() > 0 && n->get_namespaceURI(uri.Out()) == S_OK)
                note(std::wstring(prefix.View()), uri.View());
        };
        // The root element only: its declarations and the prefixes its names use.
        ComPtr<IXMLDOMNode> element;
        root.As(element);
        noteName(element.get());
        // Declarations are read from the root's start tag (not every host hands
        // them out as attributes); a copy without children keeps the text short.
        ComPtr<IXMLDOMNode> shallow;
        Bstr tag;
        // If the copy or its text cannot be had, the whole element is serialised instead. That is
        // longer, but RootDeclarations reads only the first tag either way.
        if (FAILED(element->cloneNode(VARIANT_FALSE, shallow.Out())) || !shallow ||
            FAILED(shallow->get_xml(tag.Out())))
            element->get_xml(tag.Out());
        for (auto& [prefix, uri] : RootDeclarations(tag.View())) note(std::move(prefix), uri);
        ComPtr<IXMLDOMNamedNodeMap> attributes;
        element->get_attributes(attributes.Out());
        LONG count = 0;
        if (attributes) attributes->get_length(&count);
        for (LONG i = 0; i < count; ++i) {
            ComPtr<IXMLDOMNode> attribute;
            if (SUCCEEDED(attributes->get_item(i, attribute.Out())) && attribute) noteName(attribute.get());
        }
        std::wstring selection;
        for (auto& [prefix, uri] : prefixes) {
            // The property is parsed like attributes in markup, so each URI needs a quote that it
            // does not contain. One with both kinds is left out, and the remaining prefixes still
            // work.
            wchar_t quote = uri.find(L'"') == std::wstring::npos ? L'"' : L'\'';
            if (quote == L'\'' && uri.find(L'\'') != std::wstring::npos) continue;
            if (!selection.empty()) selection += L' ';
            // Two prefixes give, for example, xmlns:p="urn:x" xmlns:q="urn:y".
            selection += L"xmlns:" + prefix + L'=' + quote + uri + quote;
        }
        if (selection.empty()) return S_FALSE;
        com::Variant value(selection.c_str());
        return document->setProperty(Bstr(L"SelectionNamespaces"), value);
    });
}

HRESULT EscapeXMLAttributeValue(const wchar_t* text, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    return com::ComGuard([&]() -> HRESULT {
        // The bytes MSXML writes for the attribute, without a document per call.
        std::wstring escaped;
        paramdoc::AppendEscapedAttribute(escaped, text ? std::wstring_view(text) : std::wstring_view());
        *out = Bstr(std::wstring_view(escaped)).Detach();
        return S_OK;
    });
}

// XPath 1.0 literals have no escape character, so the text is enclosed in the kind of quote it
// does not contain: it's becomes "it's", and 5" becomes '5"'. Text with both kinds cannot be one
// literal and gives E_INVALIDARG; FindXMLNodeByAttribute can still match such a value.
HRESULT QuoteXPathLiteral(const wchar_t* text, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    return com::ComGuard([&]() -> HRESULT {
        std::wstring_view t(text ? text : L"");
        bool doubleQuote = t.find(L'"') != std::wstring_view::npos;
        bool singleQuote = t.find(L'\'') != std::wstring_view::npos;
        if (doubleQuote && singleQuote) return E_INVALIDARG;
        wchar_t quote = doubleQuote ? L'\'' : L'"';
        std::wstring literal;
        literal.reserve(t.size() + 2);
        literal += quote;
        literal += t;
        literal += quote;
        *out = Bstr(std::wstring_view(literal)).Detach();
        return S_OK;
    });
}

// Returns the first selected node, in list order, whose attribute equals value. The comparison is
// made here and not in the XPath, so value may hold any quotes. It is exact, including case and
// white space. No match gives S_FALSE with *found null.
HRESULT FindXMLNodeByAttribute(IXMLDOMNode* node, const wchar_t* xpath, const wchar_t* attribute,
                               const wchar_t* value, IXMLDOMNode** found) {
    if (node == nullptr || found == nullptr) return E_POINTER;
    *found = nullptr;
    if (IsEmpty(xpath) || IsEmpty(attribute)) return E_INVALIDARG;
    return com::ComGuard([&]() -> HRESULT {
        ComPtr<IXMLDOMNodeList> list;
        HRESULT hr = node->selectNodes(Text(xpath), list.Out());
        if (FAILED(hr)) return hr;
        if (!list) return S_FALSE;
        // A null value is compared as empty text. It matches an attribute that is present and
        // empty, not one that is missing, since nodes without the attribute are skipped below.
        std::wstring_view wanted(value ? value : L"");
        Bstr name(attribute);
        for (;;) {
            ComPtr<IXMLDOMNode> candidate;
            list->nextNode(candidate.Out());
            if (!candidate) return S_FALSE;
            ComPtr<IXMLDOMNamedNodeMap> attributes;
            candidate->get_attributes(attributes.Out());
            // Selected nodes without an attribute map, such as text nodes, are passed over rather
            // than ending the search.
            if (!attributes) continue;
            ComPtr<IXMLDOMNode> item;
            attributes->getNamedItem(name, item.Out());
            if (!item) continue;
            Bstr text;
            if (FAILED(item->get_text(text.Out()))) continue;
            if (text.View() == wanted) {
                *found = candidate.Detach();
                return S_OK;
            }
        }
    });
}
