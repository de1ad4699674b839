// The channel's rows of the module's class table.
#pragma once

#include "HART_Channel.h"

#define MODEMDTM_CHANNEL_CLASSES {&CLSID_HART_Channel, &CHART_Channel::Create, &CHART_Channel::Registration},
