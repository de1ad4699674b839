/*
 * Sends configuration commands to two services over named pipes and sorts Windows versions into
 * classes. Each wrapper fills in a message, svcmsg turns it into bytes, and CallPipeMessages
 * connects, then writes each message and reads its reply before the next. Finish holds each of
 * these transfers to the deadline. The reply's content is not examined, so success means that the
 * service answered.
 */
#include "service_clients.h"

#include <windows.h>

#include "../../platform/win/handles.h"

namespace {

// Waits for an overlapped operation until the deadline; cancels it on time-out.
bool Finish(HANDLE pipe, OVERLAPPED& ov, BOOL started, uint64_t deadline, DWORD& count) {
    // An operation that completed at once skips this block and finds its event already set at the
    // wait below.
    if (!started) {
        const DWORD err = GetLastError();
        // The message was longer than the buffer; the part that fits counts as a received reply.
        if (err == ERROR_MORE_DATA) {
            GetOverlappedResult(pipe, &ov, &count, FALSE);
            return true;
        }
        if (err != ERROR_IO_PENDING) return false;
    }
    const uint64_t now = GetTickCount64();
    // Past the deadline the wait is 0, which still accepts an operation that has already ended;
    // the test also keeps the unsigned subtraction from wrapping.
    const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    if (WaitForSingleObject(ov.hEvent, left) != WAIT_OBJECT_0) {
        CancelIo(pipe);
        // Waits for the cancelled operation to end, because ov and the reply buffer are on the
        // caller's stack and must outlive it.
        GetOverlappedResult(pipe, &ov, &count, TRUE);
        return false;
    }
    if (GetOverlappedResult(pipe, &ov, &count, FALSE)) return true;
    return GetLastError() == ERROR_MORE_DATA;
}

int CallService(const svcmsg::ServiceMessage& m, uint32_t timeoutMs = kPipeTimeoutMs) {
    const auto bytes = svcmsg::BuildServiceMessage(m);
    // A message that cannot be built gives 0 without connecting.
    return bytes && CallPipe(kServicePipeName, *bytes, timeoutMs) ? 1 : 0;
}

bool CallCommon(const svcmsg::CommonMessage& m) {
    const auto bytes = svcmsg::BuildCommonMessage(m);
    return bytes && CallPipe(kCommonPipeName, *bytes);
}

std::vector<uint8_t> Bytes(const void* data, uint32_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    // Null data gives an empty value whatever the size; otherwise size bytes must be readable at
    // data.
    return p == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(p, p + size);
}

}  // namespace

uint8_t OsVersionClassOf(uint32_t platformId, uint32_t major, uint32_t minor) {
    switch (platformId) {
        case VER_PLATFORM_WIN32_NT:
            // 10.0 gives 3 like 5.0, while an NT version such as 3.5 falls through to 0.
            if (major >= 5) return 3;
            if (major == 4 && minor == 0) return 2;
            if (major == 3 && minor == 51) return 1;
            return 0;
        case VER_PLATFORM_WIN32_WINDOWS:
            if (major == 4 && minor == 0) return 4;
            // Any other minor version, such as 4.10 or 4.90, lands here.
            if (major == 4) return 5;
            return 0;
        case VER_PLATFORM_WIN32s:
            return 6;
        default:
            return 0;
    }
}

uint8_t GetOsVersionClass() {
    OSVERSIONINFOA vi{};
    vi.dwOSVersionInfoSize = sizeof vi;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!GetVersionExA(&vi)) return 0;
#pragma GCC diagnostic pop
    return OsVersionClassOf(vi.dwPlatformId, vi.dwMajorVersion, vi.dwMinorVersion);
}

bool CallPipe(const char* pipeName, const std::vector<uint8_t>& message, uint32_t timeoutMs) {
    return CallPipeMessages(pipeName, {message}, timeoutMs);
}

