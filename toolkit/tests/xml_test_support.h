// Shared pieces of the XML tests: COM per test, a temporary folder, files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../platform/com/Bstr.h"
#include "../../platform/com/ComPtr.h"
#include "XmlHelpers.h"

namespace xmltest {

// Must outlive every COM pointer used under it. Members are destroyed in reverse order, so a
// fixture declares it before those that hold interfaces.
struct ComInit {
    ComInit() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    ~ComInit() { CoUninitialize(); }
};

// A fresh folder under the temporary path, removed with its content.
class TempFolder {
public:
    // The process id separates test runs going on at the same time, and the counter separates
    // objects within one run: the second folder of process 1234 ends in qxxml_1234_2. GetTempPathW
    // already ends its result with a backslash, so none is added.
    TempFolder() {
        wchar_t base[MAX_PATH];
        GetTempPathW(MAX_PATH, base);
        static unsigned counter = 0;
        path_ = std::wstring(base) + L"qxxml_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                std::to_wstring(++counter);
        CreateDirectoryW(path_.c_str(), nullptr);
    }
    ~TempFolder() { Remove(path_); }
    const std::wstring& path() const { return path_; }

    // Creates one level per pass, because CreateDirectoryW makes only the last part of a path:
    // "scan\sub" makes scan, then scan\sub, and returns the full path of the latter. A level that
    // already exists just makes that call fail, which is ignored, so calls may share parents.
    std::wstring MakeFolder(const std::wstring& relative) const {
        std::wstring full = path_;
        size_t start = 0;
        while (start <= relative.size()) {
            size_t end = relative.find(L'\\', start);
            if (end == std::wstring::npos) end = relative.size();
            full += L"\\" + relative.substr(start, end - start);
            CreateDirectoryW(full.c_str(), nullptr);
            start = end + 1;
        }
        return full;
    }
    // The parent folder must exist already, so call MakeFolder first. An existing file is
    // replaced, and the bytes go out as given, with no conversion or byte order mark.
    void WriteFile(const std::wstring& relative, const std::string& content) const {
        HANDLE h = CreateFileW((path_ + L"\\" + relative).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        // On failure this leaves only WriteFile, not the calling test. The macro returns without a
        // value, so the method has to stay void.
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
        CloseHandle(h);
    }

private:
    // Works depth first, since RemoveDirectoryW deletes only empty folders.
    static void Remove(const std::wstring& folder) {
        WIN32_FIND_DATAW data;
        HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &data);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = data.cFileName;
                // Following these two entries would recurse into the same folder or climb out into
                // its parent.
                if (name == L"." || name == L"..") continue;
                std::wstring full = folder + L"\\" + name;
                // A read-only attribute would make the deletion fail.
                SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
                if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) Remove(full);
                else DeleteFileW(full.c_str());
            } while (FindNextFileW(h, &data));
            // The search handle has to be closed before the folder is removed, as an open one
            // keeps the folder in use.
            FindClose(h);
        }
        SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_NORMAL);
        RemoveDirectoryW(folder.c_str());
    }
    std::wstring path_;
};

// A small XSD whose target namespace is "x-schema:" plus the file name.
inline std::string FixtureSchema(const std::string& fileName) {
    return "<?xml version=\"1.0\"?><xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" targetNamespace=\"x-schema:" +
           fileName + "\"><xs:element name=\"item\" type=\"xs:string\"/></xs:schema>";
}

// Uses EXPECT, as ASSERT cannot be used in a function that returns a value. After a failed load
// the test goes on with whatever document came back.
inline com::ComPtr<IXMLDOMDocument2> Parse(const wchar_t* xml) {
    com::ComPtr<IXMLDOMDocument2> doc;
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(LoadPlainXMLDocument(xml, doc.Out(), &ok), S_OK) << xml;
    EXPECT_EQ(ok, VARIANT_TRUE);
    return doc;
}

inline std::wstring Attr(IXMLDOMNode* node, const wchar_t* xpath) {
    com::Bstr text;
    if (GetXMLNodeString(text.Out(), node, xpath) != S_OK) return L"<none>";
    return std::wstring(text.View());
}

// Structure of a node as text: namespace and name of elements, their
// attributes sorted (namespace declarations left out), text, children.
inline std::wstring Structure(IXMLDOMNode* node) {
    DOMNodeType type = NODE_INVALID;
    node->get_nodeType(&type);
    // Text and CDATA give the same quoted form, so a comparison does not tell them apart.
    if (type == NODE_TEXT || type == NODE_CDATA_SECTION) {
        com::Bstr text;
        node->get_text(text.Out());
        return L"'" + std::wstring(text.View()) + L"'";
    }
    std::wstring out;
    if (type == NODE_ELEMENT) {
        com::Bstr ns, name;
        node->get_namespaceURI(ns.Out());
        node->get_baseName(name.Out());
        out = L"{" + std::wstring(ns.View()) + L"}" + std::wstring(name.View()) + L"[";
        com::ComPtr<IXMLDOMNamedNodeMap> attributes;
        node->get_attributes(attributes.Out());
        LONG count = 0;
        if (attributes) attributes->get_length(&count);
        std::vector<std::wstring> items;
        for (LONG i = 0; i < count; ++i) {
            com::ComPtr<IXMLDOMNode> a;
            if (FAILED(attributes->get_item(i, a.Out())) || !a) continue;  // some hosts fail on declarations
            com::Bstr an, ans, av;
            a->get_nodeName(an.Out());
            // Declarations are skipped because the namespace URI is already written with each
            // name. Two documents that differ only in their prefixes therefore compare equal.
            if (an.View() == L"xmlns" || an.View().substr(0, 6) == L"xmlns:") continue;
            a->get_namespaceURI(ans.Out());
            a->get_baseName(an.Out());
            a->get_text(av.Out());
            items.push_back(L"{" + std::wstring(ans.View()) + L"}" + std::wstring(an.View()) + L"=" +
                            std::wstring(av.View()));
        }
        // Attribute order has no meaning in XML, so sorting keeps it from affecting the
        // comparison.
        std::sort(items.begin(), items.end());
        for (auto& i : items) out += i + L";";
        out += L"]";
    }
    // An element a without a namespace, with x="1" and the text t, becomes {}a[{}x=1;]('t').
    out += L"(";
    com::ComPtr<IXMLDOMNode> child;
    node->get_firstChild(child.Out());
    while (child) {
        DOMNodeType ct = NODE_INVALID;
        child->get_nodeType(&ct);
        // Comments and processing instructions are left out here and so never cause a difference.
        if (ct == NODE_ELEMENT || ct == NODE_TEXT || ct == NODE_CDATA_SECTION) out += Structure(child.get());
        com::ComPtr<IXMLDOMNode> next;
        child->get_nextSibling(next.Out());
        child = std::move(next);
    }
    return out + L")";
}

// Starts at the root element, so the XML declaration and anything else beside the root does not
// count. A document without a root, as after a failed parse, gives "<empty>".
inline std::wstring DocumentStructure(IXMLDOMDocument* doc) {
    com::ComPtr<IXMLDOMElement> root;
    doc->get_documentElement(root.Out());
    if (!root) return L"<empty>";
    com::ComPtr<IXMLDOMNode> node;
    root.As(node);
    return Structure(node.get());
}

}  // namespace xmltest
