// The one guard around every COM entry point: no C++ exception leaves it.
//   STDMETHODIMP CThing::Method(BSTR* out) {
//       return com::ComGuard([&] { ...; return S_OK; });
//   }
#pragma once

#include <windows.h>

#include <new>
#include <type_traits>
#include <utility>

#include "ComError.h"

namespace com {

template <class F>
HRESULT ComGuard(F&& body) noexcept {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            body();
            return S_OK;
        } else {
            return static_cast<HRESULT>(body());
        }
    } catch (const ComError& e) {
        return e.hr();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::exception&) {
        return E_FAIL;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

}  // namespace com
