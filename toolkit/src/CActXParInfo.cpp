/*
 * Builds, copies and exchanges the description of one page entry, whose name is either the
 * caller's pointer or a text loaded from the module's strings. A loaded name lives in ownedName_
 * with name pointing into it, so the two must change together. Assignment goes through the copy
 * constructor and then Swap, and CopyTo is the same assignment.
 */
#include "CActXParInfo.h"

#include <cstring>
#include <utility>

#include "ModuleStrings.h"

namespace {

// length excludes the terminator: "abc" with 3 allocates 4 bytes, and length 0 gives an empty
// text.
std::unique_ptr<char[]> CopyText(const char* text, size_t length) {
    std::unique_ptr<char[]> copy(new char[length + 1]);
    std::memcpy(copy.get(), text, length);
    copy[length] = '\0';
    return copy;
}

}  // namespace

CActXParInfo::CActXParInfo(LONG id_, const char* name_, UINT nameResId_, LONG controlId_, const char* format_,
                           LONG state_, LONG displayFlags_, HWND controlWindow_, HWND markerWindow_,
                           LONG markerWanted_, LONG stateMask_, LONG updateCode_, LONG unitControlId_)
    : id(id_),
      name(name_),
      nameResId(nameResId_),
      controlId(controlId_),
      format(format_),
      state(state_),
      markerWanted(markerWanted_),
      controlWindow(controlWindow_),
      markerWindow(markerWindow_),
      displayFlags(displayFlags_),
      stateMask(stateMask_),
      updateCode(updateCode_),
      unitControlId(unitControlId_) {
    // With id 0 or an empty result, name stays the caller's pointer, which must then outlive this
    // object and its copies.
    if (nameResId != 0) {
        std::string text = LoadModuleStringA(nameResId);
        if (!text.empty()) {
            ownedName_ = CopyText(text.data(), text.size());
            name = ownedName_.get();
        }
    }
}

CActXParInfo::CActXParInfo(const CActXParInfo& o)
    : id(o.id),
      name(o.name),
      nameResId(o.nameResId),
      controlId(o.controlId),
      format(o.format),
      state(o.state),
      markerWanted(o.markerWanted),
      controlWindow(o.controlWindow),
      markerWindow(o.markerWindow),
      displayFlags(o.displayFlags),
      enumKind(o.enumKind),
      enumTable(o.enumTable),
      stateMask(o.stateMask),
      updateCode(o.updateCode),
      unitControlId(o.unitControlId) {
    // The member copy above left name pointing into o's buffer, which would dangle once o is
    // destroyed.
    if (o.ownedName_) {
        ownedName_ = CopyText(o.ownedName_.get(), std::strlen(o.ownedName_.get()));
        name = ownedName_.get();
    }
}

CActXParInfo& CActXParInfo::operator=(const CActXParInfo& o) {
    if (this != &o) {
        // If copying throws, this object is still unchanged; after the swap the old buffer is
        // freed with the temporary.
        CActXParInfo copy(o);
        Swap(copy);
    }
    return *this;
}

void CActXParInfo::CopyTo(CActXParInfo& target) const { target = *this; }

void CActXParInfo::Swap(CActXParInfo& o) noexcept {
    using std::swap;
    swap(id, o.id);
    swap(name, o.name);
    swap(nameResId, o.nameResId);
    swap(controlId, o.controlId);
    swap(format, o.format);
    swap(state, o.state);
    swap(markerWanted, o.markerWanted);
    swap(controlWindow, o.controlWindow);
    swap(markerWindow, o.markerWindow);
    swap(displayFlags, o.displayFlags);
    swap(enumKind, o.enumKind);
    enumTable.Swap(o.enumTable);
    swap(stateMask, o.stateMask);
    swap(updateCode, o.updateCode);
    swap(unitControlId, o.unitControlId);
    // Moves ownership only; the characters keep their address, so the name pointers swapped above
    // stay valid.
    swap(ownedName_, o.ownedName_);
}
