// The DTM's diagnosis: verification of its parameters, the compare with
// another instance (the partner the frame's topology hands over, kept
// between InitCompare and ReleaseCompare), the compare with the device and
// the device status. The parameter handler and the progress reports are
// reached through DiagnosisHost.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <functional>

#include "CParamCollection.h"
#include "DtmFrame.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "qxFdtInterfaces.h"

namespace dtm {

class DiagnosisHost {
public:
    virtual ~DiagnosisHost() = default;
    // The parameter handler's parameters.
    virtual const CParamCollection& Parameters() = 0;
    // The DTM's own unknown: its validation, device-value and data-set interfaces.
    virtual IUnknown* Own() = 0;
    virtual void ShowProgress(short percent, short flags) = 0;
    // Toolkit message 2002 ("invalid parameters") as a trace.
    virtual void TraceInvalidParameters() = 0;
};

class DtmDiagnosis {
public:
    DtmDiagnosis(DiagnosisHost& host, DtmFrame& frame) : host_(host), frame_(frame) {}

    HRESULT Verify(VARIANT_BOOL* valid);
    HRESULT InitCompare(BSTR systemTag, VARIANT_BOOL* ok);
    HRESULT Compare(VARIANT_BOOL* equal);
    HRESULT ReleaseCompare(VARIANT_BOOL* ok);
    // The checked persistent parameters against the device.
    HRESULT CompareDevice(BSTR* errorDocument, VARIANT_BOOL* equal);
    // The same for the parameters of a data set and its children.
    HRESULT CompareDataSet(const VARIANT& dataSet, BSTR* errorDocument, VARIANT_BOOL* equal);
    // The online compare and device status documents; online: the DTM reached state 12.
    HRESULT OnlineCompareDocument(bool online, BSTR* document);
    HRESULT DeviceStatusDocument(bool online, BSTR* document);

private:
    HRESULT DeviceStatusCheck(ULONG* status);
    // Reads the device value of each parameter that selected takes, in id
    // order with progress; read gets the parameter and its value (null when
    // the read failed) and answers whether to go on. Without the DTM's
    // device-value reader nothing is read.
    void ReadDeviceValues(bool (*selected)(const ParInfo&),
                          const std::function<bool(const ParInfo&, const VARIANT*)>& read);

    DiagnosisHost& host_;
    DtmFrame& frame_;
    bool compareReady_ = false;
    bool compareRunning_ = false;
    com::Bstr compareTag_;
    com::ComPtr<IqxFdtParameterInfo> comparePartner_;
};

}  // namespace dtm
