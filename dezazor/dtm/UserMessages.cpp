/*
 * Splits a message-box style into its icon, button and default-button bits and turns them into the
 * words and result code of a user-message document. One table holds the button sets, so the words
 * sent to the frame and the default result come from the same row and cannot drift apart. The way
 * back maps the button name in the frame's answer to a result code.
 */
#include "UserMessages.h"

#include <array>

#include "DtmDocuments.h"

namespace dtm {

namespace {

// defaults and results run in parallel, indexed by the default button 0 to 2. Rows with fewer than
// three buttons fill the spare places with the first button, so no index needs a check.
struct ButtonRow {
    std::wstring_view buttons;
    std::array<std::wstring_view, 3> defaults;
    std::array<long, 3> results;
};

constexpr ButtonRow kOk = {L"buttonsOk", {L"buttonOk", L"buttonOk", L"buttonOk"}, {1, 1, 1}};
// The position is the value of the low four style bits, so the order must not change: 4 is yes/no,
// 5 is retry/cancel.
constexpr ButtonRow kButtonRows[] = {
    kOk,
    {L"buttonsOkCancel", {L"buttonOk", L"buttonCancel", L"buttonOk"}, {1, 2, 1}},
    {L"buttonsAbortRetryIgnore", {L"buttonAbort", L"buttonRetry", L"buttonIgnore"}, {3, 4, 5}},
    {L"buttonsYesNoCancel", {L"buttonYes", L"buttonNo", L"buttonCancel"}, {6, 7, 2}},
    {L"buttonsYesNo", {L"buttonYes", L"buttonNo", L"buttonYes"}, {6, 7, 6}},
    {L"buttonsRetryCancel", {L"buttonRetry", L"buttonCancel", L"buttonRetry"}, {4, 2, 4}},
};

constexpr wchar_t kDocument[] =
    L"<?xml version=\"1.0\"?> <FDT \txmlns=\"x-schema:FDTUserMessageSchema.xml\" "
    L"\txmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"> \t<FDTUserMessage \t\tmessageType=\"%s\" "
    L"\t\tmessageButtons=\"%s\" \t\tmessageDefault=\"%s\" \t\ttitle=\"%s\"> \t\t\t<TextLine fdt:string=\"%s\"/> "
    L"\t</FDTUserMessage> </FDT>";

const ButtonRow& RowOf(uint32_t style) {
    const uint32_t buttons = style & 0x0F;
    // Values from 6 to 15 have no row and fall back to a single OK button.
    return buttons < std::size(kButtonRows) ? kButtonRows[buttons] : kOk;
}

size_t DefaultIndex(uint32_t style) {
    switch (style & 0xF00) {
        case 0x100: return 1;
        case 0x200: return 2;
        default: return 0;
    }
}

}  // namespace

// Example: 0x124 gives 0x20, messageQuestion; 4, buttonsYesNo; and 0x100, index 1, so buttonNo
// with result 7.
UserMessageStyle MessageStyleToUserMessage(uint32_t style) {
    std::wstring_view type;
    switch (style & 0xF0) {
        case 0x10: type = L"messageStop"; break;
        case 0x20: type = L"messageQuestion"; break;
        case 0x30: type = L"messageExclamation"; break;
        default: type = L"messageInformation"; break;
    }
    const ButtonRow& row = RowOf(style);
    const size_t index = DefaultIndex(style);
    return {type, row.buttons, row.defaults[index], row.results[index]};
}

long DefaultMessageResult(uint32_t style) { return RowOf(style).results[DefaultIndex(style)]; }

long UserMessageResultFromText(std::wstring_view name) {
    struct Entry {
        std::wstring_view name;
        long result;
    };
    static constexpr Entry kNames[] = {{L"buttonAbort", 3}, {L"buttonRetry", 4}, {L"buttonIgnore", 5},
                                       {L"buttonOk", 1},    {L"buttonCancel", 2}, {L"buttonYes", 6},
                                       {L"buttonNo", 7}};
    for (const Entry& e : kNames)
        if (e.name == name) return e.result;
    return 0;
}

std::wstring UserMessageDocument(uint32_t style, std::wstring_view caption, std::wstring_view text) {
    const UserMessageStyle s = MessageStyleToUserMessage(style);
    // The order must match the five placeholders of kDocument. Only caption and text come from
    // outside, so only they are escaped.
    const std::wstring args[] = {std::wstring(s.messageType), std::wstring(s.messageButtons),
                                 std::wstring(s.messageDefault), EscapeXml(caption), EscapeXml(text)};
    return FillTemplate(kDocument, args);
}

}  // namespace dtm
