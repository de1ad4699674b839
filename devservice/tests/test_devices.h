// SetupAPI test devices: root-enumerated Ports-class devices with the
// virtual COM port interface, or any other interface, and their values.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace devtest {

struct TestPort {
    std::string instanceId;
    std::optional<std::string> portName;
    std::optional<uint32_t> deviceId;
    std::string friendlyName;
};

// Creates a Ports device; with `iface` it exposes that interface. Returns its instance id.
std::string CreatePortDevice(const GUID* iface, const char* portName, std::optional<uint32_t> deviceId);

// The present devices exposing `iface`, with their values.
std::vector<TestPort> ListPorts(const GUID& iface);
std::optional<TestPort> FindPort(const GUID& iface, const std::string& instanceId);

// Removes every Ports device (test devices only exist in the test prefix).
void RemoveAllPortDevices();

// The first interface path of a device that exposes `iface`.
std::string InterfacePath(const GUID& iface, const std::string& instanceId);

}  // namespace devtest
