// Registration of the parameter handler's type library, embedded as TYPELIB
// resource 1 of a module, so that its interfaces are marshalled by the
// type-library marshaler. Interface keys are written only where none exist.
#pragma once
#include <windows.h>

#include <string>

namespace paramhandler {

HRESULT RegisterTypeLibrary(const std::wstring& modulePath);
// Removes the library key and the interface keys that name this library.
HRESULT UnregisterTypeLibrary(const std::wstring& modulePath);

}  // namespace paramhandler
