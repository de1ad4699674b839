// What the pages do with their dialog items (numbers, texts, showing,
// enabling, mark icons), and the HART channel behind their DTM.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "com/ComPtr.h"
#include "viDUDU_DEZAZOR.h"

namespace page {

// The DTM's IDtmChannel, its channel collection, item VT_I4 1, that item's
// IHART_Channel. A missing link gives E_POINTER, a channel without
// IHART_Channel that query's failure.
HRESULT TakeHartChannel(IUnknown* dtm, com::ComPtr<IHART_Channel>& channel);

// The item's text as a signed number; false when it holds none.
bool ReadNumber(HWND dialog, int item, long& value);
// A wide text shown through the thread's ANSI code page.
void SetAnsiText(HWND dialog, int item, const wchar_t* text);
// The item's text.
std::wstring ItemText(HWND dialog, int item);
// Item 0 is none: nothing is shown or hidden.
void ShowItem(HWND dialog, int item, bool shown);
void EnableItem(HWND dialog, int item, bool enabled);
// The page's notice: its icon and its text, shown with text (null: the
// item's own) or hidden.
inline constexpr int kNoticeIconItem = 6029;
inline constexpr int kNoticeItem = 6030;
void ShowNotice(HWND dialog, bool shown, const wchar_t* text = nullptr);
// Static icon items: {item, module icon} pairs in the small icon size (211
// information, 188 error, 189 invalid, 190 changed).
void SetItemIcons(HWND dialog, std::initializer_list<std::pair<int, int>> icons);
// A list view column's width: its width at 96 DPI scaled to the list's DPI,
// or more when its title needs it.
int ListColumnWidth(HWND list, int widthAt96, const wchar_t* title);
// Widens each of the report list's first `columns` columns that is narrower
// than its content (texts and images, as the list measures them); none is
// made narrower.
void WidenColumnsToContent(HWND list, int columns);

}  // namespace page
