// A COM object that owns a parameter handler and records what the handler
// asks of its owner: audit records, page properties, change notices and the
// update bracket.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "../../platform/com/ObjectRoot.h"
#include "CqxFDT_ParameterHandlerImpl.h"

// The class passes itself to the handler template, which can then reach these methods without
// virtual calls, so names and signatures have to fit what the template uses. Most owner calls
// write into public vectors or counters, and the switches and result fields let a test play a
// missing audit trail, a missing container or a failing broadcast.
class CRecordingOwner : public com::ObjectRoot, public CqxFDT_ParameterHandlerImpl<CRecordingOwner> {
public:
    // IDispatch is listed with IqxFdtParameterHandler4 as the base to go through, since more than
    // one interface in the map brings its own IDispatch. The table is static, so the returned span
    // stays valid.
    static std::span<const com::InterfaceEntry> Interfaces() {
        static const com::InterfaceEntry map[] = {
            com::Entry<CRecordingOwner, IqxFdtParameterHandler4>(),
            com::Entry<CRecordingOwner, IqxFdtParameterInfo>(),
            com::Entry<CRecordingOwner, IqxFdtParameterValidation>(),
            com::Entry<CRecordingOwner, IqxFdtParametersImportExport>(),
            com::Entry<CRecordingOwner, IDispatch, IqxFdtParameterHandler4>(),
        };
        return map;
    }

    struct Audit {
        std::wstring description, head, oldText, newText;
    };
    struct Property {
        LONG property;
        com::Variant value;
    };

    // Decides how the handler treats its owner: the begin and end events of an update are expected
    // only when this is true.
    bool dtm = false;
    bool hasAuditTrail = true;
    bool hasContainer = true;
    // Returned after the property has been recorded, so a failing broadcast still appears in
    // events.
    HRESULT broadcastResult = S_OK;
    std::vector<Audit> audits;
    std::vector<Property> properties;
    std::vector<std::wstring> events;  // order of owner calls
    std::vector<std::wstring> traces;
    int changeNotices = 0;

    bool IsDtmParameterOwner() const { return dtm; }
    // Without an audit trail the call gives E_NOINTERFACE and records nothing. The handler is
    // expected to carry on with the value change.
    HRESULT WriteAuditRecord(BSTR description, BSTR head, BSTR oldText, BSTR newText) {
        if (!hasAuditTrail) return E_NOINTERFACE;
        audits.push_back({Text(description), Text(head), Text(oldText), Text(newText)});
        events.push_back(L"audit");
        return S_OK;
    }
    HRESULT BroadcastActiveXProperty(LONG property, const VARIANT& value) {
        if (!hasContainer) return E_NOINTERFACE;
        // The value is kept in a Variant of its own, so that a test can still look into the array
        // after the handler's call is over.
        properties.push_back({property, com::Variant(value)});
        events.push_back(L"property " + std::to_wstring(property));
        return broadcastResult;
    }
    void OnPersistentParameterChanged() {
        ++changeNotices;
        events.push_back(L"changed");
    }
    HRESULT BeginEndParameterUpdate(bool begin) {
        events.push_back(begin ? L"begin" : L"end");
        return S_OK;
    }
    void OnTraceMessage(BSTR text) { traces.push_back(Text(text)); }
    struct Progress {
        ULONG done, count;
        std::wstring text;
    };
    std::vector<Progress> progress;
    void ReportUploadProgress(ULONG done, ULONG count, BSTR text) { progress.push_back({done, count, Text(text)}); }
    // The DTM's side of the change notification.
    int modifiedCalls = 0;
    bool modified = false;
    bool updateOpen = false;
    bool frameEvents = true;
    std::wstring systemTag = L"SYS";
    std::wstring channelText;
    std::vector<std::wstring> changeDocuments;
    int notices = 0, unlocks = 0;
    bool channelsModified = true;
    void SetDataModified(bool m) {
        ++modifiedCalls;
        modified = m;
    }
    HRESULT GetOwnerSystemTag(BSTR* tag) {
        *tag = SysAllocString(systemTag.c_str());
        return S_OK;
    }
    bool IsParameterUpdateOpen() { return updateOpen; }
    void SendModifiedNotice(BSTR) { ++notices; }
    bool HasFrameEvents() { return frameEvents; }
    HRESULT SaveChannelCollectionText(BSTR* text) {
        *text = SysAllocStringLen(channelText.data(), static_cast<UINT>(channelText.size()));
        return S_OK;
    }
    void SendChangeDocument(BSTR document) { changeDocuments.push_back(Text(document)); }
    void SetChannelsModified(bool m) { channelsModified = m; }
    void UnlockDataSet() { ++unlocks; }

