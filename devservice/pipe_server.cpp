#include "pipe_server.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "../platform/win/handles.h"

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

win::RegKey CreateConfigSubkey(const std::string& key) {
    char path[kKeyPathChars];
    win::RegKey h;
    if (!key.empty() && ConfigKeyPath(key, path)) h.create(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS | KEY_WOW64_32KEY);
    return h;
}

// One instance of the pipe and the client it serves: connect, the client's
// message within its limit, the reply, then either another message of the
// same client or its leaving within the limit, and back to connect. An
// instance that owns its pipe closes it at the end.
class PipeInstance {
public:
    enum class Stage { Idle, Listening, Reading, Replying, Waiting };

    explicit PipeInstance(HANDLE pipe) : pipe_(pipe) {}
    explicit PipeInstance(win::UniqueHandle pipe) : pipe_(pipe.get()), owned_(std::move(pipe)) {}
    ~PipeInstance() {
        if (stage_ != Stage::Idle) {
            CancelIo(pipe_);
            DWORD n = 0;
            GetOverlappedResult(pipe_, &ov_, &n, TRUE);
        }
    }
    PipeInstance(const PipeInstance&) = delete;
    PipeInstance& operator=(const PipeInstance&) = delete;

    bool valid() const { return event_.valid(); }
    HANDLE event() const { return event_.get(); }
    Stage stage() const { return stage_; }
    uint64_t deadline() const { return deadline_; }

    void Listen() {
        Start();
        stage_ = Stage::Listening;
        if (ConnectNamedPipe(pipe_, &ov_)) return;  // completed: the event is set
        // A client that came between two listens, or a failure: the read
        // that follows tells which.
        if (GetLastError() != ERROR_IO_PENDING) event_.set();
    }

    // The operation under way has ended (its event is set).
    void Advance(CVcpInstaller& installer) {
        DWORD count = 0;
        const bool ok = GetOverlappedResult(pipe_, &ov_, &count, FALSE) || GetLastError() == ERROR_MORE_DATA;
        switch (stage_) {
            case Stage::Listening:
                Read(GetTickCount64() + kPipeClientDeadlineMs);
                break;
            case Stage::Reading:
            case Stage::Waiting:
                // A message is acted on and answered; a failed read is the
                // client's leaving.
                if (ok && count > 0) {
                    if (count >= 4) HandlePipeMessage(buffer_, count, installer);
                    Reply();
                } else {
                    EndClient();
                }
                break;
            case Stage::Replying:
                if (ok)
                    Read(GetTickCount64() + kPipeClientDeadlineMs, Stage::Waiting);
                else
                    EndClient();
                break;
            case Stage::Idle:
                break;
        }
    }

    // The client has used up its time.
    void Expire() {
        CancelIo(pipe_);
        DWORD n = 0;
        GetOverlappedResult(pipe_, &ov_, &n, TRUE);
        SVC_LOG(kLogInfo, "A pipe client was disconnected after its time limit");
        EndClient();
    }

private:
    void Start() {
        ov_ = OVERLAPPED{};
        ov_.hEvent = event_.get();
        event_.reset();
        deadline_ = 0;
    }
    void Read(uint64_t deadline, Stage stage = Stage::Reading) {
        Start();
        ZeroMemory(buffer_, sizeof buffer_);
        stage_ = stage;
        deadline_ = deadline;
        // A longer message arrives cut at kPipeMaxMessage bytes (ERROR_MORE_DATA).
        if (!ReadFile(pipe_, buffer_, kPipeMaxMessage, nullptr, &ov_) && GetLastError() != ERROR_IO_PENDING)
            event_.set();
    }
    void Reply() {
        static constexpr uint8_t kReply[kPipeReplySize] = {};
        Start();
        stage_ = Stage::Replying;
        deadline_ = GetTickCount64() + kPipeClientDeadlineMs;
        if (!WriteFile(pipe_, kReply, sizeof kReply, nullptr, &ov_) && GetLastError() != ERROR_IO_PENDING)
            event_.set();
    }
    void EndClient() {
        DisconnectNamedPipe(pipe_);
        Listen();
    }

