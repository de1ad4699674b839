// The page classes' rows of modemdtm.dll's class table.
#pragma once

#include "controls/ChannelConfigCtrl.h"

#define MODEMDTM_PAGE_CLASSES                                                                       \
    {&CLSID_ChannelConfigCtrl, &page::CChannelConfigCtrl::Create, &page::CChannelConfigCtrl::Registration},
