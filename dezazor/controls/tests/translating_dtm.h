// A DTM of the registered module that reads the translation file shipped
// beside the test programs.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "com/ComPtr.h"
#include "viDUDU_DEZAZOR.h"

namespace pagehost {

// Points the registry's TranslationPath at the "translation" folder beside the running program,
// creates the DTM while that value exists, then deletes the key. A failed step is recorded without
// stopping, so the result can be null.
inline com::ComPtr<IUnknown> TranslatingDtm() {
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring folder(exe);
    folder = folder.substr(0, folder.find_last_of(L"\\/")) + L"\\translation\\";
    const wchar_t* const key = L"Software\\Morvane Technologies\\viDUDU DezaZOR V2";
    // The byte count includes the terminating zero, as REG_SZ data requires.
    EXPECT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, L"TranslationPath", REG_SZ, folder.c_str(),
                              static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    com::ComPtr<IUnknown> dtm;
    EXPECT_EQ(CoCreateInstance(CLSID_HART_DezaZOR, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, dtm.OutVoid()),
              S_OK);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, key);
    return dtm;
}

}  // namespace pagehost
