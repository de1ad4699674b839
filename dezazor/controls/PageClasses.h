// The page classes' rows of modemdtm.dll's class table.
#pragma once

#include "controls/ChannelConfigCtrl.h"
#include "controls/DeviceListCtrl.h"
#include "controls/DriverConfigCtrl.h"

#define MODEMDTM_PAGE_CLASSES                                                                       \
    {&CLSID_ChannelConfigCtrl, &page::CChannelConfigCtrl::Create, &page::CChannelConfigCtrl::Registration},    \
    {&CLSID_DriverConfigCtrl, &page::CDriverConfigCtrl::Create, &page::CDriverConfigCtrl::Registration},    \
    {&CLSID_DeviceListCtrl, &page::CDeviceListCtrl::Create, &page::CDeviceListCtrl::Registration},
