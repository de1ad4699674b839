// One entry of a page's static parameter map. A map ends with the default
// entry (id -1, no name).
#pragma once

#include <windows.h>

#include <memory>

#include "../../platform/com/Variant.h"

class CActXParInfo {
public:
    // The end entry.
    CActXParInfo() = default;
    // With a non-zero name string id the name is loaded from the module's
    // string table into the entry's own copy; when the string is missing or
    // empty the given name is kept (and not owned).
    CActXParInfo(LONG id, const char* name, UINT nameResId, LONG controlId, const char* format, LONG state,
                 LONG displayFlags, HWND controlWindow, HWND markerWindow, LONG markerWanted, LONG stateMask,
                 LONG updateCode, LONG unitControlId);
    // Copies own their own copy of an owned name.
    CActXParInfo(const CActXParInfo& o);
    CActXParInfo& operator=(const CActXParInfo& o);
    virtual ~CActXParInfo() = default;

    // Copies every field into target (target is left unchanged when a copy fails).
    void CopyTo(CActXParInfo& target) const;

    bool OwnsName() const { return static_cast<bool>(ownedName_); }

    LONG id = -1;
    const char* name = nullptr;
    UINT nameResId = 0;
    LONG controlId = 0;        // 0 none
    const char* format = nullptr;
    LONG state = 0x71;         // 0x1 editable, 0x2 modified, 0x4 invalid, 0x8 hidden, 0x80 parked, 0x400 no device value
    LONG markerWanted = 0;
    HWND controlWindow = nullptr;
    HWND markerWindow = nullptr;
    LONG displayFlags = static_cast<LONG>(0x80000000);  // negative: default colours
    SHORT enumKind = 0;        // 0 none, 1 enumeration, 2 bit enumeration
    com::Variant enumTable;
    LONG stateMask = -1;       // state bits a state update may change
    LONG updateCode = 0;       // cyclic refresh period in ms; 0 none
    LONG unitControlId = 0;    // control that shows the unit; 0 none

private:
    void Swap(CActXParInfo& o) noexcept;

    std::unique_ptr<char[]> ownedName_;
};
