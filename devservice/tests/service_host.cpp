/*
 * Drives a private copy of plugwatch.exe as a child process and asks the service control manager
 * about the service which that program registers. Prepare has to come first, because it sets the
 * paths that Run uses; installing is done by the program itself through Run. Start and Stop close
 * their service handle before they wait, and the waiting polls Status, which opens a new one each
 * time. Cleanup removes the service and the loader setting, and Prepare begins with it so that
 * leftovers of an aborted run do not disturb the next one.
 */
#include "service_host.h"

#include <fstream>
#include <vector>

#include "../service.h"

namespace devtest {
namespace {

constexpr const char* kOverrideKey = "Software\\Wine\\AppDefaults\\plugwatch.exe\\DllOverrides";

// The folder of the running test program without a closing backslash, independent of the current
// directory.
std::string OwnFolder() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, sizeof path);
    std::string s = path;
    return s.substr(0, s.find_last_of('\\'));
}

// Null means that the manager could not be reached, the service is not installed or the access was
// refused. The service handle stays valid after the manager's is closed, and the caller closes it.
SC_HANDLE OpenService(DWORD access) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return nullptr;
    SC_HANDLE service = OpenServiceA(manager, devsvc::kServiceName, access);
    CloseServiceHandle(manager);
    return service;
}

}  // namespace

bool ServiceHost::Prepare() {
    // Comes before the copy, since a service still running from the copy would keep the file
    // locked against overwriting.
    Cleanup();
    folder_ = OwnFolder() + "\\plugwatch_testhost";
    program_ = folder_ + "\\plugwatch.exe";
    CreateDirectoryA(folder_.c_str(), nullptr);
    if (!CopyFileA((OwnFolder() + "\\plugwatch.exe").c_str(), program_.c_str(), FALSE)) return false;
    // The temporary stream closes at the end of the statement, so the INF is complete on disk
    // before the program is run.
    std::ofstream(folder_ + "\\vportdrv.inf") << "[Version]\r\nSignature=\"$WINDOWS NT$\"\r\nClass=Ports\r\n"
                                                 "ClassGuid={4D36E978-E325-11CE-BFC1-08002BE10318}\r\n";
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kOverrideKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    // The size 7 is the six letters of "native" and the terminating zero.
    RegSetValueExA(key, "msports", 0, REG_SZ, reinterpret_cast<const BYTE*>("native"), 7);
    RegCloseKey(key);
    return true;
}

std::string ServiceHost::Run(const char* args, DWORD* exitCode) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return {};
    // Both pipe ends were created inheritable; the child is to get the write end but not this one.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    std::string command = "\"" + program_ + "\" " + args;
    // CreateProcess takes the command line as a writable buffer, so it is copied out of the string
    // and terminated by hand.
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    BOOL started = CreateProcessA(program_.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                  folder_.c_str(), &si, &pi);
    // The parent's own write end has to go before reading: while it is open the pipe has a writer,
    // and ReadFile would wait forever after the child has ended.
    CloseHandle(writeEnd);
    std::string output;
    if (started) {
        char buffer[512];
        DWORD got = 0;
        while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) output.append(buffer, got);
        // The output is drained first, since a child blocked on a full pipe would not exit. If the
        // process is still running after 30 seconds, the exit code reads as STILL_ACTIVE.
        WaitForSingleObject(pi.hProcess, 30000);
        DWORD code = 0xFFFFFFFF;
        GetExitCodeProcess(pi.hProcess, &code);
        if (exitCode) *exitCode = code;
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    CloseHandle(readEnd);
    // The console's text mode writes CR LF.
    std::string text;
    for (char c : output)
        if (c != '\r') text += c;
    return text;
}

bool ServiceHost::Installed() {
    SC_HANDLE s = OpenService(SERVICE_QUERY_STATUS);
    if (s == nullptr) return false;
    CloseServiceHandle(s);
    return true;
}

bool ServiceHost::Start(bool waitRunning) {
    SC_HANDLE s = OpenService(SERVICE_START);
    if (s == nullptr) return false;
    BOOL ok = StartServiceA(s, 0, nullptr);
    CloseServiceHandle(s);
    // StartService returns while the service may still be starting, hence the wait for the running
    // state.
    return ok != FALSE && (!waitRunning || WaitState(SERVICE_RUNNING, 10000));
}

bool ServiceHost::Stop() {
    SC_HANDLE s = OpenService(SERVICE_STOP);
    if (s == nullptr) return false;
    SERVICE_STATUS st{};
    // Fails for a service that is not running, so Stop returns false then.
    BOOL ok = ControlService(s, SERVICE_CONTROL_STOP, &st);
    CloseServiceHandle(s);
    return ok != FALSE && WaitState(SERVICE_STOPPED, 10000);
}

SERVICE_STATUS_PROCESS ServiceHost::Status() {
    // Stays all zero when the service is missing. No service state has the value 0, so WaitState
    // cannot take that for a match.
    SERVICE_STATUS_PROCESS st{};
    SC_HANDLE s = OpenService(SERVICE_QUERY_STATUS);
    if (s == nullptr) return st;
    DWORD needed = 0;
    QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed);
    CloseServiceHandle(s);
    return st;
}

bool ServiceHost::WaitState(DWORD state, DWORD timeoutMs) {
    // Counts the sleeps and not the time spent in the queries: a timeout of 10000 gives up to 201
    // queries, at 0, 50 and so on up to 10000.
    for (DWORD waited = 0; waited <= timeoutMs; waited += 50) {
        if (Status().dwCurrentState == state) return true;
        Sleep(50);
    }
    return false;
}

bool ServiceHost::Config(std::string* imagePath, DWORD* startType, DWORD* serviceType, std::string* displayName) {
    SC_HANDLE s = OpenService(SERVICE_QUERY_CONFIG);
    if (s == nullptr) return false;
    // The strings of the configuration lie in this buffer behind the structure, so they are copied
    // out before it is freed.
    std::vector<BYTE> buffer(8192);
    DWORD needed = 0;
    bool ok = QueryServiceConfigA(s, reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data()),
                                  static_cast<DWORD>(buffer.size()), &needed) != FALSE;
    if (ok) {
        auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
        *imagePath = c->lpBinaryPathName ? c->lpBinaryPathName : "";
        *startType = c->dwStartType;
        *serviceType = c->dwServiceType;
        *displayName = c->lpDisplayName ? c->lpDisplayName : "";
    }
    CloseServiceHandle(s);
    return ok;
}

void ServiceHost::Cleanup() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager != nullptr) {
        SC_HANDLE s = OpenServiceA(manager, devsvc::kServiceName, SERVICE_ALL_ACCESS);
        if (s != nullptr) {
            SERVICE_STATUS st{};
            // A service that is already stopped refuses the control, and the wait is skipped.
            // Stopping comes first because DeleteService merely marks a running service, which
            // then stays until it ends.
            if (ControlService(s, SERVICE_CONTROL_STOP, &st)) WaitState(SERVICE_STOPPED, 10000);
            DeleteService(s);
            CloseServiceHandle(s);
        }
        CloseServiceHandle(manager);
    }
    // RegDeleteKey refuses a key that has subkeys, so DllOverrides goes before its parent.
    RegDeleteKeyA(HKEY_CURRENT_USER, kOverrideKey);
    RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Wine\\AppDefaults\\plugwatch.exe");
}

}  // namespace devtest
