// The documents of the bus scan and the child addresses: ScanIdentification
// and ScanIdentifications, TopologyScan and the DeviceList answer. Plain C++;
// every text from outside is escaped here (EscapeAttribute).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scan_protocol.h"

namespace hartch {

enum ScanResultState : int { kScanProvisional = 1, kScanFinal = 2, kScanError = 3 };

// One ScanIdentification element of a device (configured state "notApplicable").
std::wstring ScanIdentificationElement(const ScanRecord& device);
// The ScanIdentifications document of the devices.
std::wstring ScanIdentificationsDocument(std::wstring_view busCategory, int resultState,
                                         const std::vector<ScanRecord>& devices);
// The TopologyScan document of the devices.
std::wstring TopologyScanDocument(const std::vector<ScanRecord>& devices);

enum class DeviceListWrite { kOk, kNoEntries, kBadCode };
// The answer to a device-list request; *status says why it is empty.
std::wstring DeviceListDocument(const DeviceListModel& list, DeviceListWrite* status);

}  // namespace hartch
