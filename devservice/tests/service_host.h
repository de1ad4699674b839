// Runs the real plugwatch.exe as the service "qxVKT DeviceService" under
// Wine: a copy of the program sits beside the INF, and Wine is told to load
// the stand-in of msports.dll from the prefix's system folder for
// plugwatch.exe (Wine's COM port database functions end the process).
#pragma once

#include <windows.h>

#include <string>

namespace devtest {

class ServiceHost {
public:
    ServiceHost() = default;
    ~ServiceHost() { Cleanup(); }
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    // Copies the program into its folder; removes a service left over.
    bool Prepare();
    // Runs the copy with `args`; its console output and exit code.
    std::string Run(const char* args, DWORD* exitCode = nullptr);
    bool Installed();
    // Starts the service; waits until it runs unless told not to.
    bool Start(bool waitRunning = true);
    bool Stop();
    // Waits until the service reports `state`.
    bool WaitState(DWORD state, DWORD timeoutMs);
    SERVICE_STATUS_PROCESS Status();
    // Image path and start type as registered.
    bool Config(std::string* imagePath, DWORD* startType, DWORD* serviceType, std::string* displayName);
    // Removes the service when installed and the loader setting.
    void Cleanup();

    const std::string& Folder() const { return folder_; }

private:
    std::string folder_;
    std::string program_;
};

}  // namespace devtest
