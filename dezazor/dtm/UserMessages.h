// Message-box style words and results against the frame's user-message
// documents. Plain text work; the DTM sends the document and reads the answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dtm {

struct UserMessageStyle {
    std::wstring_view messageType;
    std::wstring_view messageButtons;
    std::wstring_view messageDefault;
    long defaultResult;  // message-box result code of the default button
};

// Icon bits 4..7, button bits 0..3, default button bits 8..11.
UserMessageStyle MessageStyleToUserMessage(uint32_t style);
long DefaultMessageResult(uint32_t style);

// The answer's button name as a result code; 0 for any other text.
long UserMessageResultFromText(std::wstring_view name);

// The FDTUserMessage document; caption and text are escaped here.
std::wstring UserMessageDocument(uint32_t style, std::wstring_view caption, std::wstring_view text);

}  // namespace dtm
