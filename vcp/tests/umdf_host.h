// A test host that plays the driver framework for vportdrv.dll: it loads the
// real DLL through DllGetClassObject, creates the driver and the device,
// delivers modem interface arrival and removal, opens files and sends
// requests on the caller's threads, and records every completion (each
// request must complete exactly once). Timers and transfer completions run
// on the driver's own thread-pool objects.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../../platform/umdf/wudfddi.h"
#include "../../platform/win/handles.h"

namespace umdfhost {

class Request;
class Queue;
class Device;
class File;
class RemoteInterface;

// One request's record, kept by the host beyond the request's completion.
struct RequestRecord {
    WDF_REQUEST_TYPE type = WdfRequestUndefined;
    std::atomic<int> completions{0};
    HRESULT status = E_PENDING;
    SIZE_T information = 0;
    std::vector<uint8_t> output;  // the output buffer after completion
    win::Event done{true, false};
    Request* request = nullptr;   // the host's reference, released at teardown

    bool Wait(DWORD ms) { return done.wait(ms); }
    bool completed() const { return completions.load() > 0; }
};
using Ref = std::shared_ptr<RequestRecord>;

class Host {
public:
    // Loads the DLL at path and makes the driver object.
    explicit Host(const std::wstring& dllPath);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    HRESULT loadStatus() const { return loadStatus_; }
    const void* VersionExport() const;

    // The device key's values; nothing leaves a value out.
    void SetPortName(std::optional<std::wstring> name);
    void SetDeviceId(std::optional<uint32_t> id);
    HRESULT AddDevice(const std::wstring& instanceId = L"VPORTDRV\\VIRTUALSERIAL\\0001");
    // Object clean-up of the device's children and the device, then release.
    void RemoveDevice();

    // What the driver made of the device.
    std::vector<GUID> interfaces() const;
    std::vector<GUID> enabledInterfaces() const;
    std::wstring symbolicLink() const;
    std::map<std::wstring, std::wstring> serialComm() const;
    // The SERIALCOMM values left when the device was removed.
    std::map<std::wstring, std::wstring> lastSerialComm() const { return lastSerialComm_; }
    GUID remoteNotification() const;
    bool remoteIncludeExisting() const;
    int queueCount() const;

    // Modem interfaces.
    void ModemArrival(const std::wstring& link);
    void ModemRemoval(const std::wstring& link);
    int remoteInterfaceCount() const;

    // Files.
    File* Open(HRESULT* status);
    void Cleanup(File* file);
    void Close(File* file);

    // Requests on the default queue.
    Ref Ioctl(File* file, uint32_t code, std::optional<std::vector<uint8_t>> input,
              std::optional<std::size_t> outputCapacity);
    Ref Read(File* file, std::size_t length);
    Ref Write(File* file, std::vector<uint8_t> bytes);
    Ref Flush(File* file);
    Ref Other(File* file, WDF_REQUEST_TYPE type);
    // The device's default I/O handler.
    Ref DeviceDefault(File* file, WDF_REQUEST_TYPE type);
    void Cancel(const Ref& r);

    // Every request completed exactly once and no framework method the driver
    // has no use for was called (an empty text), or what was not so.
    std::string Audit() const;
    std::size_t requestCount() const;

    std::recursive_mutex& lock() { return lock_; }
    using HardwareValues = std::map<std::wstring, std::pair<std::optional<uint32_t>, std::wstring>>;
    void FillHardware(HardwareValues& values);

private:
    friend class Device;
    friend class Request;
    friend class Queue;
    Ref NewRequest(File* file, WDF_REQUEST_TYPE type);
    void Dispatch(const Ref& r, SIZE_T size, uint32_t code, SIZE_T inSize, SIZE_T outSize);

    mutable std::recursive_mutex lock_;
    HMODULE dll_ = nullptr;
    HRESULT loadStatus_ = E_FAIL;
    IDriverEntry* entry_ = nullptr;
    IWDFDriver* driver_ = nullptr;
    Device* device_ = nullptr;
    std::optional<std::wstring> portName_;
    std::optional<uint32_t> deviceId_;
    std::vector<Ref> requests_;
    std::vector<File*> files_;
    std::map<std::wstring, std::wstring> lastSerialComm_;
    std::size_t unexpectedFrom_ = 0;
};

}  // namespace umdfhost
