/*
 * Finds the folder of the firmware images, from the registry or else from the place of this
 * library's module, and reads the image for the asked chip generation into memory in one piece.
 */
#include "usb_firmware.h"

#include <windows.h>

#include <string>

#include "../../platform/win/handles.h"
#include "configuration.h"

bool LoadUsbFirmwareImage(bool secondChip, std::vector<uint8_t>& image) {
    constexpr DWORD kMaxImage = 0x10000;
    std::string folder;
    win::RegKey key;
    if (key.open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_QUERY_VALUE | KEY_WOW64_32KEY) == ERROR_SUCCESS) {
        char buf[MAX_PATH] = {};
        DWORD type = 0, size = sizeof buf - 1;
        if (RegQueryValueExA(key.get(), kUsbFirmwareFolderValue, nullptr, &type, reinterpret_cast<BYTE*>(buf),
                             &size) == ERROR_SUCCESS &&
            type == REG_SZ) {
            buf[size] = '\0';
            folder = buf;
        }
    }
    if (folder.empty()) {
        HMODULE self = nullptr;
        char buf[MAX_PATH] = {};
        // The function's own address names the module, so a DLL finds its own folder and not that
        // of the program that loaded it. The reference count is unchanged, so nothing has to be
        // released.
        if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                reinterpret_cast<LPCSTR>(&LoadUsbFirmwareImage), &self))
            return false;
        const DWORD n = GetModuleFileNameA(self, buf, sizeof buf);
        // A path that was cut off reports the full buffer size and is refused.
        if (n == 0 || n >= sizeof buf) return false;
        folder.assign(buf, n);
        folder.resize(folder.find_last_of("\\/") + 1);
    }
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
    const std::string path = folder + (secondChip ? kSecondChipImage : kFirstChipImage);
    win::UniqueHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return false;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size) || size.QuadPart > kMaxImage) return false;
    image.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD read = 0;
    // An empty file succeeds with an empty image. A short read fails, with image already resized,
    // so use it only after true.
    if (!image.empty() && (!ReadFile(file.get(), image.data(), static_cast<DWORD>(image.size()), &read, nullptr) ||
                           read != image.size()))
        return false;
    return true;
}
