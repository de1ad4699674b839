// The user's level and what follows from it: the Config call (the user
// information, the level, the writable bits, the parameters' invalid flags)
// and the device-type model taken from the kept device-type element. The
// parameter handler, the translation document and the channels are reached
// through UserLevelHost.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <map>

#include "CParamCollection.h"
#include "DtmLife.h"
#include "DtmStorage.h"
#include "MsxmlClasses.h"

namespace dtm {

class UserLevelHost {
public:
    virtual ~UserLevelHost() = default;
    virtual const CParamCollection& Parameters() = 0;
    // A document from the frame, parsed as the DTM parses documents.
    virtual HRESULT ParseDocument(BSTR xml, IXMLDOMDocument2** document, VARIANT_BOOL* ok) = 0;
    virtual HRESULT GetParameterFields(ULONG id, ULONG mask, ParInfo* info) = 0;
    virtual HRESULT SetParameterFields(ULONG id, ULONG mask, const ParInfo& info) = 0;
    virtual HRESULT ValidateParameter(ULONG id, const VARIANT& value, LONG* status) = 0;
    virtual HRESULT SetParameterFlags(ULONG id, ULONG flags) = 0;
    // The DTM tag, set without marking the data set modified.
    virtual HRESULT SetTagQuietly(const VARIANT& tag) = 0;
    virtual void SetDtmState(LONG state) = 0;
    // Every relation clause once, reading nothing from the device.
    virtual void EvaluateRelations() = 0;
    virtual void BroadcastChannelEvent(LONG id, const VARIANT& value) = 0;
    // The loaded translation document, or null.
    virtual IXMLDOMDocument2* TranslationDocument() = 0;
    virtual void SetDeviceModel(ULONG model) = 0;
};

class DtmUserLevel {
public:
    DtmUserLevel(UserLevelHost& host, DtmLife& life, DtmStorage& storage)
        : host_(host), life_(life), storage_(storage) {}

    // Keeps each parameter's writable bit as its definition gives it.
    void NoteDefined();
    // IDtm::Config, after the argument check.
    HRESULT Config(BSTR userInformation, VARIANT_BOOL* result);
    // The level named by text; the writable bits follow it.
    HRESULT SetLevel(const VARIANT& text);

private:
    HRESULT ConfigBase(BSTR userInformation, VARIANT_BOOL* result);
    void ApplyDeviceTypeModel(IXMLDOMDocument2* deviceType);

    UserLevelHost& host_;
    DtmLife& life_;
    DtmStorage& storage_;
    std::map<ULONG, bool> definedWritable_;
};

}  // namespace dtm
