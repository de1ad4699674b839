/*
 * Runs a device service from the command line to its last status report. RunServiceProgram either
 * installs or removes the service or gives the process to the dispatcher, which calls ServiceMain
 * on a thread of its own. ServiceMain registers the control handler, loads WinUSB, enumerates the
 * devices and then blocks in ServiceStart, whose pipe loop runs until the stop event is set.
 * Meanwhile the handler passes device events to the shared records and turns a stop request into
 * that event. Whatever is lent to the records or the handler is taken back before it is closed,
 * and SERVICE_STOPPED is reported last.
 */
#include "service.h"

#include <dbt.h>
#include <sddl.h>

#include <cstdio>
#include <cstring>

#include "../platform/win/handles.h"
#include "device_records.h"
#include "install_api.h"
#include "pipe_server.h"
#include "service_log.h"
#include "vcp_installer.h"
#include "winusb_api.h"

namespace devsvc {
namespace {

// Process-wide state of the service. The dispatcher's thread and the
// service main thread share it under stateLock.
win::CriticalSection stateLock;
SERVICE_STATUS_HANDLE statusHandle = nullptr;
SERVICE_STATUS status{};
// Goes up by one with each pending report and stays put for RUNNING and STOPPED, which report 0.
// Two START_PENDING reports carry 0 and 1, so a following STOP_PENDING carries 2.
DWORD checkPoint = 0;
HANDLE stopEvent = nullptr;
// Ends up as the exit code of the final SERVICE_STOPPED; it stays 0 if ReportServiceError was not
// called.
DWORD lastRecordedError = 0;

WinUsbLibrary winUsb;
SystemInstallApi installApi;
// Must stay below winUsb: globals of one file are built in order of declaration, and the records
// work through that object.
CDeviceRecords records(winUsb);

void ReportServiceError(const char* text) {
    // Read before anything else, because the event log calls can overwrite it. It is also stored
    // before the log is opened, so the exit code survives when the event source is unavailable.
    // Callers must therefore call this directly after the failing call.
    DWORD error = GetLastError();
    lastRecordedError = error;
    HANDLE source = RegisterEventSourceA(nullptr, kServiceName);
    if (source == nullptr) return;
    char first[128];
    std::snprintf(first, sizeof first, "%s error: %d", kServiceName, static_cast<int>(error));
    const char* strings[2] = {first, text};
    ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 2, 0, strings, nullptr);
    DeregisterEventSource(source);
}

bool ReportServiceStatus(DWORD state, DWORD exitCode, DWORD waitHint) {
    // Held through SetServiceStatus, so that reports from the two threads cannot mix their fields
    // or go out in a different order from their check points.
    win::Hold<win::CriticalSection> hold(stateLock);
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    // No stop is accepted while the start is pending. ServiceStart stores stopEvent before it
    // reports RUNNING, so an accepted stop in that state finds an event to set.
    status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
    status.dwWin32ExitCode = exitCode;
    status.dwServiceSpecificExitCode = 0;
    status.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : checkPoint++;
    status.dwWaitHint = waitHint;
    if (!SetServiceStatus(statusHandle, &status)) {
        ReportServiceError("SetServiceStatus failed");
        return false;
    }
    return true;
}

DWORD CurrentState() {
    win::Hold<win::CriticalSection> hold(stateLock);
    return status.dwCurrentState;
}

void ServiceStop() {
    SVC_TRACE_SCOPE("ServiceStop");
    // The lock spans the test and SetEvent. ServiceStart clears stopEvent under the same lock
    // before closing the handle, so a closed handle is never signalled here.
    win::Hold<win::CriticalSection> hold(stateLock);
    if (stopEvent != nullptr) SetEvent(stopEvent);
}

// The shared change count beside the PnP event: authenticated users may
// read it. Null when it cannot be made (the event alone is still signalled).
struct PnpCount {
    HANDLE mapping = nullptr;
    volatile LONG* count = nullptr;
};

PnpCount CreatePnpCount() {
    PnpCount c;
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;AU)", SDDL_REVISION_1,
                                                             &sd, nullptr))
        sa.lpSecurityDescriptor = sd;
    // If the descriptor could not be built, the mapping gets default security instead of failing.
    // The system applies the descriptor during the call, so it can be freed right after.
    c.mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, sd != nullptr ? &sa : nullptr, PAGE_READWRITE, 0,
                                   sizeof(LONG), kGlobalPnpCountName);
    if (sd != nullptr) LocalFree(sd);
    if (c.mapping == nullptr) {
        SVC_LOG(kLogFailure, "Creating the PnP count failed (code: %lu)", GetLastError());
        return c;
    }
    c.count = static_cast<volatile LONG*>(MapViewOfFile(c.mapping, FILE_MAP_WRITE, 0, 0, sizeof(LONG)));
    if (c.count == nullptr) {
        // Without a view the mapping is of no use, so it is dropped too: callers get both members
        // set or both null.
        CloseHandle(c.mapping);
        c.mapping = nullptr;
    }
    return c;
}

