// The DTM's exchange texts around the PARAMETERS document: the single-byte
// export stream, the import stream read back, and the change document sent
// to the frame after a save.
#pragma once

#include <windows.h>
#include <objidl.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace paramexchange {

// Largest import stream read.
inline constexpr uint64_t kMaxImportBytes = 16u * 1024 * 1024;

// The text in the thread's ANSI code page; characters that the code page
// lacks are written as character references (the text is XML).
HRESULT ToAnsiText(std::wstring_view text, std::string* out);
// All bytes of the ANSI text at the stream's position, without a terminator.
HRESULT WriteExportStream(IStream* stream, BSTR text);
// The bytes from the stream's position to its end (64-bit size, capped at
// kMaxImportBytes: HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE)), as text of the
// thread's ANSI code page; only the bytes actually read count.
HRESULT ReadImportStream(IStream* stream, BSTR* text);

// "<?xml ...?> \r\n<OnParameterChangedDocument> \r\n\t%s \r\n</...> \r\n" with
// the PARAMETERS text directly followed by the channel collection text;
// S_FALSE and null when both are empty.
HRESULT BuildChangeDocument(BSTR parameters, BSTR channels, BSTR* document);

}  // namespace paramexchange
