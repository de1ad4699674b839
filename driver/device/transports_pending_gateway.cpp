#include "transports.h"

// The gateway transport is not built yet: such modems cannot be opened.
std::unique_ptr<CDevice> MakeGatewayChannel(uint8_t, const std::string&) { return nullptr; }
