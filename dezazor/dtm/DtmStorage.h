// The DTM's data set: the device-type document, the dirty and modified
// marks, whether it came from storage, its stream and property-bag forms
// with a failed load changing nothing, and its copies in the frame's data-set
// store. The parameter handler and the channel container are reached through
// StorageHost.
#pragma once

#include <windows.h>
#include <objidl.h>
#include <ocidl.h>
#include <msxml2.h>

#include "CParamCollection.h"
#include "ChannelContainer.h"
#include "com/Bstr.h"
#include "qxFdtInterfaces.h"

namespace dtm {

// What the data set needs of the parameter handler and the channel container.
class StorageHost {
public:
    virtual ~StorageHost() = default;
    // Their blocks of the stream.
    virtual HRESULT SaveParameters(IStream* stream, VARIANT_BOOL* ok) = 0;
    virtual HRESULT LoadParameters(IStream* stream, VARIANT_BOOL* ok) = 0;
    virtual HRESULT SaveChannels(IStream* stream, VARIANT_BOOL* ok) = 0;
    virtual HRESULT LoadChannels(IStream* stream, VARIANT_BOOL* ok) = 0;
    virtual void SetFormatFlags(bool extendedFields, bool privateProperties) = 0;
    virtual ULONG DataSetState() = 0;
    virtual void SetDataSetState(ULONG state) = 0;
    // What a failed load puts back.
    struct Kept {
        CParamCollection parameters;
        BYTE storeLimits = 0, storePrivate = 0;
        ULONG dataSetState = 0;
        ChannelContainer::Kept channels;
    };
    virtual Kept Keep() = 0;
    virtual void Restore(Kept& kept) = 0;
    // After a load or save: storage state 0.
    virtual void Stored() = 0;
    // Whether a loaded device-type element is one of the DTM's device types.
    virtual bool OffersDeviceType(BSTR element) = 0;
};

// A kept device-type element (which may lack its prefix declaration) as the
// only child of an FDT element that declares the prefix; S_FALSE when the
// text does not parse so.
HRESULT ParseDeviceTypeElement(BSTR element, IXMLDOMDocument2** document);

class DtmStorage {
public:
    explicit DtmStorage(StorageHost& host) : host_(host) {}

    // The stream form; the property-map block follows when propertyMap is set.
    HRESULT Load(IStream* stream, bool propertyMap);
    HRESULT Save(IStream* stream);
    HRESULT LoadFromBag(IPropertyBag* bag, IErrorLog* log);
    HRESULT SaveToBag(IPropertyBag* bag);

    // The device-type element the DTM was initialised with (may lack its
    // prefix declaration).
    BSTR DeviceType() const { return deviceType_.get(); }
    void SetDeviceType(com::Bstr text) { deviceType_ = std::move(text); }

    bool Dirty() const { return dirty_; }
    void SetDirty(bool dirty) { dirty_ = dirty; }
    bool DataModified() const { return dataModified_; }
    void SetDataModified(bool modified) { dataModified_ = modified; }
    bool LoadedFromStorage() const { return loadedFromStorage_; }
    // The parameter-update bracket. The end answers true when the outermost
    // update has ended with a notice pending (the notice is then due).
    void BeginParameterUpdate() {
        ++updateCount_;
        noticePending_ = true;
    }
    bool EndParameterUpdate() {
        if (updateCount_ > 0) --updateCount_;
        if (!noticePending_ || updateCount_ != 0) return false;
        noticePending_ = false;
        return true;
    }
    bool ParameterUpdateOpen() const { return updateCount_ > 0; }
    // InitNew: a new data set.
    void New() {
        dirty_ = true;
        loadedFromStorage_ = false;
    }

    // The frame's data-set store: the working copy of every top-level data
    // set, and the copy of one data set below parent.
    HRESULT PrepareWorkingCopy(DeviceDataSetAccess* store);
    HRESULT CopyDataSet(DeviceDataSetAccess* store, const VARIANT& source, const VARIANT& parent,
                        const VARIANT& marker);

    struct Snapshot {
        StorageHost::Kept kept;
        com::Bstr deviceType;
    };
    Snapshot Take();
    void Restore(Snapshot& snapshot);

private:
    HRESULT LoadBag(IPropertyBag* bag, IErrorLog* log);

    StorageHost& host_;
    com::Bstr deviceType_;
    bool dataModified_ = true;
    bool dirty_ = false;
    bool loadedFromStorage_ = false;
    ULONG updateCount_ = 0;
    bool noticePending_ = false;
};

}  // namespace dtm
