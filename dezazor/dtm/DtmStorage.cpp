/*
 * Moves a DTM's data set between the live object and a stream or property bag, and copies data
 * sets within the frame's store. StorageParts joins the two owners of the data for the dtmdataset
 * functions: DtmStorage has the device type, the StorageHost the parameters, channels and state. A
 * load first takes a snapshot, reads, checks the device type with the host and puts the snapshot
 * back on failure; Stored is called after the last check. PrepareWorkingCopy deletes the old
 * working copy and fills a new one through CopyDataSet, which calls itself for the children.
 */
#include "DtmStorage.h"

#include <string>
#include <vector>

#include "DtmDataSet.h"
#include "VariantConvert.h"
#include "XmlHelpers.h"
#include "com/ComGuard.h"
#include "com/ComPtr.h"
#include "com/Variant.h"

namespace dtm {

namespace {

// The data set's stream parts: the device type here, the rest in the host.
class StorageParts final : public dtmdataset::Parts {
public:
    StorageParts(DtmStorage& storage, StorageHost& host) : storage_(storage), host_(host) {}

    BSTR DeviceTypeDocument() override { return storage_.DeviceType(); }
    void SetDeviceTypeDocument(BSTR text) override { storage_.SetDeviceType(com::Bstr::CopyOf(text)); }
    void SetFormatFlags(bool extended, bool priv) override { host_.SetFormatFlags(extended, priv); }
    HRESULT SaveParameters(IStream* s, VARIANT_BOOL* ok) override { return host_.SaveParameters(s, ok); }
    HRESULT LoadParameters(IStream* s, VARIANT_BOOL* ok) override { return host_.LoadParameters(s, ok); }
    HRESULT SaveChannels(IStream* s, VARIANT_BOOL* ok) override { return host_.SaveChannels(s, ok); }
    HRESULT LoadChannels(IStream* s, VARIANT_BOOL* ok) override { return host_.LoadChannels(s, ok); }
    ULONG DataSetState() override { return host_.DataSetState(); }
    void SetDataSetState(ULONG state) override { host_.SetDataSetState(state); }
    // This snapshot is the reader's own, beside the one that Load and LoadFromBag take; theirs
    // also covers the checks made after the data set has been read.
    void BeginLoad() override { kept_ = storage_.Take(); }
    void AbortLoad() override { storage_.Restore(kept_); }

private:
    DtmStorage& storage_;
    StorageHost& host_;
    DtmStorage::Snapshot kept_;
};

// The elements of a one-dimensional array VARIANT (empty: none).
HRESULT Elements(const VARIANT& v, std::vector<com::Variant>& out) {
    out.clear();
    if ((v.vt & VT_ARRAY) == 0 || v.parray == nullptr) return E_INVALIDARG;
    LONG lower = 0, upper = -1;
    HRESULT hr = SafeArrayGetLBound(v.parray, 1, &lower);
    if (SUCCEEDED(hr)) hr = SafeArrayGetUBound(v.parray, 1, &upper);
    if (FAILED(hr)) return hr;
    const VARTYPE element = v.vt & VT_TYPEMASK;
    // The bounds are inclusive. An array without elements has bounds such as 0 and -1, so the loop
    // is skipped and the answer is S_OK with an empty list.
    for (LONG i = lower; i <= upper; ++i) {
        com::Variant item;
        if (element == VT_VARIANT) {
            hr = SafeArrayGetElement(v.parray, &i, &item);
        } else if (element == VT_BSTR) {
            BSTR b = nullptr;
            hr = SafeArrayGetElement(v.parray, &i, &b);
            if (SUCCEEDED(hr)) {
                item.vt = VT_BSTR;
                item.bstrVal = b;
            }
        } else {
            hr = DISP_E_BADVARTYPE;
        }
        if (FAILED(hr)) return hr;
        out.push_back(std::move(item));
    }
    return S_OK;
}

HRESULT VariantText(const VARIANT& v, std::wstring& text) {
    com::Variant t;
    // A bitwise copy that is not cleared here, so its string or array still belongs to v.
    VARIANT source = v;
    HRESULT hr = ChangeVariantType(&t, &source, VT_BSTR, LOCALE_USER_DEFAULT, 0);
    if (FAILED(hr)) return hr;
    if (t.vt != VT_BSTR) return E_FAIL;
    // SysStringLen gives 0 for a null BSTR, so that becomes empty text, and the explicit length
    // keeps embedded nulls.
    text.assign(t.bstrVal ? t.bstrVal : L"", SysStringLen(t.bstrVal));
    return S_OK;
}

com::Variant NameArray(std::initializer_list<const wchar_t*> names) {
    SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(names.size()));
    com::Variant out;
    if (a == nullptr) return out;
    LONG i = 0;
    for (const wchar_t* n : names) {
        com::Variant v(n);
        SafeArrayPutElement(a, &i, &v);
        ++i;
    }
    out.vt = VT_ARRAY | VT_VARIANT;
    out.parray = a;
    return out;
}

constexpr wchar_t kWorkingCopy[] = L"WORKING_COPY";

}  // namespace

