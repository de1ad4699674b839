// Owner of a BSTR. Copies are byte-exact (embedded zeros and odd byte
// lengths survive); a failed allocation raises E_OUTOFMEMORY.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <cstring>
#include <string_view>
#include <utility>

#include "ComError.h"

namespace com {

class Bstr {
public:
    Bstr() noexcept = default;
    explicit Bstr(const wchar_t* text) : b_(Alloc(text)) {}
    // A BSTR is copied whole with CopyOf (this constructor would stop at its
    // first NUL and, given a fresh copy, leak it).
    explicit Bstr(BSTR) = delete;
    Bstr(const wchar_t* text, UINT length) : b_(nullptr) {
        if (text != nullptr || length != 0) {
            b_ = SysAllocStringLen(text, length);
            if (b_ == nullptr) Throw(E_OUTOFMEMORY);
        }
    }
    explicit Bstr(std::wstring_view text) : Bstr(text.data(), static_cast<UINT>(text.size())) {}
    Bstr(const Bstr& o) : b_(Copy(o.b_)) {}
    Bstr(Bstr&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
    Bstr& operator=(const Bstr& o) {
        if (this != &o) Reset(Copy(o.b_));
        return *this;
    }
    Bstr& operator=(Bstr&& o) noexcept {
        if (this != &o) Reset(std::exchange(o.b_, nullptr));
        return *this;
    }
    ~Bstr() { SysFreeString(b_); }

    // A byte-exact copy of any BSTR (null stays null).
    static BSTR Copy(BSTR b) {
        if (b == nullptr) return nullptr;
        BSTR c = SysAllocStringByteLen(reinterpret_cast<const char*>(b), SysStringByteLen(b));
        if (c == nullptr) Throw(E_OUTOFMEMORY);
        return c;
    }
    // Takes ownership of a copy of b.
    static Bstr CopyOf(BSTR b) {
        Bstr r;
        r.b_ = Copy(b);
        return r;
    }
    // Text in the thread's ANSI code page; null stays null.
    static Bstr FromAnsi(const char* text) {
        if (text == nullptr) return Bstr();
        return FromCodePage(CP_THREAD_ACP, text);
    }
    // Text in the given code page (empty text gives an empty BSTR); a failed
    // conversion raises its error.
    static Bstr FromCodePage(UINT codePage, std::string_view text) {
        const int length = static_cast<int>(text.size());
        int n = length == 0 ? 0 : MultiByteToWideChar(codePage, 0, text.data(), length, nullptr, 0);
        if (length != 0 && n <= 0) Throw(HRESULT_FROM_WIN32(GetLastError()));
        Bstr r;
        r.b_ = SysAllocStringLen(nullptr, static_cast<UINT>(n));
        if (r.b_ == nullptr) Throw(E_OUTOFMEMORY);
        if (n != 0) MultiByteToWideChar(codePage, 0, text.data(), length, r.b_, n);
        return r;
    }

    BSTR get() const noexcept { return b_; }
    operator BSTR() const noexcept { return b_; }
    explicit operator bool() const noexcept { return b_ != nullptr; }
    UINT Length() const noexcept { return SysStringLen(b_); }
    UINT ByteLength() const noexcept { return SysStringByteLen(b_); }
    bool IsEmpty() const noexcept { return Length() == 0 && ByteLength() == 0; }
    std::wstring_view View() const noexcept { return b_ ? std::wstring_view(b_, Length()) : std::wstring_view(); }

    void Reset(BSTR b = nullptr) noexcept {
        BSTR old = std::exchange(b_, b);
        if (old != b) SysFreeString(old);
    }
    void Attach(BSTR b) noexcept { Reset(b); }
    BSTR Detach() noexcept { return std::exchange(b_, nullptr); }
    // Frees the text and hands out the slot for an out-parameter.
    BSTR* Out() noexcept {
        Reset();
        return &b_;
    }
    // A byte-exact copy into an out-parameter (whose old content is not freed).
    HRESULT CopyTo(BSTR* out) const noexcept {
        if (out == nullptr) return E_POINTER;
        if (b_ == nullptr) {
            *out = nullptr;
            return S_OK;
        }
        *out = SysAllocStringByteLen(reinterpret_cast<const char*>(b_), SysStringByteLen(b_));
        return *out ? S_OK : E_OUTOFMEMORY;
    }

    // Byte-exact equality; a null text equals an empty one.
    static bool Equal(BSTR a, BSTR b) noexcept {
        UINT la = SysStringByteLen(a), lb = SysStringByteLen(b);
        if (la != lb) return false;
        if (la == 0 || a == nullptr || b == nullptr) return true;
        return std::memcmp(a, b, la) == 0;
    }

private:
    static BSTR Alloc(const wchar_t* text) {
        if (text == nullptr) return nullptr;
        BSTR b = SysAllocString(text);
        if (b == nullptr) Throw(E_OUTOFMEMORY);
        return b;
    }

    BSTR b_ = nullptr;
};

inline bool operator==(const Bstr& a, const Bstr& b) noexcept { return Bstr::Equal(a.get(), b.get()); }

}  // namespace com
