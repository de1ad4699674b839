// The page classes' rows of modemdtm.dll's class table.
#pragma once

#include "controls/ChannelConfigCtrl.h"
#include "controls/DeviceListCtrl.h"
#include "controls/DriverConfigCtrl.h"
#include "controls/GetNewAddressCtrl.h"
#include "controls/SetDevAndDtmAddrCtrl.h"
#include "controls/SetDevDtmAddrCtrl.h"
#include "controls/SetSlaveAddrCtrl.h"

// Expands to one brace-enclosed row for each page class, pairing its CLSID with its Create and
// Registration functions, for use inside a table's initializer. Each row ends in a comma, the last
// included, so further rows can follow the macro directly. A new page needs its header included
// above and a row here, with a backslash on each line but the last.
#define MODEMDTM_PAGE_CLASSES                                                                       \
    {&CLSID_ChannelConfigCtrl, &page::CChannelConfigCtrl::Create, &page::CChannelConfigCtrl::Registration},    \
    {&CLSID_DriverConfigCtrl, &page::CDriverConfigCtrl::Create, &page::CDriverConfigCtrl::Registration},    \
    {&CLSID_DeviceListCtrl, &page::CDeviceListCtrl::Create, &page::CDeviceListCtrl::Registration},    \
    {&CLSID_GetNewAddressForDtmCtrl, &page::CGetNewAddressForDtmCtrl::Create, &page::CGetNewAddressForDtmCtrl::Registration}, \
    {&CLSID_SetDevDtmAddrCtrl, &page::CSetDevDtmAddrCtrl::Create, &page::CSetDevDtmAddrCtrl::Registration},    \
    {&CLSID_SetSlaveAddrCtrl, &page::CSetSlaveAddrCtrl::Create, &page::CSetSlaveAddrCtrl::Registration},    \
    {&CLSID_SetDevAndDtmAddrCtrl, &page::CSetDevAndDtmAddrCtrl::Create, &page::CSetDevAndDtmAddrCtrl::Registration},
