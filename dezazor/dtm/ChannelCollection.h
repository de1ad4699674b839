// The collection that keeps the DTM's channel objects under their channel
// ids and hands them to the frame as the FDT channel collection.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "com/ComPtr.h"
#include "com/DispatchImpl.h"
#include "com/ObjectRoot.h"
#include "qxFdtInterfaces.h"

class CChannelCollection : public com::ObjectRoot,
                           public com::DispatchImpl<IqxFdtCollection>,
                           public com::DispatchImpl<IFdtChannelCollection> {
public:
    static std::span<const com::InterfaceEntry> Interfaces();
    // A new, empty collection answering IUnknown.
    static HRESULT Make(IUnknown** collection);

    // IqxFdtCollection: keyed by the channel id (VT_BSTR)
    STDMETHODIMP Item(VARIANT* key, IUnknown** item) override;
    STDMETHODIMP Reserved8() override { return E_NOTIMPL; }
    STDMETHODIMP Reserved9() override { return E_NOTIMPL; }
    STDMETHODIMP Reserved10() override { return E_NOTIMPL; }
    STDMETHODIMP Add(IUnknown* item, VARIANT* key) override;
    STDMETHODIMP Remove(VARIANT* key) override;
    // IFdtChannelCollection: by index from 1, or by id
    STDMETHODIMP GetItem(VARIANT index, IUnknown** channel) override;
    STDMETHODIMP GetCount(LONG* count) override;
    STDMETHODIMP GetEnumerator(IUnknown** enumerator) override;

protected:
    CChannelCollection() = default;
    ~CChannelCollection() = default;

private:
    HRESULT Lookup(const VARIANT& key, bool byIndex, IUnknown** item);

    std::vector<std::pair<std::wstring, com::ComPtr<IUnknown>>> items_;
};