bool CallPipeMessages(const char* pipeName, const std::vector<std::vector<uint8_t>>& messages, uint32_t timeoutMs) {
    // The first deadline covers connecting as well as the first message and its reply.
    uint64_t deadline = GetTickCount64() + timeoutMs;
    win::UniqueHandle pipe;
    for (;;) {
        HANDLE h = CreateFileA(pipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            pipe.reset(h);
            break;
        }
        // Only a busy pipe is worth waiting for; any other error, such as a pipe that does not
        // exist, fails at once.
        if (GetLastError() != ERROR_PIPE_BUSY) return false;
        const uint64_t now = GetTickCount64();
        if (now >= deadline) return false;
        // The result is not needed: another client may take the free instance first, so the loop
        // tries to open again and checks the deadline itself. The time passed is at least 1 here;
        // 0 would select the server's default wait.
        WaitNamedPipeA(pipeName, static_cast<DWORD>(deadline - now));
    }
    // A client's handle starts in byte mode; in message mode one read returns one whole reply.
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);

    // One manual-reset event serves both writes and reads, since only one is in progress at a
    // time; it is reset before each.
    win::Event done(true, false);
    if (!done.valid()) return false;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // Each later message gets the full time again, so three messages at 1000 ms may take about
        // 3000 ms.
        if (i > 0) deadline = GetTickCount64() + timeoutMs;
        const std::vector<uint8_t>& message = messages[i];
        OVERLAPPED ov{};
        ov.hEvent = done.get();
        done.reset();
        DWORD count = 0;
        BOOL ok = WriteFile(pipe.get(), message.data(), static_cast<DWORD>(message.size()), nullptr, &ov);
        if (!Finish(pipe.get(), ov, ok, deadline, count) || count != message.size()) return false;

        uint8_t reply[svcmsg::kMaxReply];
        ov = OVERLAPPED{};
        ov.hEvent = done.get();
        done.reset();
        ok = ReadFile(pipe.get(), reply, sizeof reply, nullptr, &ov);
        // Messages before the failed one have already been answered, and the result does not tell
        // how many.
        if (!Finish(pipe.get(), ov, ok, deadline, count)) return false;
    }
    return true;
}

int ServicePipeMessages(const std::vector<svcmsg::ServiceMessage>& messages) {
    std::vector<std::vector<uint8_t>> bytes;
    for (const svcmsg::ServiceMessage& m : messages) {
        auto b = svcmsg::BuildServiceMessage(m);
        // All messages are built before connecting, so one that cannot be built keeps the whole
        // batch from being sent.
        if (!b) return 0;
        bytes.push_back(std::move(*b));
    }
    return CallPipeMessages(kServicePipeName, bytes) ? 1 : 0;
}

int ServicePipeDeleteKey(const char* subkey) {
    return CallService({svcmsg::Command::DeleteKey, subkey, {}, 0, {}});
}

int ServicePipeCreateKey(const char* subkey) {
    return CallService({svcmsg::Command::CreateKey, subkey, {}, 0, {}});
}

int ServicePipeSetValue(const char* subkey, const char* valueName, uint32_t type, uint32_t size, const void* data) {
    return CallService({svcmsg::Command::SetValue, subkey, valueName, type, Bytes(data, size)});
}

int ServicePipeRenumerate(uint32_t timeoutMs) {
    return CallService({svcmsg::Command::Renumerate, {}, {}, 0, {}}, timeoutMs);
}

bool CommonPipeRegDeleteKey(uint32_t root, const char* path, const char* subkey) {
    return CallCommon({svcmsg::CommonCommand::DeleteKey, root, path, subkey, 0, {}});
}

bool CommonPipeRegCreateKey(uint32_t root, const char* path, const char* subkey) {
    return CallCommon({svcmsg::CommonCommand::CreateKey, root, path, subkey, 0, {}});
}

bool CommonPipeRegSetValue(uint32_t root, const char* fullPath, const char* valueName, uint32_t type, uint32_t size,
                           const void* data) {
    // The full path and the value name take the places that path and subkey have in the key
    // commands.
    return CallCommon({svcmsg::CommonCommand::SetValue, root, fullPath, valueName, type, Bytes(data, size)});
}
