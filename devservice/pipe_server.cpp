#include "pipe_server.h"

#include <cstdio>

#include "device_records.h"
#include "service_log.h"
#include "vcp_installer.h"

namespace devsvc {
namespace {

constexpr size_t kKeyPathChars = 200;

// "Config\<key>" in a buffer of kKeyPathChars; false when it would not fit.
bool ConfigKeyPath(const std::string& key, char (&path)[kKeyPathChars]) {
    int n = std::snprintf(path, sizeof path, "%s\\%s", kConfigKeyPath, key.c_str());
    return n > 0 && static_cast<size_t>(n) < sizeof path;
}

HKEY CreateConfigSubkey(const std::string& key) {
    char path[kKeyPathChars];
    if (key.empty() || !ConfigKeyPath(key, path)) return nullptr;
    HKEY h = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, const_cast<char*>(""), REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &h, nullptr) != ERROR_SUCCESS)
        return nullptr;
    return h;
}

// Waits for the pending operation or the stop event; true when the operation completed.
bool WaitIo(HANDLE ioEvent, HANDLE stopEvent) {
    HANDLE handles[2] = {stopEvent, ioEvent};
    return WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1;
}

enum class Io { Done, Failed, TimedOut, Stopped };

// Finishes an overlapped operation on the client's instance before the
// client's deadline; one that does not end in time is cancelled.
Io FinishIo(HANDLE pipe, OVERLAPPED& ov, BOOL started, HANDLE stopEvent, uint64_t deadline, DWORD& count) {
    count = 0;
    if (!started) {
        const DWORD err = GetLastError();
        if (err == ERROR_MORE_DATA) {
            GetOverlappedResult(pipe, &ov, &count, FALSE);
            return Io::Done;
        }
        if (err != ERROR_IO_PENDING) return Io::Failed;
    }
    const uint64_t now = GetTickCount64();
    const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    HANDLE handles[2] = {stopEvent, ov.hEvent};
    const DWORD w = WaitForMultipleObjects(2, handles, FALSE, left);
    if (w != WAIT_OBJECT_0 + 1) {
        CancelIo(pipe);
        GetOverlappedResult(pipe, &ov, &count, TRUE);
        return w == WAIT_OBJECT_0 ? Io::Stopped : Io::TimedOut;
    }
    if (GetOverlappedResult(pipe, &ov, &count, FALSE) || GetLastError() == ERROR_MORE_DATA) return Io::Done;
    return Io::Failed;
}

}  // namespace

bool PipeSecurity::Build() {
    // 0 LocalSystem, 1 Administrators, 2 authenticated users, 3 network logons.
    const WELL_KNOWN_SID_TYPE kinds[4] = {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinAuthenticatedUserSid,
                                          WinNetworkSid};
    DWORD aclSize = sizeof(ACL);
    for (int i = 0; i < 4; ++i) {
        DWORD size = SECURITY_MAX_SID_SIZE;
        sids_[i].assign(size, 0);
        if (!CreateWellKnownSid(kinds[i], nullptr, sids_[i].data(), &size)) return false;
        sids_[i].resize(size);
        aclSize += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + size;
    }
    acl_.assign(aclSize, 0);
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    if (!InitializeAcl(acl, aclSize, ACL_REVISION)) return false;
    // The deny entry comes first so that it wins over the grants.
    if (!AddAccessDeniedAce(acl, ACL_REVISION, GENERIC_ALL, sids_[3].data())) return false;
    if (!AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sids_[0].data())) return false;
    if (!AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sids_[1].data())) return false;
    if (!AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ | GENERIC_WRITE, sids_[2].data())) return false;
    if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION)) return false;
    if (!SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE)) return false;
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    built_ = true;
    return true;
}

HANDLE CreateServicePipe(PipeSecurity& security) {
    if (security.Attributes() == nullptr && !security.Build()) return INVALID_HANDLE_VALUE;
    return CreateNamedPipeA(kPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                            0, kPipeDefaultTimeoutMs, security.Attributes());
}

void ConfigDeleteKey(const std::string& key) {
    if (key.empty()) return;
    HKEY config = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfigKeyPath, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, &config) !=
        ERROR_SUCCESS)
        return;
    RegDeleteKeyA(config, key.c_str());
    RegCloseKey(config);
}

