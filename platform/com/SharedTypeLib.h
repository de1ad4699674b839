// Registration of a type library whose interfaces others own (FDT, the
// toolkit): the library key is ours, an interface key is written only where
// none exists and removed only when it names this library, so that a frame's
// own registration is never overwritten.
#pragma once

#include <windows.h>

#include <string>

namespace com {

// library: the module path, followed by "\\n" for TYPELIB resource n > 1.
HRESULT RegisterSharedTypeLib(const std::wstring& library);
HRESULT UnregisterSharedTypeLib(const std::wstring& library);

}  // namespace com
