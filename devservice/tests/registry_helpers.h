// Registry helpers of the device service tests (32-bit view).
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

namespace devtest {

// Deletes the whole configuration key.
void ClearConfig();
// Writes "USB-Id" and, when given, "SerialPort" under Config\<number>.
void SetUsbConfig(int number, uint32_t id, std::optional<uint32_t> port);
// All keys and values under Config as one text, to compare before and after.
std::string ConfigSnapshot();
std::optional<uint32_t> ReadDword(const char* path, const char* value, REGSAM view = KEY_WOW64_32KEY);
std::optional<std::string> ReadString(const char* path, const char* value, REGSAM view = KEY_WOW64_32KEY);
bool KeyExists(const char* path, REGSAM view = KEY_WOW64_32KEY);
// Number of values of a key; -1 when it does not exist.
int ValueCount(const char* path);

}  // namespace devtest