    HRESULT dtmStateResult = E_NOINTERFACE;
    LONG dtmState = 0;
    HRESULT GetOwnerDtmState(LONG* state) {
        // The state is written only on success; with the default E_NOINTERFACE the caller's
        // variable stays as it was.
        if (SUCCEEDED(dtmStateResult)) *state = dtmState;
        return dtmStateResult;
    }

    // Hook of kind 5 and 6 for the chain's order.
    static HRESULT RecordHook5(IUnknown*, ULONG) { return (current_->events.push_back(L"hook5"), S_OK); }
    static HRESULT RecordHook6(IUnknown*, ULONG) { return (current_->events.push_back(L"hook6"), S_OK); }
    static inline CRecordingOwner* current_ = nullptr;

    using CqxFDT_ParameterHandlerImpl::m_transfer;
    using CqxFDT_ParameterHandlerImpl::m_relations;

protected:
    CRecordingOwner() = default;

private:
    // A null BSTR becomes an empty string. The length comes from SysStringLen, so embedded NULs
    // are kept.
    static std::wstring Text(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }
};

// The parameters the tests use, shaped like the DTM's.
inline void DefineTestParameters(CRecordingOwner& owner) {
    using paramhandler::ParameterDefinition;
    using paramhandler::NumericLimits;
    // One definition object is reused, so a field that is not set again carries over from the
    // block before: parameter 1009 is a VT_BSTR only because 990 set that type.
    ParameterDefinition d;
    d.target = &owner.Parameters();
    d.persistent = 1;
    d.flags = 0x71;
    d.accessLevel = 2;

    d.id = 1002;
    d.name = "Polling address";
    d.valueType = VT_UI1;
    // The limits are lower, upper, default and value: 5 to 20, starting at 5.
    owner.DefineNumericParameter(d, NumericLimits{5, 20, 5, 5});

    d.id = 1004;
    d.name = "Timeout";
    d.valueType = VT_R8;
    // Equal limits mean that no range is checked, so even -1e9 is valid for this parameter.
    owner.DefineNumericParameter(d, NumericLimits{0, 0, 1.5, 1.5});

    d.id = 990;
    d.name = "Tag";
    d.valueType = VT_BSTR;
    // For a text the limits are lengths given as text, here 0 to 100 characters.
    d.lower = "0";
    d.upper = "100";
    d.defaultValue = d.value = "TAG";
    owner.DefineStringParameter(d);

    d.id = 1009;
    d.name = "qx VKT - HART Channel";
    // Empty limits are stored as "0", which leaves only the empty text valid in a later
    // validation.
    d.lower = d.upper = "";
    d.defaultValue = d.value = "qx VKT - HART Channel";
    owner.DefineStringParameter(d);

    // A device parameter.
    d.id = 2000;
    // Class 1 would carry over to definitions added below this one, so a new parameter of another
    // class has to set parClass again.
    d.parClass = 1;
    d.name = "Device count";
    d.valueType = VT_UI2;
    owner.DefineNumericParameter(d, NumericLimits{0, 100, 1, 1});
}
