// The DTM's HART services of IHART_DezaZOR: the scan range and a device
// DTM's address asked through the frame's dialog service, the configured
// modem's id and kind through the DTM's own binding of the driver library,
// and a new device DTM's address page with the wait for its close. The parameter handler and what
// only the DTM object does are reached through ServicesHost.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include "DriverLibraryBinding.h"
#include "DtmFrame.h"
#include "qxFdtInterfaces.h"
#include "win/handles.h"

namespace dtm {

class ServicesHost {
public:
    virtual ~ServicesHost() = default;
    // The DTM's parameter handler (no reference added).
    virtual IqxFdtParameterHandler4* Parameters() = 0;
    virtual void Trace(BSTR text) = 0;
    // User message 161: the configured modem is of another kind.
    virtual HRESULT WrongModemText(BSTR* text) = 0;
    // Opens a DTM function in the frame (IqxFdtActiveXContainer).
    virtual HRESULT OpenFunction(LONG functionId, VARIANT_BOOL* ok) = 0;
};

class DtmHartServices {
public:
    DtmHartServices(ServicesHost& host, DtmFrame& frame) : host_(host), frame_(frame) {}

    HRESULT ScanRangeViaGui(LONG* start, LONG* end);
    HRESULT DeviceDtmAddressViaGui(LONG* address);
    HRESULT ModemId(ULONG* id);
    // The device model of the DTM's device type (0: not known, nothing checked).
    void SetDeviceModel(ULONG model) { deviceModel_ = model; }
    // Whether the configured modem fits the device type: false (traced)
    // when the driver library cannot be bound or the modem is of another kind.
    bool CheckModemType();
    // A new device DTM: its tag for the address page, which is opened and,
    // as the setting asks, waited for.
    void AddressNewDevice(BSTR systemTag);
    // The address page closed; and the release step, so that no wait outlives it.
    HRESULT AddressPageClosed();
    void EndAddressWait();

private:
    class LibraryUse;

    ServicesHost& host_;
    DtmFrame& frame_;
    ULONG deviceModel_ = 0;
    // The DTM's own binding of the driver library, loaded around each use.
    DriverLibraryBinding library_;
    // One event per DTM, unnamed: no other DTM or process can set it.
    win::Event addressPage_{true, false};
};

}  // namespace dtm