HRESULT ParseDeviceTypeElement(BSTR element, IXMLDOMDocument2** document) {
    if (document == nullptr) return E_POINTER;
    *document = nullptr;
    const std::wstring_view text(element ? element : L"", SysStringLen(element));
    // The loader below gets a null-terminated string. An embedded null would cut the text there,
    // closing FDT tag included, so such text is answered with S_FALSE before parsing.
    if (text.find(L'\0') != std::wstring_view::npos) return S_FALSE;
    const std::wstring wrapped = L"<FDT xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">" + std::wstring(text) + L"</FDT>";
    com::ComPtr<IXMLDOMDocument2> doc;
    VARIANT_BOOL parsed = VARIANT_FALSE;
    if (FAILED(LoadPlainXMLDocument(wrapped.c_str(), doc.Out(), &parsed)) || parsed != VARIANT_TRUE) return S_FALSE;
    *document = doc.Detach();
    return S_OK;
}

// ------------------------------------------------------------ snapshot

DtmStorage::Snapshot DtmStorage::Take() {
    Snapshot s;
    s.kept = host_.Keep();
    s.deviceType = com::Bstr::CopyOf(deviceType_);
    return s;
}

// Moves the device type out of the snapshot, so a snapshot serves for one restore. The flags are
// not in it: loadedFromStorage_ changes after the last check of a load.
void DtmStorage::Restore(Snapshot& s) {
    deviceType_ = std::move(s.deviceType);
    host_.Restore(s.kept);
}

// ------------------------------------------------------------ stream and property bag

HRESULT DtmStorage::Load(IStream* stream, bool propertyMap) {
    Snapshot before = Take();
    StorageParts parts(*this, host_);
    VARIANT_BOOL loaded = VARIANT_FALSE;
    HRESULT hr = dtmdataset::LoadFromStream(stream, parts, &loaded);
    // The block follows the data set in the stream, so it is read once the data set is through and
    // the stream stands behind it.
    if (SUCCEEDED(hr) && loaded == VARIANT_TRUE && propertyMap) hr = dtmdataset::ReadPropertyMapBlock(stream);
    if (SUCCEEDED(hr) && loaded == VARIANT_TRUE && !host_.OffersDeviceType(deviceType_.get())) hr = E_FAIL;
    if (FAILED(hr) || loaded != VARIANT_TRUE) {
        Restore(before);
        return FAILED(hr) ? hr : E_FAIL;
    }
    loadedFromStorage_ = true;
    host_.Stored();
    return S_OK;
}

HRESULT DtmStorage::Save(IStream* stream) {
    StorageParts parts(*this, host_);
    VARIANT_BOOL saved = VARIANT_FALSE;
    HRESULT hr = dtmdataset::SaveToStream(stream, parts, &saved);
    // Both failure exits come before Stored, so a save that did not go through is not reported to
    // the host as stored.
    if (FAILED(hr)) return hr;
    if (saved != VARIANT_TRUE) return E_FAIL;
    host_.Stored();
    return S_OK;
}

HRESULT DtmStorage::LoadFromBag(IPropertyBag* bag, IErrorLog* log) {
    Snapshot before = Take();
    HRESULT hr = LoadBag(bag, log);
    if (FAILED(hr)) Restore(before);
    return hr;
}

HRESULT DtmStorage::LoadBag(IPropertyBag* bag, IErrorLog* log) {
    StorageParts parts(*this, host_);
    HRESULT hr = dtmdataset::LoadFromPropertyBag(bag, log, parts);
    // S_FALSE counts as a failure: it becomes E_FAIL, so that LoadFromBag sees it and restores.
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
    if (!host_.OffersDeviceType(deviceType_.get())) return E_FAIL;
    loadedFromStorage_ = true;
    host_.Stored();
    return S_OK;
}

HRESULT DtmStorage::SaveToBag(IPropertyBag* bag) {
    StorageParts parts(*this, host_);
    HRESULT hr = dtmdataset::SaveToPropertyBag(bag, parts);
    if (SUCCEEDED(hr)) host_.Stored();
    return hr;
}

// ------------------------------------------------------------ working copies

