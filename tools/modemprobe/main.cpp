// modemprobe: polls the loop of a configured modem for HART devices.
#include <windows.h>
#include <commctrl.h>

#include "library.h"
#include "probe_dialog.h"

// Runs the dialog until it ends, then closes the selected device if the library is still loaded.
// The library is declared before the dialog, which keeps a reference to it. An exception gives
// exit code 1.
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) {
    try {
        INITCOMMONCONTROLSEX controls{sizeof controls, ICC_LISTVIEW_CLASSES | ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
        InitCommonControlsEx(&controls);
        probe::ModemLibrary library;
        probe::CTestDlg dialog(instance, library);
        dialog.DoModal(nullptr);
        if (library.loaded() && library.CloseDevice != nullptr) library.CloseDevice(dialog.SelectedDevice());
    } catch (...) {
        return 1;
    }
    return 0;
}