void ClosePnpCount(PnpCount& c) {
    // The const_cast takes off volatile, which UnmapViewOfFile does not accept. Resetting the
    // struct afterwards makes a second call do nothing.
    if (c.count != nullptr) UnmapViewOfFile(const_cast<LONG*>(c.count));
    if (c.mapping != nullptr) CloseHandle(c.mapping);
    c = PnpCount{};
}

// The PnP event in the global namespace; authenticated users may wait on it
// (the service's default DACL would keep other sessions out).
HANDLE CreatePnpEvent() {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // SYSTEM and administrators: all; authenticated users: synchronise and read.
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x120001;;;AU)",
                                                             SDDL_REVISION_1, &sd, nullptr))
        sa.lpSecurityDescriptor = sd;
    // Manual reset, initially unset: one signal can release all threads waiting at that moment,
    // where an auto-reset event would release just one.
    HANDLE h = CreateEventW(sd != nullptr ? &sa : nullptr, TRUE, FALSE, kGlobalPnpEventName);
    if (h == nullptr) SVC_LOG(kLogFailure, "Creating the PnP event failed (code: %lu)", GetLastError());
    if (sd != nullptr) LocalFree(sd);
    return h;
}

void ServiceStart() {
    SVC_TRACE_SCOPE("ServiceStart");
    HANDLE pnpEvent = CreatePnpEvent();
    PnpCount pnpCount = CreatePnpCount();
    // The one object here that the start cannot do without, since ServiceLoop ends by it. A
    // missing PnP event or count is passed on as null and the start goes on.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop == nullptr) {
        ClosePnpCount(pnpCount);
        if (pnpEvent != nullptr) CloseHandle(pnpEvent);
        return;
    }
    {
        win::Hold<win::CriticalSection> hold(stateLock);
        stopEvent = stop;
    }
    records.SetPnpEvent(pnpEvent);
    records.SetPnpCount(pnpCount.count);

    // The class GUID limits the notifications to this modem interface. Because they are registered
    // on the service status handle, they reach service_ctrl_ex as SERVICE_CONTROL_DEVICEEVENT on
    // the dispatcher's thread, possibly before RUNNING is reported.
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = GUID_DEVINTERFACE_VKT_USB_MODEM;
    HDEVNOTIFY notify = RegisterDeviceNotificationW(statusHandle, &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
    if (notify == nullptr) {
        ReportServiceStatus(SERVICE_STOPPED, 0, 0);
    } else {
        // Must outlive ServiceLoop, which uses it again for each further pipe instance it creates.
        PipeSecurity security;
        HANDLE pipe = CreateServicePipe(security);
        if (pipe == INVALID_HANDLE_VALUE) {
            ReportServiceError("Unable to create named pipe");
        } else if (ReportServiceStatus(SERVICE_RUNNING, 0, 0)) {
            CVcpInstaller installer(installApi);
            // Blocks here until the stop event is set or the wait itself fails.
            ServiceLoop(pipe, stop, security, installer);
        }
        // ServiceLoop only borrows this first instance and has cancelled its pending I/O by the
        // time it returns. The instances it added close themselves.
        if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
        UnregisterDeviceNotification(notify);
    }

    // Notifications are already unregistered. The records now let go of the event and the view
    // before these are closed, so they are not left with dead handles.
    records.SetPnpEvent(nullptr);
    records.SetPnpCount(nullptr);
    ClosePnpCount(pnpCount);
    {
        win::Hold<win::CriticalSection> hold(stateLock);
        stopEvent = nullptr;
    }
    CloseHandle(stop);
    if (pnpEvent != nullptr) CloseHandle(pnpEvent);
}

