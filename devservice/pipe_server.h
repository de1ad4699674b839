// The configuration pipe server: one instance, one client at a time, on the
// service main thread until the stop event is set.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pipe_message.h"

namespace devsvc {

class CVcpInstaller;

constexpr const char* kPipeName = "\\\\.\\pipe\\Quellin_system-qxVKTdevSrvPipe";
constexpr DWORD kPipeDefaultTimeoutMs = 1000;
// How long one client may take for its message, the reply and its leaving.
constexpr DWORD kPipeClientDeadlineMs = 500;

// The pipe's security: an absolute descriptor whose DACL denies network
// logons and grants LocalSystem and Administrators all access and
// authenticated users reading and writing.
class PipeSecurity {
public:
    PipeSecurity() = default;
    PipeSecurity(const PipeSecurity&) = delete;
    PipeSecurity& operator=(const PipeSecurity&) = delete;

    bool Build();
    // Non-inheritable attributes carrying the descriptor.
    SECURITY_ATTRIBUTES* Attributes() { return built_ ? &attributes_ : nullptr; }

private:
    bool built_ = false;
    std::vector<uint8_t> acl_;
    std::vector<uint8_t> sids_[4];
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// Creates the pipe as the first and only instance; INVALID_HANDLE_VALUE on failure.
HANDLE CreateServicePipe(PipeSecurity& security);

// The registry actions on the configuration key (32-bit view).
void ConfigDeleteKey(const std::string& key);
void ConfigCreateKey(const std::string& key);
void ConfigSetValue(const std::string& key, const std::string& valueName, uint32_t type,
                    const std::vector<uint8_t>& data);

// Checks one received message and carries it out when it is accepted.
PipeVerdict HandlePipeMessage(const uint8_t* message, size_t length, CVcpInstaller& installer);

// Serves clients until stopEvent is set.
void ServiceLoop(HANDLE pipe, HANDLE ioEvent, HANDLE stopEvent, CVcpInstaller& installer);

}  // namespace devsvc
