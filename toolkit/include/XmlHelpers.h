// Free functions over MSXML DOM nodes: typed readers by XPath, document
// builders, plain loading and escaping. XPaths and names are plain wide
// texts (a BSTR may be passed); they are handed to MSXML as BSTR copies.
#pragma once

#include <cstddef>
#include <string_view>

#include "MsxmlClasses.h"

// Typed value of the first node the XPath selects below node. VT_BSTR takes
// the node's value; other types its typed value (its text when MSXML gives
// none). VT_R4/VT_R8 accept "." or "," as the decimal sign.
HRESULT GetXMLNodeValue(IXMLDOMNode* node, const wchar_t* xpath, VARIANT* value, VARTYPE vt);
bool XMLNodeExists(IXMLDOMNode* node, const wchar_t* xpath);
HRESULT GetXMLNodeString(BSTR* out, IXMLDOMNode* node, const wchar_t* xpath);
HRESULT GetOptionalXMLNodeString(BSTR* out, bool* present, IXMLDOMNode* node, const wchar_t* xpath);
// Tries the node, then each parent in turn.
HRESULT GetInheritedXMLNodeString(BSTR* out, bool* present, IXMLDOMNode* node, const wchar_t* xpath);
// Tries the node, then its parents (upwards) or its first children (downwards).
HRESULT GetInheritedXMLNodeString(BSTR* out, bool* present, IXMLDOMNode* node, const wchar_t* xpath, bool upwards);
HRESULT GetXMLNodeByte(BYTE* out, IXMLDOMNode* node, const wchar_t* xpath);
HRESULT GetXMLNodeLong(LONG* out, IXMLDOMNode* node, const wchar_t* xpath);
HRESULT GetXMLNodeXml(IXMLDOMNode* node, const wchar_t* xpath, BSTR* out);

// Building. Attribute values and element names go through the DOM, so their
// text is escaped by MSXML. Numbers with a fraction are written with "."
// whatever the locale.
HRESULT SetXMLAttribute(IXMLDOMDocument* document, IXMLDOMNode* element, const wchar_t* name, const VARIANT& value);
HRESULT SetXMLAttributeByXPath(IXMLDOMDocument* document, const wchar_t* xpath, const wchar_t* name,
                               const VARIANT& value);
HRESULT AppendXMLElementByXPath(IXMLDOMDocument* document, const wchar_t* xpath, const wchar_t* name,
                                IXMLDOMElement** element);
HRESULT CreateXMLElement(IXMLDOMDocument* document, IXMLDOMNode* parent, const wchar_t* name,
                         const wchar_t* namespaceUri, IXMLDOMNode** node);
HRESULT CreateXMLElementByXPath(IXMLDOMDocument* document, const wchar_t* xpath, const wchar_t* name,
                                const wchar_t* namespaceUri, IXMLDOMNode** node);
// The first node of the parsed text, put under the parent as a copy made by
// the document (namespaceUri must not be null and is not used otherwise).
HRESULT AppendXMLDocumentNode(IXMLDOMDocument* document, IXMLDOMNode* parent, const wchar_t* xml,
                              const wchar_t* namespaceUri, IXMLDOMNode** node);
// The fragment's top-level elements, parsed in the namespace, put under the
// target (or beside it) as copies made by the document; the last one is
// returned. Declarations of prefixes that no name uses are not carried over.
HRESULT AppendXMLFragment(IXMLDOMDocument* document, IXMLDOMNode* target, const wchar_t* fragment,
                          const wchar_t* namespaceUri, IXMLDOMNode** node);
HRESULT InsertXMLFragmentAfter(IXMLDOMDocument* document, IXMLDOMNode* target, const wchar_t* fragment,
                               const wchar_t* namespaceUri, IXMLDOMNode** node);
HRESULT InsertXMLFragmentBefore(IXMLDOMDocument* document, IXMLDOMNode* target, const wchar_t* fragment,
                                const wchar_t* namespaceUri, IXMLDOMNode** node);

// What a document from outside may cost before it is parsed: its length (the
// data set's text limit) and the attributes of one element.
inline constexpr size_t kMaxDocumentChars = 524287;
inline constexpr size_t kMaxElementAttributes = 1000;
// S_OK when the text stays within both bounds, else E_INVALIDARG. Start tags
// are counted outside quoted values, comments, CDATA sections and declarations.
HRESULT CheckDocumentCost(std::wstring_view text);

// A new DOMDocument (synchronous, no external resolution, no schemas); the
// document is returned also when the text does not parse.
HRESULT LoadPlainXMLDocument(const wchar_t* xml, IXMLDOMDocument2** document, VARIANT_BOOL* ok);
// A new DOMDocument of the MSXML 3 class, synchronous and without external resolution.
HRESULT CreateXMLDocument(IXMLDOMDocument2** document);
// The one loader of text from outside: CreateXMLDocument with document type
// declarations prohibited. A loaded document that has one anyway (a parser
// that ignores the prohibition) is refused by its caller (HasDoctype).
HRESULT CreateOutsideXMLDocument(IXMLDOMDocument2** document);
bool HasDoctype(IXMLDOMDocument* document);

// Sets "SelectionNamespaces" to the prefixes that the root element declares
// or uses (first declaration of a prefix wins); its cost does not grow with
// the rest of the document.
HRESULT SetSelectionNamespacesFromDocument(IXMLDOMDocument2* document);

// The text as MSXML escapes it inside a double-quoted attribute value.
HRESULT EscapeXMLAttributeValue(const wchar_t* text, BSTR* out);

// An XPath string literal for the text: in double quotes, or in single
// quotes when it holds a double quote. E_INVALIDARG when it holds both
// (select the candidates and compare in code: FindXMLNodeByAttribute).
HRESULT QuoteXPathLiteral(const wchar_t* text, BSTR* out);
// The first node the XPath selects below node whose attribute equals the
// value exactly (S_FALSE and null when none does).
HRESULT FindXMLNodeByAttribute(IXMLDOMNode* node, const wchar_t* xpath, const wchar_t* attribute,
                               const wchar_t* value, IXMLDOMNode** found);
