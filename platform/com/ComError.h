// The exception that carries an HRESULT out of the COM holders.
#pragma once

#include <windows.h>

#include <exception>

namespace com {

class ComError : public std::exception {
public:
    // A success code never travels as an error: it becomes E_FAIL.
    explicit ComError(HRESULT hr) noexcept : hr_(FAILED(hr) ? hr : E_FAIL) {}
    HRESULT hr() const noexcept { return hr_; }
    const char* what() const noexcept override { return "COM error"; }

private:
    HRESULT hr_;
};

[[noreturn]] inline void Throw(HRESULT hr) { throw ComError(hr); }

inline void ThrowIfFailed(HRESULT hr) {
    if (FAILED(hr)) throw ComError(hr);
}

}  // namespace com