HRESULT DtmStorage::PrepareWorkingCopy(DeviceDataSetAccess* store) {
    com::Variant workingCopy(kWorkingCopy), empty;
    VARIANT_BOOL exists = VARIANT_FALSE, flag = VARIANT_FALSE;
    store->DataSetExists(workingCopy, &exists, &flag);
    // The old copy goes before the top level is listed; otherwise it would be among the sets to
    // copy and end up inside the new one.
    if (exists != VARIANT_FALSE) store->DeleteDataSet(workingCopy, &flag);
    com::Variant top;
    HRESULT hr = store->GetChildren(empty, &top, &flag);
    if (FAILED(hr)) return hr;
    if (top.vt == VT_EMPTY || (top.vt & VT_ARRAY) == 0 || top.parray == nullptr) return S_OK;
    std::vector<com::Variant> elements;
    hr = Elements(top, elements);
    if (FAILED(hr)) return hr;
    if (elements.empty()) return S_OK;
    hr = store->CreateDataSet(workingCopy, empty, empty, empty, &flag);
    if (FAILED(hr)) return hr;
    for (const com::Variant& element : elements) {
        std::wstring text;
        hr = VariantText(element, text);
        if (FAILED(hr)) return hr;
        // The result is dropped, so one data set that cannot be copied does not hold up the rest.
        // A set "Valve" gets the marker "Valve_DIALOG_COPY", which passes the filter in
        // CopyDataSet, and is stored as "Valve_COPY" below WORKING_COPY.
        com::ComGuard([&] {
            return CopyDataSet(store, element, workingCopy, com::Variant((text + L"_DIALOG_COPY").c_str()));
        });
    }
    return S_OK;
}

// Copies source below parent as its id plus "_COPY", then its children below the copy. A set is
// taken when the marker holds "_DIALOG_COPY", the copy's id holds the device type's name, or its
// type property is "base". One that fails all three ends the walk, so its children are not looked
// at.
HRESULT DtmStorage::CopyDataSet(DeviceDataSetAccess* store, const VARIANT& source, const VARIANT& parent,
                                const VARIANT& marker) {
    std::wstring sourceText, markerText;
    HRESULT hr = VariantText(source, sourceText);
    if (SUCCEEDED(hr)) hr = VariantText(marker, markerText);
    if (FAILED(hr)) return hr;
    const std::wstring copyId = sourceText + L"_COPY";
    VARIANT_BOOL flag = VARIANT_FALSE;
    bool base = false;
    {
        com::Variant values;
        std::vector<com::Variant> type;
        std::wstring text;
        if (SUCCEEDED(store->GetProperties(source, NameArray({L"type"}), &values, &flag)) &&
            SUCCEEDED(Elements(values, type)) && !type.empty() && SUCCEEDED(VariantText(type[0], text)))
            base = text == L"base";
    }
    com::ComPtr<IXMLDOMDocument2> doc;
    if (ParseDeviceTypeElement(deviceType_.get(), doc.Out()) != S_OK) return S_FALSE;
    com::Bstr name;
    if (GetXMLNodeString(name.Out(), doc.get(), L"FDT/fdt:DtmDeviceType/fdt:VersionInformation/@name") != S_OK)
        name = com::Bstr();
    // An empty name is ruled out first, since a search for empty text succeeds in any string.
    const bool named = name.Length() != 0 && copyId.find(name.View()) != std::wstring::npos;
    if (markerText.find(L"_DIALOG_COPY") == std::wstring::npos && !named && !base) return S_OK;

    com::Variant copy(copyId.c_str()), names = NameArray({L"name", L"path", L"treegroup_id"}), values;
    store->GetProperties(source, names, &values, &flag);
    store->CreateDataSet(copy, parent, names, values, &flag);
    com::Variant data;
    data.vt = VT_ARRAY | VT_VARIANT;
    // A null array marks the value as unset: when the store leaves data untouched, the test below
    // sees it and writes nothing to the copy.
    data.parray = nullptr;
    store->GetDataSetValue(source, &data, &flag);
    if (data.vt != VT_EMPTY && !((data.vt & VT_ARRAY) && data.parray == nullptr))
        store->SetDataSetValue(copy, data, &flag);
    com::Variant children;
    hr = store->GetChildren(source, &children, &flag);
    if (FAILED(hr)) return hr;
    std::vector<com::Variant> elements;
    if (children.vt != VT_EMPTY && SUCCEEDED(Elements(children, elements))) {
        for (const com::Variant& child : elements) {
            std::wstring text;
            hr = VariantText(child, text);
            if (FAILED(hr)) return hr;
            // A child "P1" gets the marker "P1_COPY", without "_DIALOG_COPY", so its name or type
            // has to let it through. As at the top level, a failed copy does not stop its
            // siblings.
            com::ComGuard([&] { return CopyDataSet(store, child, copy, com::Variant((text + L"_COPY").c_str())); });
        }
    }
    return S_OK;
}

}  // namespace dtm
