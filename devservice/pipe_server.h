// The configuration pipe server: up to kPipeInstances instances, served on
// the service main thread until the stop event is set.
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
// How long a client may take for each of its messages (from its connection
// or from the last reply), and for taking a reply.
constexpr DWORD kPipeClientDeadlineMs = 500;
// Instances: clients that stay silent hold one each, the others are served.
constexpr DWORD kPipeInstances = 16;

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

// Creates the pipe's first instance; INVALID_HANDLE_VALUE on failure.
HANDLE CreateServicePipe(PipeSecurity& security);
// Another instance of the pipe (first: refused when the name is taken).
HANDLE CreatePipeInstance(PipeSecurity& security, bool first);

// The registry actions on the configuration key (32-bit view).
void ConfigDeleteKey(const std::string& key);
void ConfigCreateKey(const std::string& key);
void ConfigSetValue(const std::string& key, const std::string& valueName, uint32_t type,
                    const std::vector<uint8_t>& data);

// Checks one received message and carries it out when it is accepted.
PipeVerdict HandlePipeMessage(const uint8_t* message, size_t length, CVcpInstaller& installer);

// Serves clients on pipe (the first instance) and the instances it adds,
// until stopEvent is set.
void ServiceLoop(HANDLE pipe, HANDLE stopEvent, PipeSecurity& security, CVcpInstaller& installer);

}  // namespace devsvc