    HANDLE pipe_;
    win::UniqueHandle owned_;
    win::Event event_{true, false};
    OVERLAPPED ov_{};
    Stage stage_ = Stage::Idle;
    uint64_t deadline_ = 0;
    uint8_t buffer_[kPipeReceiveBuffer] = {};
};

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
    // Reading and writing, without the right to add instances of the pipe.
    constexpr DWORD kUserAccess = FILE_GENERIC_READ | (FILE_GENERIC_WRITE & ~FILE_CREATE_PIPE_INSTANCE);
    if (!AddAccessAllowedAce(acl, ACL_REVISION, kUserAccess, sids_[2].data())) return false;
    if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION)) return false;
    if (!SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE)) return false;
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    built_ = true;
    return true;
}

HANDLE CreatePipeInstance(PipeSecurity& security, bool first) {
    if (security.Attributes() == nullptr && !security.Build()) return INVALID_HANDLE_VALUE;
    const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    return CreateNamedPipeA(kPipeName, openMode,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            kPipeInstances, 0, 0, kPipeDefaultTimeoutMs, security.Attributes());
}

HANDLE CreateServicePipe(PipeSecurity& security) { return CreatePipeInstance(security, true); }

void ConfigDeleteKey(const std::string& key) {
    if (key.empty()) return;
    win::RegKey config;
    if (config.open(HKEY_LOCAL_MACHINE, kConfigKeyPath, KEY_ALL_ACCESS | KEY_WOW64_32KEY) != ERROR_SUCCESS) return;
    RegDeleteKeyA(config.get(), key.c_str());
}

// The key is made and closed again.
void ConfigCreateKey(const std::string& key) { CreateConfigSubkey(key); }

void ConfigSetValue(const std::string& key, const std::string& valueName, uint32_t type,
                    const std::vector<uint8_t>& data) {
    const win::RegKey h = CreateConfigSubkey(key);
    if (!h) {
        SVC_LOG(kLogFailure, "Creating the configuration key %s failed", key.c_str());
        return;
    }
    const LONG r = RegSetValueExA(h.get(), valueName.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
    if (r != ERROR_SUCCESS) SVC_LOG(kLogFailure, "Writing %s\\%s failed (code: %ld)", key.c_str(), valueName.c_str(), r);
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

// The instances are served on this thread; each client has
// kPipeClientDeadlineMs for each of its messages and for the reply, so that
// clients that stay silent or keep reconnecting hold only their own instance.
// While instances are left one more is always listening.
constexpr uint64_t kIdleRoundMs = 1000;

void ServiceLoop(HANDLE pipe, HANDLE stopEvent, PipeSecurity& security, CVcpInstaller& installer) {
    SVC_TRACE_SCOPE("ServiceLoop");
    std::vector<std::unique_ptr<PipeInstance>> instances;
    instances.push_back(std::make_unique<PipeInstance>(pipe));
    if (!instances[0]->valid()) return;
    instances[0]->Listen();
    for (;;) {
        const uint64_t now = GetTickCount64();
        HANDLE waits[1 + kPipeInstances];
        waits[0] = stopEvent;
        uint64_t nearest = UINT64_MAX;
        bool listening = false;
        for (size_t i = 0; i < instances.size(); ++i) {
            PipeInstance& instance = *instances[i];
            if (instance.stage() != PipeInstance::Stage::Listening && instance.deadline() != 0 &&
                instance.deadline() <= now)
                instance.Expire();
            waits[1 + i] = instance.event();
            if (instance.stage() == PipeInstance::Stage::Listening)
                listening = true;
            else if (instance.deadline() != 0)
                nearest = std::min(nearest, instance.deadline());
        }
        if (!listening && instances.size() < kPipeInstances) {
            if (win::UniqueHandle more{CreatePipeInstance(security, false)}) {
                auto instance = std::make_unique<PipeInstance>(std::move(more));
                if (instance->valid()) {
                    instance->Listen();
                    instances.push_back(std::move(instance));
                    continue;
                }
            }
        }
        // With no client under way the loop still comes round once a second.
        const uint64_t due = std::min(nearest, now + kIdleRoundMs);
        const DWORD timeout = due <= now ? 0 : static_cast<DWORD>(due - now);
        const DWORD w = WaitForMultipleObjects(static_cast<DWORD>(1 + instances.size()), waits, FALSE, timeout);
        if (w == WAIT_OBJECT_0 || w == WAIT_FAILED) break;
        if (w > WAIT_OBJECT_0 && w <= WAIT_OBJECT_0 + instances.size())
            instances[w - WAIT_OBJECT_0 - 1]->Advance(installer);
    }
}

}  // namespace devsvc