// Runs on the dispatcher's thread and must return promptly. A stop therefore only sets the event,
// and the teardown is left to the service main thread.
DWORD WINAPI service_ctrl_ex(DWORD control, DWORD eventType, LPVOID eventData, LPVOID) {
    SVC_TRACE_SCOPE("service_ctrl_ex");
    if (control == SERVICE_CONTROL_STOP) {
        ReportServiceStatus(SERVICE_STOP_PENDING, 0, 0);
        ServiceStop();
    } else if (control == SERVICE_CONTROL_DEVICEEVENT) {
        records.OnDeviceEvent(eventType, eventData);
    }
    // Every control, including an interrogation or one not handled above, is answered with the
    // current state. Repeating a pending state uses up another check point.
    ReportServiceStatus(CurrentState(), 0, 0);
    return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, LPSTR*) {
    char path[MAX_PATH] = {};
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A result equal to the buffer size means the path was cut, and the directory is then left
    // alone.
    if (n > 0 && n < sizeof path) {
        char* slash = std::strrchr(path, '\\');
        if (slash != nullptr) {
            // The backslash is kept so that a program in a drive's root yields "C:\" and not "C:",
            // which means the current directory of that drive. Services otherwise start in the
            // system directory.
            slash[1] = '\0';
            SetCurrentDirectoryA(path);
        }
    }
    // The handler is registered first, so that every way out reports
    // SERVICE_STOPPED and the start-up work runs under START_PENDING.
    HMODULE advapi = LoadLibraryExA("advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    using RegisterFn = SERVICE_STATUS_HANDLE(WINAPI*)(LPCSTR, LPHANDLER_FUNCTION_EX, LPVOID);
    auto registerHandler =
        advapi != nullptr ? reinterpret_cast<RegisterFn>(GetProcAddress(advapi, "RegisterServiceCtrlHandlerExA"))
                          : nullptr;
    SERVICE_STATUS_HANDLE handle =
        registerHandler != nullptr ? registerHandler(kServiceName, service_ctrl_ex, nullptr) : nullptr;
    if (handle != nullptr) {
        {
            win::Hold<win::CriticalSection> hold(stateLock);
            // Has to be stored before the first report, which sends its status through this
            // handle.
            statusHandle = handle;
        }
        if (ReportServiceStatus(SERVICE_START_PENDING, 0, 3000)) {
            // Clears records that a run which ended without its own cleanup may have left, before
            // the present devices are listed.
            CDeviceRecords::DeleteEnumKey();
            if (winUsb.Load()) {
                records.EnumerateDevices(installApi);
                // Gives the control manager a new check point and another 3000 ms after the
                // enumeration, which may have used up the first allowance.
                ReportServiceStatus(SERVICE_START_PENDING, 0, 3000);
                ServiceStart();
            } else {
                // The recorded error becomes the service's exit code, so a failed load that left
                // no error would look like a clean stop.
                if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_MOD_NOT_FOUND);
                ReportServiceError("Unable to load winusb");
            }
        }
    }
    if (advapi != nullptr) FreeLibrary(advapi);
    // Runs on the failure paths as well. By now ServiceStart has unregistered the device
    // notifications, so WinUSB can be unloaded.
    CDeviceRecords::DeleteEnumKey();
    winUsb.Unload();
    // Comes last because the process may be ended once its service has reported SERVICE_STOPPED.
    if (handle != nullptr) ReportServiceStatus(SERVICE_STOPPED, lastRecordedError, 0);
}

}  // namespace

