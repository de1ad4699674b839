// Clients of the device service's configuration pipe and of the common
// registry service's pipe, and the Windows version class.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/service_messages.h"

constexpr char kServicePipeName[] = "\\\\.\\pipe\\Quellin_system-qxVKTdevSrvPipe";
constexpr char kCommonPipeName[] = "\\\\.\\pipe\\Quellin_system-qxCommonSvrPipe";
constexpr uint32_t kPipeTimeoutMs = 1000;

// 1 NT 3.51, 2 NT 4.0, 3 NT 5.0 and later, 4 Windows 95, 5 98/Me, 6 Win32s,
// 0 otherwise.
uint8_t GetOsVersionClass();
// The class of a version query's platform id, major and minor version.
uint8_t OsVersionClassOf(uint32_t platformId, uint32_t major, uint32_t minor);

// One call of a message pipe: connects, writes the message, reads a reply of
// at most 100 bytes, all within timeoutMs. The server may only identify the
// caller, never impersonate it.
bool CallPipe(const char* pipeName, const std::vector<uint8_t>& message, uint32_t timeoutMs = kPipeTimeoutMs);
// Several messages in one connection, each answered before the next is
// written, each within timeoutMs.
bool CallPipeMessages(const char* pipeName, const std::vector<std::vector<uint8_t>>& messages,
                      uint32_t timeoutMs = kPipeTimeoutMs);

// Non-zero when the pipe call succeeded.
int ServicePipeDeleteKey(const char* subkey);
int ServicePipeCreateKey(const char* subkey);
int ServicePipeSetValue(const char* subkey, const char* valueName, uint32_t type, uint32_t size, const void* data);
// The messages in one connection of the device service's pipe.
int ServicePipeMessages(const std::vector<svcmsg::ServiceMessage>& messages);
// The service renumbers the virtual COM ports before it answers, which can
// take longer than the other calls.
int ServicePipeRenumerate(uint32_t timeoutMs = kPipeTimeoutMs);

bool CommonPipeRegDeleteKey(uint32_t root, const char* path, const char* subkey);
bool CommonPipeRegCreateKey(uint32_t root, const char* path, const char* subkey);
bool CommonPipeRegSetValue(uint32_t root, const char* fullPath, const char* valueName, uint32_t type, uint32_t size,
                           const void* data);
