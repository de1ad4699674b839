// The service process: command line, registration with the service control
// manager, start, stop and the control handler.
#pragma once

#include <windows.h>

#include <string>

namespace devsvc {

constexpr const char* kServiceName = "qxVKT DeviceService";
constexpr const char* kDisplayName = "qxVKT Service";

// Runs "-install"/"/remove" or hands the process to the service dispatcher.
int RunServiceProgram(int argc, char** argv);

void InstallService();
void RemoveService();

// The calling thread's last error as "<system text> (0x<code>)".
std::string GetSystemErrorText();

// The service's registry command line: the program path in quotes.
std::string QuotedImagePath(const char* programPath);

}  // namespace devsvc