std::string GetSystemErrorText() {
    DWORD error = GetLastError();
    char text[256] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                             LANG_NEUTRAL, text, sizeof text, nullptr);
    // The 14 bytes are " (0x" (4), up to 8 hex digits, ")" and the terminator. A text of up to 242
    // characters fits; a longer or missing one gives an empty string. The system's closing CR LF
    // is then trimmed so that the code follows on the same line.
    if (n == 0 || n + 14 > sizeof text) return {};
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
    char result[256];
    std::snprintf(result, sizeof result, "%s (0x%lx)", text, error);
    return result;
}

// Without quotes a path such as C:\Program Files\a.exe could be taken as the program C:\Program
// with arguments.
std::string QuotedImagePath(const char* programPath) { return std::string("\"") + programPath + "\""; }

namespace {

// The service control manager, or null after saying why not.
SC_HANDLE OpenManager() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) std::printf("OpenSCManager failed - %s\n", GetSystemErrorText().c_str());
    return manager;
}

}  // namespace

// Registers the running program under its own path, so it must be run from its final place. The
// service starts with the system from then on but is not started here.
void InstallService() {
    char path[MAX_PATH] = {};
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path) {
        std::printf("Unable to install %s - %s\n", kDisplayName, GetSystemErrorText().c_str());
        return;
    }
    SC_HANDLE manager = OpenManager();
    if (manager == nullptr) return;
    std::string imagePath = QuotedImagePath(path);
    SC_HANDLE service = CreateServiceA(manager, kServiceName, kDisplayName, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       imagePath.c_str(), nullptr, nullptr, "\0", nullptr, nullptr);
    if (service != nullptr) {
        std::printf("%s installed.\n", kDisplayName);
        CloseServiceHandle(service);
    } else {
        std::printf("CreateService failed - %s\n", GetSystemErrorText().c_str());
    }
    CloseServiceHandle(manager);
}

void RemoveService() {
    SC_HANDLE manager = OpenManager();
    if (manager == nullptr) return;
    SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_ALL_ACCESS);
    if (service == nullptr) {
        std::printf("OpenService failed - %s\n", GetSystemErrorText().c_str());
        CloseServiceHandle(manager);
        return;
    }
    SERVICE_STATUS s{};
    // Fails when the service is not running, and removal then goes straight to DeleteService.
    if (ControlService(service, SERVICE_CONTROL_STOP, &s)) {
        std::printf("Stopping %s.", kDisplayName);
        std::fflush(stdout);
        Sleep(1000);
        // Polls once a second while the stop is pending. If a query fails, s keeps the last state
        // read, so a service last seen as pending is printed as failed to stop.
        while (QueryServiceStatus(service, &s) && s.dwCurrentState == SERVICE_STOP_PENDING) {
            std::printf(".");
            std::fflush(stdout);
            Sleep(1000);
        }
        if (s.dwCurrentState == SERVICE_STOPPED)
            std::printf("\n%s stopped.\n", kDisplayName);
        else
            std::printf("\n%s failed to stop.\n", kDisplayName);
    }
    // Tried even if the stop failed: the service is then only marked, and disappears once it has
    // stopped and its open handles are closed.
    if (DeleteService(service))
        std::printf("%s removed.\n", kDisplayName);
    else
        std::printf("DeleteService failed - %s\n", GetSystemErrorText().c_str());
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

int RunServiceProgram(int argc, char** argv) {
    // Either prefix works and case is ignored, so "/INSTALL" equals "-install". Other arguments
    // fall through to the dispatcher.
    if (argc > 1 && (argv[1][0] == '-' || argv[1][0] == '/')) {
        if (_stricmp(argv[1] + 1, "install") == 0) {
            InstallService();
            return 0;
        }
        if (_stricmp(argv[1] + 1, "remove") == 0) {
            RemoveService();
            return 0;
        }
    }
    char name[] = "qxVKT DeviceService";
    SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    // Blocks until the service has stopped. Started by hand from a console, the call fails at once
    // and the failure goes to the event log.
    if (!StartServiceCtrlDispatcherA(table)) ReportServiceError("StartServiceCtrlDispatcher failed.");
    return 0;
}

}  // namespace devsvc
