/*
 * Keeps channel objects in a vector of id and object pairs and offers them through two interfaces:
 * one keyed by id for the DTM's own use, one that also accepts an index from 1. Both ways of
 * reading end in Lookup. Enumeration does not walk the live vector: GetEnumerator copies the
 * objects into a CVariantEnumerator, so later Add or Remove calls do not disturb a walk in
 * progress. Nothing here locks the vector.
 */
#include "ChannelCollection.h"

#include "com/Variant.h"
#include "com/VariantChange.h"

namespace {

// A snapshot of VARIANTs handed out one after the other.
class CVariantEnumerator : public com::ObjectRoot, public IEnumVARIANT {
public:
    // The map offers IEnumVARIANT as this class's interface.
    static std::span<const com::InterfaceEntry> Interfaces() {
        static const com::InterfaceEntry map[] = {com::Entry<CVariantEnumerator, IEnumVARIANT>()};
        return map;
    }
    static HRESULT Make(std::vector<com::Variant> items, size_t position, IEnumVARIANT** out) {
        IEnumVARIANT* e = nullptr;
        HRESULT hr = com::Object<CVariantEnumerator>::Create(nullptr, IID_IEnumVARIANT, reinterpret_cast<void**>(&e));
        if (FAILED(hr)) return hr;
        // The downcast is valid because Create has just built this very class; items_ and
        // position_ are filled in before the caller sees the object.
        auto* self = static_cast<CVariantEnumerator*>(e);
        self->items_ = std::move(items);
        self->position_ = position;
        *out = e;
        return S_OK;
    }

    STDMETHODIMP Next(ULONG count, VARIANT* out, ULONG* fetched) override {
        if (out == nullptr) return E_POINTER;
        // A caller that asks for one element can tell the outcome from S_OK or S_FALSE; for more
        // it needs the count.
        if (count > 1 && fetched == nullptr) return E_INVALIDARG;
        ULONG n = 0;
        while (n < count && position_ < items_.size()) {
            // VariantCopy clears its target first, so the caller's uninitialised memory must be
            // made a valid empty VARIANT.
            VariantInit(&out[n]);
            HRESULT hr = VariantCopy(&out[n], &items_[position_]);
            if (FAILED(hr)) {
                // On failure the caller receives no elements, so the copies already made are
                // released here.
                for (ULONG i = 0; i < n; ++i) VariantClear(&out[i]);
                if (fetched) *fetched = 0;
                return hr;
            }
            ++n;
            ++position_;
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG count) override {
        // position_ does not pass items_.size(), so this cannot wrap. With 3 items at position 1,
        // Skip(5) finds 2 left, moves to 3 and returns S_FALSE.
        size_t left = items_.size() - position_;
        position_ += count < left ? count : left;
        return count <= left ? S_OK : S_FALSE;
    }
    STDMETHODIMP Reset() override {
        position_ = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumVARIANT** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        // The clone gets its own copy of the items and starts at the current position, not at the
        // beginning.
        return com::ComGuard([&] { return Make(items_, position_, out); });
    }

protected:
    CVariantEnumerator() = default;
    ~CVariantEnumerator() = default;

private:
    std::vector<com::Variant> items_;
    size_t position_ = 0;
};

// Unwraps one level of reference to a VARIANT. A null BSTR counts as the empty id, and false tells
// Lookup that the key is no text and may be an index.
bool KeyText(const VARIANT& key, std::wstring& text) {
    const VARIANT* v = &key;
    if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal != nullptr) v = v->pvarVal;
    if (v->vt != VT_BSTR) return false;
    text.assign(v->bstrVal ? v->bstrVal : L"", SysStringLen(v->bstrVal));
    return true;
}

}  // namespace

// Both dispatch bases bring an IDispatch, so the map must name the one to answer with: the FDT
// channel collection's.
std::span<const com::InterfaceEntry> CChannelCollection::Interfaces() {
    static const com::InterfaceEntry map[] = {
        com::Entry<CChannelCollection, IqxFdtCollection>(),
        com::Entry<CChannelCollection, IFdtChannelCollection>(),
        com::Entry<CChannelCollection, IDispatch, IFdtChannelCollection>(),
    };
    return map;
}

