// Registry keys of the parameter handler's type library.
#include "ParameterHandlerTypeLib.h"

#include "../../platform/com/SharedTypeLib.h"

namespace paramhandler {

HRESULT RegisterTypeLibrary(const std::wstring& modulePath) { return com::RegisterSharedTypeLib(modulePath); }

HRESULT UnregisterTypeLibrary(const std::wstring& modulePath) { return com::UnregisterSharedTypeLib(modulePath); }

}  // namespace paramhandler
