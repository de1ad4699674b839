// Plain rules of the system checks.
#pragma once

#include <string>

namespace setup {

// The program's path from a service's ImagePath: up to the first NUL,
// without quotes and arguments (environment variables still unexpanded).
std::string ProgramPathFromImagePath(const std::string& imagePath);

// Whether a failed open of a modem's device means another program holds it
// (access denied, sharing violation, busy) rather than that it is absent.
bool IsHeldError(unsigned long error);

// "%d.%d.%d.%d" of a file version's two 32-bit halves.
std::string FormatFileVersion(unsigned long mostSignificant, unsigned long leastSignificant);

}  // namespace setup
