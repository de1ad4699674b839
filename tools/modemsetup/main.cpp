// modemsetup: the modem configuration program.
#include <windows.h>
#include <commctrl.h>

#include <cwchar>

#include "main_dialog.h"
#include "service_clients.h"
#include "system.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int) {
    try {
        // The command line must be exactly "remove"; then no window opens. Other text leads to the
        // normal dialog.
        if (commandLine != nullptr && std::wcscmp(commandLine, L"remove") == 0) {
            setup::RunRemoveCommand(GetOsVersionClass());
            return 0;
        }
        // Registers the tree view class, which must exist before the dialog with its tree is
        // created.
        INITCOMMONCONTROLSEX controls{sizeof controls, ICC_TREEVIEW_CLASSES | ICC_STANDARD_CLASSES};
        InitCommonControlsEx(&controls);
        setup::CCanDriverConfigDlg dialog(instance);
        dialog.DoModal(nullptr);
    } catch (...) {
        // An exception from either path ends as exit code 1.
        return 1;
    }
    return 0;
}