void ConfigCreateKey(const std::string& key) {
    HKEY h = CreateConfigSubkey(key);
    if (h != nullptr) RegCloseKey(h);
}

void ConfigSetValue(const std::string& key, const std::string& valueName, uint32_t type,
                    const std::vector<uint8_t>& data) {
    HKEY h = CreateConfigSubkey(key);
    if (h == nullptr) {
        SVC_LOG(kLogFailure, "Creating the configuration key %s failed", key.c_str());
        return;
    }
    const LONG r = RegSetValueExA(h, valueName.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
    if (r != ERROR_SUCCESS) SVC_LOG(kLogFailure, "Writing %s\\%s failed (code: %ld)", key.c_str(), valueName.c_str(), r);
    RegCloseKey(h);
}

PipeVerdict HandlePipeMessage(const uint8_t* message, size_t length, CVcpInstaller& installer) {
    svcmsg::ServiceMessage request;
    PipeVerdict verdict = ParsePipeMessage(message, length, request);
    if (verdict != PipeVerdict::Accepted) return verdict;
    switch (request.command) {
    case svcmsg::Command::DeleteKey: ConfigDeleteKey(request.key); break;
    case svcmsg::Command::CreateKey: ConfigCreateKey(request.key); break;
    case svcmsg::Command::SetValue: ConfigSetValue(request.key, request.valueName, request.type, request.data); break;
    case svcmsg::Command::Renumerate: installer.UpdateVirtualComPorts(false); break;
    case svcmsg::Command::Reinstall: installer.UpdateVirtualComPorts(true); break;
    case svcmsg::Command::RemoveAll: installer.RemoveAllVirtualComPorts(); break;
    }
    return verdict;
}

// One client at a time, each with kPipeClientDeadlineMs from its connection
// for its message, the reply and its leaving; then the next one.
void ServiceLoop(HANDLE pipe, HANDLE ioEvent, HANDLE stopEvent, CVcpInstaller& installer) {
    SVC_TRACE_SCOPE("ServiceLoop");
    uint8_t buffer[kPipeReceiveBuffer];
    const uint8_t reply[kPipeReplySize] = {};
    for (;;) {
        OVERLAPPED ov{};
        ov.hEvent = ioEvent;
        ResetEvent(ioEvent);
        if (!ConnectNamedPipe(pipe, &ov) && GetLastError() == ERROR_IO_PENDING && !WaitIo(ioEvent, stopEvent)) {
            CancelIo(pipe);
            break;
        }
        uint64_t deadline = GetTickCount64() + kPipeClientDeadlineMs;

        ZeroMemory(buffer, sizeof buffer);
        ov = OVERLAPPED{};
        ov.hEvent = ioEvent;
        ResetEvent(ioEvent);
        DWORD got = 0;
        // A longer message arrives cut at kPipeMaxMessage bytes (ERROR_MORE_DATA).
        Io io = FinishIo(pipe, ov, ReadFile(pipe, buffer, kPipeMaxMessage, nullptr, &ov), stopEvent, deadline, got);
        if (io == Io::Stopped) break;
        if (io == Io::Done && got >= 4) {
            HandlePipeMessage(buffer, got, installer);
            deadline = GetTickCount64() + kPipeClientDeadlineMs;  // for the reply and the leaving
        }

        if (io == Io::Done) {
            ov = OVERLAPPED{};
            ov.hEvent = ioEvent;
            ResetEvent(ioEvent);
            DWORD written = 0;
            io = FinishIo(pipe, ov, WriteFile(pipe, reply, sizeof reply, nullptr, &ov), stopEvent, deadline, written);
            if (io == Io::Stopped) break;
        }
        if (io == Io::Done) {
            // In place of a flush, which has no time limit: the client has read
            // the reply once it closes its end (the read then fails).
            ov = OVERLAPPED{};
            ov.hEvent = ioEvent;
            ResetEvent(ioEvent);
            uint8_t more[4];
            DWORD extra = 0;
            io = FinishIo(pipe, ov, ReadFile(pipe, more, sizeof more, nullptr, &ov), stopEvent, deadline, extra);
            if (io == Io::Stopped) break;
        }
        if (io == Io::TimedOut) SVC_LOG(kLogInfo, "A pipe client was disconnected after its time limit");
        DisconnectNamedPipe(pipe);
    }
}

}  // namespace devsvc
