// Memory streams for the persistence tests: a plain one over bytes, and one
// that refuses writes after a number of bytes or lies about its size.
#pragma once

#include <windows.h>
#include <objidl.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "../../platform/com/ComPtr.h"

// One class covers all these cases: tests set the public fields to make writes fail or to change
// the reported size. Reads, writes and seeks share a single position.
class TestStream : public IStream {
public:
    explicit TestStream(std::vector<uint8_t> bytes = {}) : data_(std::move(bytes)) {}
    std::vector<uint8_t> data_;
    size_t pos_ = 0;
    // Measured as an end offset in the stream, not as a total of bytes written.
    size_t writeLimit_ = SIZE_MAX;  // writes beyond this fail
    HRESULT writeFailure_ = STG_E_MEDIUMFULL;
    ULONGLONG statSize_ = ULLONG_MAX;  // size Stat reports (default: the real size)
    // Counts refused writes too.
    int writes_ = 0;

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IStream || iid == IID_ISequentialStream) {
            *out = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    // Never deletes the object, whatever the count, so a test must keep it alive longer than any
    // pointer to it.
    STDMETHODIMP_(ULONG) Release() override { return --refs_; }  // lives on the test's stack

    STDMETHODIMP Read(void* buffer, ULONG size, ULONG* done) override {
        // A position beyond the end gives 0 here instead of wrapping below zero.
        size_t n = pos_ < data_.size() ? data_.size() - pos_ : 0;
        if (n > size) n = size;
        if (n) std::memcpy(buffer, data_.data() + pos_, n);
        pos_ += n;
        if (done) *done = static_cast<ULONG>(n);
        // A short read still delivers what is there: with 4 bytes left and 8 asked for, 4 are
        // copied and S_FALSE is returned. Callers have to check the count or the exact result, as
        // SUCCEEDED accepts both.
        return n < size ? S_FALSE : S_OK;
    }
    STDMETHODIMP Write(const void* buffer, ULONG size, ULONG* done) override {
        ++writes_;
        if (done) *done = 0;
        // All or nothing: at position 6 with a limit of 6, even a 2-byte write is refused, and
        // data and position stay as they were.
        if (pos_ + size > writeLimit_) return writeFailure_;
        // Only ever grows, so overwriting in the middle keeps the bytes behind it. A gap left by
        // seeking past the end is filled with zeros.
        if (data_.size() < pos_ + size) data_.resize(pos_ + size);
        std::memcpy(data_.data() + pos_, buffer, size);
        pos_ += size;
        if (done) *done = size;
        return S_OK;
    }
    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* now) override {
        LONGLONG base = origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(pos_)
                                                                                   : static_cast<LONGLONG>(data_.size());
        LONGLONG to = base + move.QuadPart;
        // Only positions before the start are refused; beyond the end is allowed.
        if (to < 0) return STG_E_INVALIDFUNCTION;
        pos_ = static_cast<size_t>(to);
        if (now) now->QuadPart = pos_;
        return S_OK;
    }
    STDMETHODIMP SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP Commit(DWORD) override { return S_OK; }
    STDMETHODIMP Revert() override { return E_NOTIMPL; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Stat(STATSTG* stat, DWORD) override {
        // Leaves the name pointer null, so the caller has no string to free.
        std::memset(stat, 0, sizeof *stat);
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = statSize_ == ULLONG_MAX ? data_.size() : statSize_;
        return S_OK;
    }
    STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

private:
    ULONG refs_ = 1;
};

// Little-endian builders for expected bytes.
struct Bytes {
    std::vector<uint8_t> b;
    Bytes& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    // Low byte first: 0x2011 becomes 11 20. Each builder returns the object itself so that calls
    // can be chained.
    Bytes& u16(uint16_t v) { return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8)); }
    Bytes& u32(uint32_t v) { return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16)); }
    Bytes& text(const wchar_t* t) {
        size_t n = wcslen(t);
        // The count is in bytes and includes the terminator: "01AB" gives (4 + 1) * 2 = 10.
        u32(static_cast<uint32_t>((n + 1) * 2));
        for (size_t i = 0; i < n; ++i) u16(static_cast<uint16_t>(t[i]));
        return u16(0);
    }
};
