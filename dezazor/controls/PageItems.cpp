/*
 * Helpers that work on a dialog through its window handle and item numbers and keep no state
 * between calls, plus one that finds a DTM's HART channel. ReadNumber parses what ItemText
 * fetches, and ShowNotice switches its icon and text through ShowItem. The list helpers size
 * columns, first from the title and screen resolution, later from the rows.
 */
#include "PageItems.h"

#include <commctrl.h>

#include <cstdlib>

#include "DeviceListRules.h"
#include "com/Module.h"
#include "com/Variant.h"
#include "qxFdtInterfaces.h"

namespace page {

HRESULT TakeHartChannel(IUnknown* dtm, com::ComPtr<IHART_Channel>& channel) {
    channel = com::ComPtr<IHART_Channel>();
    com::ComPtr<IDtmChannel> dtmChannel;
    com::ComPtr<IUnknown> channels, item;
    com::ComPtr<IFdtChannelCollection> collection;
    // The chain stops at the first broken link, so each step can rely on the pointers before it;
    // channel was cleared above and stays empty on this path.
    if (dtm == nullptr || FAILED(dtmChannel.QueryFrom(dtm)) || FAILED(dtmChannel->GetChannels(channels.Out())) ||
        !channels || FAILED(collection.QueryFrom(channels.get())) ||
        FAILED(collection->GetItem(com::Variant(1L), item.Out())) || !item)
        return E_POINTER;
    return channel.QueryFrom(item.get());
}

std::wstring ItemText(HWND dialog, int item) {
    HWND control = GetDlgItem(dialog, item);
    if (control == nullptr) return {};
    const int length = GetWindowTextLengthW(control);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    // GetWindowTextLengthW may report more than the text holds, so the string is cut to the count
    // really copied, which leaves out the terminator.
    text.resize(static_cast<size_t>(GetWindowTextW(control, text.data(), length + 1)));
    return text;
}

// Leaves value untouched on failure. Trailing spaces are skipped, so "12 " gives 12, while "12a"
// stops at the letter and gives false. A number too big for long comes back as LONG_MAX or
// LONG_MIN, so range checks are the caller's.
bool ReadNumber(HWND dialog, int item, long& value) {
    const std::wstring text = ItemText(dialog, item);
    if (text.empty()) return false;
    wchar_t* end = nullptr;
    const long number = wcstol(text.c_str(), &end, 10);
    while (end && *end == L' ') ++end;
    if (end == text.c_str() || (end && *end != L'\0')) return false;
    value = number;
    return true;
}

void SetAnsiText(HWND dialog, int item, const wchar_t* text) {
    std::string ansi;
    if (text && *text) {
        const int size = WideCharToMultiByte(CP_THREAD_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
        if (size > 0) {
            // The length of -1 makes size count the terminator: "abc" needs 4 bytes, and the
            // second resize trims the string to 3.
            ansi.resize(static_cast<size_t>(size));
            WideCharToMultiByte(CP_THREAD_ACP, 0, text, -1, ansi.data(), size, nullptr, nullptr);
            ansi.resize(static_cast<size_t>(size - 1));
        }
    }
    SetDlgItemTextA(dialog, item, ansi.c_str());
}

void ShowItem(HWND dialog, int item, bool shown) {
    if (item != 0) ShowWindow(GetDlgItem(dialog, item), shown ? SW_SHOWNA : SW_HIDE);
}

void ShowNotice(HWND dialog, bool shown, const wchar_t* text) {
    ShowItem(dialog, kNoticeIconItem, shown);
    // Set while the item may still be hidden, so an old text does not flash up.
    if (shown && text) SetDlgItemTextW(dialog, kNoticeItem, text);
    ShowItem(dialog, kNoticeItem, shown);
}

void EnableItem(HWND dialog, int item, bool enabled) {
    if (dialog != nullptr) EnableWindow(GetDlgItem(dialog, item), enabled ? TRUE : FALSE);
}

void SetItemIcons(HWND dialog, std::initializer_list<std::pair<int, int>> icons) {
    for (const auto& [item, resource] : icons) {
        // The module's small icons: shared, so the system keeps and frees them.
        HANDLE icon = LoadImageW(com::Module::Get().Instance(), MAKEINTRESOURCEW(resource), IMAGE_ICON,
                                 GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_SHARED);
        SendDlgItemMessageW(dialog, item, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
    }
}

int ListColumnWidth(HWND list, int widthAt96, const wchar_t* title) {
    int dpi = 96;
    if (HDC dc = GetDC(list)) {
        dpi = GetDeviceCaps(dc, LOGPIXELSX);
        ReleaseDC(list, dc);
    }
    const int textWidth = static_cast<int>(
        SendMessageW(list, LVM_GETSTRINGWIDTHW, 0, reinterpret_cast<LPARAM>(title ? title : L"")));
    return devicelist::ColumnWidth(widthAt96, dpi, textWidth);
}

void WidenColumnsToContent(HWND list, int columns) {
    if (ListView_GetItemCount(list) == 0) return;
    SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    for (int i = 0; i < columns; ++i) {
        const int now = ListView_GetColumnWidth(list, i);
        ListView_SetColumnWidth(list, i, LVSCW_AUTOSIZE);
        // Autosizing may also shrink a column, so the old width is put back: at 80 with content of
        // 50 it returns to 80, with content of 120 it stays at 120.
        if (ListView_GetColumnWidth(list, i) < now) ListView_SetColumnWidth(list, i, now);
    }
    // Redrawing was off to hide the intermediate widths; the list must be repainted afterwards to
    // show the final ones.
    SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(list, nullptr, TRUE);
}

}  // namespace page
