/*
 * Moves parameter data between BSTR text and COM streams in the thread's ANSI code page, and joins
 * parameter and channel fragments into one change document. Export passes the text through
 * ToAnsiText, which turns characters the code page lacks into character references, and then
 * writes the bytes to the stream. Import reads the stream up to a size limit and converts the
 * bytes to a BSTR that the caller must free. The functions share no state, so they can be called
 * in any order.
 */
#include "ParameterExchange.h"

#include <vector>

#include "../../platform/com/Bstr.h"
#include "../../platform/com/ComGuard.h"
#include "FdtStream.h"
#include "ParameterDocument.h"

namespace paramexchange {

// Tries the whole text at once and goes character by character only when something was lost. Old
// content of out is dropped first; a failure in the slow path leaves the part converted so far in
// out.
HRESULT ToAnsiText(std::wstring_view text, std::string* out) {
    if (out == nullptr) return E_POINTER;
    return com::ComGuard([&]() -> HRESULT {
        out->clear();
        if (text.empty()) return S_OK;
        auto convert = [](std::wstring_view t, std::string& target, BOOL* lossy) -> HRESULT {
            const int length = static_cast<int>(t.size());
            BOOL usedDefault = FALSE;
            // Without a buffer the call only returns the byte count. WC_NO_BEST_FIT_CHARS stops
            // look-alike substitutes, which would hide a loss from usedDefault.
            int n = WideCharToMultiByte(CP_THREAD_ACP, WC_NO_BEST_FIT_CHARS, t.data(), length, nullptr, 0,
                                        nullptr, &usedDefault);
            if (n <= 0) return HRESULT_FROM_WIN32(GetLastError());
            std::string bytes(static_cast<size_t>(n), '\0');
            usedDefault = FALSE;
            n = WideCharToMultiByte(CP_THREAD_ACP, WC_NO_BEST_FIT_CHARS, t.data(), length, bytes.data(), n, nullptr,
                                    &usedDefault);
            if (n <= 0) return HRESULT_FROM_WIN32(GetLastError());
            bytes.resize(static_cast<size_t>(n));
            *lossy = usedDefault;
            target += bytes;
            return S_OK;
        };
        BOOL lossy = FALSE;
        HRESULT hr = convert(text, *out, &lossy);
        if (FAILED(hr) || !lossy) return hr;
        // Character by character: what the code page lacks becomes a reference.
        out->clear();
        for (size_t i = 0; i < text.size(); ++i) {
            size_t units = 1;
            // A surrogate pair must be converted as one character. D83D DE00 gives 0x10000 + (0x3D
            // << 10) + 0x200 = 0x1F600; an unpaired half is taken alone.
            if (text[i] >= 0xD800 && text[i] < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                text[i + 1] < 0xE000)
                units = 2;
            std::string one;
            hr = convert(text.substr(i, units), one, &lossy);
            if (FAILED(hr)) return hr;
            if (lossy) {
                uint32_t cp = units == 2 ? 0x10000 + ((static_cast<uint32_t>(text[i]) - 0xD800) << 10) +
                                               (text[i + 1] - 0xDC00)
                                         : text[i];
                std::wstring reference;
                paramdoc::AppendCharacterReference(reference, cp);
                for (wchar_t c : reference) out->push_back(static_cast<char>(c));
            } else {
                *out += one;
            }
            i += units - 1;
        }
        return S_OK;
    });
}

HRESULT WriteExportStream(IStream* stream, BSTR text) {
    if (stream == nullptr) return E_POINTER;
    return com::ComGuard([&]() -> HRESULT {
        std::string bytes;
        HRESULT hr = ToAnsiText(text ? std::wstring_view(text, SysStringLen(text)) : std::wstring_view(), &bytes);
        if (FAILED(hr)) return hr;
        return fdtstream::WriteBytes(stream, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    });
}

HRESULT ReadImportStream(IStream* stream, BSTR* text) {
    if (stream == nullptr || text == nullptr) return E_POINTER;
    *text = nullptr;
    return com::ComGuard([&]() -> HRESULT {
        STATSTG stat{};
        HRESULT hr = stream->Stat(&stat, STATFLAG_NONAME);
        if (FAILED(hr)) return hr;
        const uint64_t size = stat.cbSize.QuadPart;
        // Checked before the buffer is allocated, as the size comes from the stream.
        if (size > kMaxImportBytes) return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        size_t got = 0;
        fdtstream::ComStreamSource source(stream);
        int32_t r = source.Read(bytes.data(), bytes.size(), &got);
        if (r < 0) return r;
        // Only the bytes really read are converted; the stream may deliver fewer than Stat
        // announced.
        const std::string_view read(reinterpret_cast<const char*>(bytes.data()), got);
        com::Bstr converted = com::Bstr::FromCodePage(CP_THREAD_ACP, read);
        *text = converted.Detach();
        return S_OK;
    });
}

// Joins both fragments inside one root element, parameters first. If both are null or empty the
// result is S_FALSE and document stays null, so callers must not test for SUCCEEDED alone.
HRESULT BuildChangeDocument(BSTR parameters, BSTR channels, BSTR* document) {
    if (document == nullptr) return E_POINTER;
    *document = nullptr;
    return com::ComGuard([&]() -> HRESULT {
        std::wstring joined;
        if (parameters) joined.append(parameters, SysStringLen(parameters));
        if (channels) joined.append(channels, SysStringLen(channels));
        if (joined.empty()) return S_FALSE;
        std::wstring text = L"<?xml version=\"1.0\"?> \r\n<OnParameterChangedDocument> \r\n\t";
        text += joined;
        text += L" \r\n</OnParameterChangedDocument> \r\n";
        *document = com::Bstr(std::wstring_view(text)).Detach();
        return S_OK;
    });
}

}  // namespace paramexchange