HRESULT CChannelCollection::Make(IUnknown** collection) {
    return com::Object<CChannelCollection>::Create(nullptr, IID_IUnknown, reinterpret_cast<void**>(collection));
}

HRESULT CChannelCollection::Lookup(const VARIANT& key, bool byIndex, IUnknown** item) {
    if (item == nullptr) return E_POINTER;
    *item = nullptr;
    return com::ComGuard([&]() -> HRESULT {
        std::wstring text;
        // Text is taken as an id even when byIndex is set: the string "2" finds the channel with
        // that id, not the second one.
        if (KeyText(key, text)) {
            for (auto& [id, object] : items_)
                if (id == text) return object.CopyTo(item);
            return E_INVALIDARG;
        }
        if (!byIndex) return E_INVALIDARG;
        com::Variant index;
        HRESULT hr = com::ChangeType(&index, &key, 0, VT_I4);
        if (FAILED(hr)) return hr;
        // With two channels, 2 selects items_[1], while 0 and 3 are refused. The lower bound
        // matters because 0 - 1 would wrap.
        if (index.lVal < 1 || static_cast<size_t>(index.lVal) > items_.size()) return E_INVALIDARG;
        return items_[static_cast<size_t>(index.lVal) - 1].second.CopyTo(item);
    });
}

STDMETHODIMP CChannelCollection::Item(VARIANT* key, IUnknown** item) {
    if (key == nullptr) return E_POINTER;
    return Lookup(*key, false, item);
}

STDMETHODIMP CChannelCollection::Add(IUnknown* item, VARIANT* key) {
    if (item == nullptr || key == nullptr) return E_POINTER;
    return com::ComGuard([&]() -> HRESULT {
        std::wstring text;
        if (!KeyText(*key, text)) return E_INVALIDARG;
        // Ids are compared exactly, including case, and a duplicate is refused rather than
        // replaced.
        for (auto& entry : items_)
            if (entry.first == text) return E_INVALIDARG;
        items_.emplace_back(std::move(text), com::ComPtr<IUnknown>(item));
        return S_OK;
    });
}

STDMETHODIMP CChannelCollection::Remove(VARIANT* key) {
    if (key == nullptr) return E_POINTER;
    return com::ComGuard([&]() -> HRESULT {
        std::wstring text;
        if (!KeyText(*key, text)) return E_INVALIDARG;
        for (auto it = items_.begin(); it != items_.end(); ++it) {
            if (it->first == text) {
                // Released after it has left the list.
                com::ComPtr<IUnknown> gone = std::move(it->second);
                items_.erase(it);
                return S_OK;
            }
        }
        return E_INVALIDARG;
    });
}

STDMETHODIMP CChannelCollection::GetItem(VARIANT index, IUnknown** channel) { return Lookup(index, true, channel); }

STDMETHODIMP CChannelCollection::GetCount(LONG* count) {
    if (count == nullptr) return E_POINTER;
    *count = static_cast<LONG>(items_.size());
    return S_OK;
}

STDMETHODIMP CChannelCollection::GetEnumerator(IUnknown** enumerator) {
    if (enumerator == nullptr) return E_POINTER;
    *enumerator = nullptr;
    return com::ComGuard([&]() -> HRESULT {
        std::vector<com::Variant> items;
        for (auto& entry : items_) {
            com::Variant v;
            IDispatch* dispatch = nullptr;
            // An object without IDispatch is left out, so a walk can yield fewer elements than
            // GetCount reports.
            if (FAILED(entry.second->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch))) ||
                dispatch == nullptr)
                continue;
            // v takes over the reference that QueryInterface returned, so no further AddRef is
            // made.
            v.vt = VT_DISPATCH;
            v.pdispVal = dispatch;
            items.push_back(std::move(v));
        }
        IEnumVARIANT* e = nullptr;
        HRESULT hr = CVariantEnumerator::Make(std::move(items), 0, &e);
        if (FAILED(hr)) return hr;
        *enumerator = e;
        return S_OK;
    });
}
