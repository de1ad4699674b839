/*
 * Runs the small modal dialogs around the main window. For most of them the caller sets public
 * fields before DoModal, the dialog fills its controls from them when it opens, and a choice is
 * left in a field for the caller to read after IDOK. The upgrade dialog instead starts its work
 * from a timer and serves as the user interface that the upgrade calls back. The waiting window
 * has no result of its own and stays until its owner posts kCloseWaitingMessage.
 */
#include "dialogs.h"

#include <commctrl.h>

#include <cstdio>

#include "resource.h"
#include "machine_names.h"
#include "system.h"

namespace setup {

namespace {
// The position in this array is the dialog's `index`, so the order must agree with the cases of
// KindOf.
constexpr int kKindButtons[] = {IDC_KIND_PCI, IDC_KIND_USB, IDC_KIND_STICK, IDC_KIND_DRIMVALE, IDC_KIND_GATEWAY,
                                IDC_KIND_EMPTY};
}

CAddDeviceDlg::CAddDeviceDlg(HINSTANCE instance) : Dialog(instance, IDD_ADD_DEVICE) {}

// Index 0, the PCI card, and -1 for no choice both fall through to Root.
NodeKind CAddDeviceDlg::KindOf(int index) {
    switch (index) {
        case 1: return NodeKind::UsbModem;
        case 2: return NodeKind::Stick;
        case 3: return NodeKind::Drimvale;
        case 4: return NodeKind::Gateway;
        case 5: return NodeKind::EmptySlot;
        default: return NodeKind::Root;
    }
}

bool CAddDeviceDlg::OnInitDialog() {
    for (int i = 0; i < 6; ++i) ui::SetChecked(Item(kKindButtons[i]), i == index);
    // A PCI card is listed but cannot be picked; KindOf has no case for it either.
    ui::Enable(Item(IDC_KIND_PCI), false);
    return true;
}

void CAddDeviceDlg::OnOK() {
    // Cleared first, so that no checked button leaves -1 and not the preselected index.
    index = -1;
    for (int i = 0; i < 6; ++i)
        if (ui::IsChecked(Item(kKindButtons[i]))) index = i;
    EndDialog(IDOK);
}

CSelectDeviceDlg::CSelectDeviceDlg(HINSTANCE instance) : Dialog(instance, IDD_SELECT_DEVICE) {}

bool CSelectDeviceDlg::OnInitDialog() {
    int title = IDS_SELECT_USB;
    switch (kind) {
        case NodeKind::PciCard: title = IDS_SELECT_PCI; break;
        case NodeKind::Gateway: title = IDS_SELECT_PLIVARK; break;
        case NodeKind::Stick: title = IDS_SELECT_STICK; break;
        case NodeKind::Drimvale: title = IDS_SELECT_DRIMVALE; break;
        default: break;
    }
    ui::SetText(hwnd(), ui::LoadText(instance(), title));
    HWND list = Item(IDC_FOUND_LIST);
    for (uint32_t id : ids) {
        // `ids` has a fixed size, and 0 marks an unused place in it.
        if (id == 0) continue;
        wchar_t text[16];
        // At least four digits: 0x1A is listed as 001A, while a longer id keeps all its digits.
        std::swprintf(text, 16, L"%04X", static_cast<unsigned>(id));
        SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
    }
    for (const auto& t : texts) SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(ui::Widen(t).c_str()));
    SendMessageW(list, LB_SETCURSEL, 0, 0);
    return true;
}

void CSelectDeviceDlg::OnOK() {
    HWND list = Item(IDC_FOUND_LIST);
    const auto sel = SendMessageW(list, LB_GETCURSEL, 0, 0);
    if (sel < 0) return;  // nothing to choose: the dialog stays
    const auto length = SendMessageW(list, LB_GETTEXTLEN, static_cast<WPARAM>(sel), 0);
    // LB_GETTEXTLEN does not count the closing null that LB_GETTEXT writes, hence one character
    // more here and the cut after the call.
    std::wstring text(static_cast<size_t>(length > 0 ? length : 0) + 1, L'\0');
    SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(sel), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<size_t>(length > 0 ? length : 0));
    chosen = ui::Narrow(text);
    EndDialog(IDOK);
}

CRestartDlg::CRestartDlg(HINSTANCE instance) : Dialog(instance, IDD_RESTART) {}

bool CRestartDlg::OnInitDialog() {
    ui::SetText(Item(IDC_RESTART_TEXT), text);
    return true;
}

// "Shut down" ends the dialog with IDOK just like the OK button, so the caller cannot tell the two
// apart by the result.
bool CRestartDlg::OnCommand(int id, int, HWND) {
    if (id != IDC_SHUTDOWN) return false;
    EndDialog(IDOK);
    return true;
}

bool CRestartDlg::OnMessage(UINT message, WPARAM wParam, LPARAM, INT_PTR&) {
    // Acts when the window is being shown, not when it is hidden. Mask 6, for example, shows OK
    // and Cancel without "Shut down".
    if (message != WM_SHOWWINDOW || !wParam) return false;
    ui::Show(Item(IDC_SHUTDOWN), (mask & 1) != 0);
    ui::Show(Item(IDOK), (mask & 2) != 0);
    ui::Show(Item(IDCANCEL), (mask & 4) != 0);
    ui::SetText(hwnd(), title);
    // The message counts as not handled, so its usual processing still follows.
    return false;
}

CAboutDlg::CAboutDlg(HINSTANCE instance) : Dialog(instance, IDD_ABOUTBOX) {}

std::wstring CAboutDlg::BuildVersionText() const {
    const std::wstring noVersion = ui::LoadText(instance(), IDS_NO_VERSION);
    char windows[MAX_PATH] = {};
    GetWindowsDirectoryA(windows, MAX_PATH);
    // Classes 4 and 5 keep their drivers in the system folder, the others in system32\drivers.
    const std::string folder =
        std::string(windows) + (osClass == 4 || osClass == 5 ? "\\system\\" : "\\system32\\drivers\\");

    std::wstring text = L"modemlink.dll: ";
    char found[MAX_PATH] = {};
    std::string version;
    bool hasResource = false;
    // A DLL that is not found and one without a readable version both end in the same "no version"
    // text.
    if (SearchPathA(nullptr, "modemlink.dll", nullptr, MAX_PATH, found, nullptr) > 0 &&
        FileVersionText(found, version, hasResource))
        text += ui::Widen(version);
    else
        text += noVersion;

    // Adds a line with the version, or with the "no version" text when just the resource flag came
    // back. A file with neither is left out of the list.
    auto addFile = [&](const char* name) {
        std::string v;
        bool resource = false;
        if (FileVersionText(folder + name, v, resource))
            text += L"\r\n" + ui::Widen(name) + L": " + ui::Widen(v);
        else if (resource)
            text += L"\r\n" + ui::Widen(name) + L": " + noVersion;
    };
    if (osClass == 2) {
        addFile("viDUDUusbNT4.sys");
    } else {
        for (const char* name : {"qxVKTusb.sys", "qxVKTu20.sys", "VKTstick.sys", "VKTdrimV.sys"}) addFile(name);
    }

    std::string image;
    // The service gets a line only if its image path and the version of that file can both be
    // read; state 0 then adds no state text.
    if (ReadDeviceServiceImagePath(image) && FileVersionText(image, version, hasResource)) {
        text += L"\r\nqxVKT DeviceService: " + ui::Widen(version);
        const DWORD state = QueryDeviceServiceState();
        if (state != 0) {
            std::wstring stateText;
            // The texts of states 1 to 7 must have consecutive ids: state 4 loads IDS_STATE_BASE +
            // 4. Other values are shown as a number.
            if (state >= 1 && state <= 7)
                stateText = ui::LoadText(instance(), IDS_STATE_BASE + static_cast<int>(state));
            else
                stateText = ui::LoadText(instance(), IDS_UNKNOWN_STATE) + std::to_wstring(state);
            text += L" (" + stateText + L")";
        }
    }
    return text;
}

bool CAboutDlg::OnInitDialog() {
    ui::SetText(Item(IDC_VERSIONS), BuildVersionText());
    // OK has the focus, so the version text opens unselected.
    SetFocus(Item(IDOK));
    // False keeps the focus set above; true would let the dialog manager choose the control.
    return false;
}

WaitingDialog::WaitingDialog(HINSTANCE instance) : Dialog(instance, IDD_WAITING) {}

bool WaitingDialog::OnMessage(UINT message, WPARAM, LPARAM, INT_PTR& result) {
    if (message != kCloseWaitingMessage) return false;
    EndDialog(IDOK);
    result = TRUE;
    return true;
}

}  // namespace setup

namespace setup {

// Passes itself to the upgrade, so Run calls AskRetry, Tell and Progress of this dialog while it
// works.
CUpgradeDlg::CUpgradeDlg(HINSTANCE instance, IUsbKernelIo& io, HANDLE device, const UpgradeImages& images)
    : Dialog(instance, IDD_UPGRADE), upgrade_(io, device, images, kModemVendorId, *this) {}

bool CUpgradeDlg::OnInitDialog() {
    for (int id : {IDC_WRITE_PROGRESS, IDC_VERIFY_PROGRESS}) SendMessageW(Item(id), PBM_SETPOS, 0, 0);
    // Without a successful preparation the dialog closes at once and `upgraded` stays 0.
    if (!upgrade_.Prepare()) {
        EndDialog(0);
        return true;
    }
    // The work starts once the dialog is on screen.
    SetTimer(hwnd(), 1, 50, nullptr);
    return true;
}

bool CUpgradeDlg::OnMessage(UINT message, WPARAM wParam, LPARAM, INT_PTR& result) {
    if (message != WM_TIMER || wParam != 1) return false;
    // Stopped before the work begins: message boxes opened during Run pump messages, and another
    // timer tick would start a second run inside the first.
    KillTimer(hwnd(), 1);
    upgraded = upgrade_.Run() ? 1 : 0;
    EndDialog(0);
    result = TRUE;
    return true;
}

// True only for the Retry button; Cancel or closing the box gives false.
bool CUpgradeDlg::AskRetry(Question question) {
    int text = IDS_UPGRADE_COMMUNICATION;
    switch (question) {
        case Question::Write: text = IDS_UPGRADE_WRITE; break;
        case Question::Read: text = IDS_UPGRADE_READ; break;
        case Question::Verify: text = IDS_UPGRADE_VERIFY; break;
        default: break;
    }
    return MessageBoxW(hwnd(), ui::LoadText(instance(), text).c_str(), ui::LoadText(instance(), IDS_TITLE).c_str(),
                       MB_RETRYCANCEL | MB_ICONQUESTION) == IDRETRY;
}

void CUpgradeDlg::Tell(Notice notice) {
    int text = IDS_UPGRADE_UNABLE;
    switch (notice) {
        case Notice::UpgradedAlready: text = IDS_UNPLUG; break;
        case Notice::UnexpectedEeprom: text = IDS_UPGRADE_UNEXPECTED; break;
        case Notice::NotBootable: text = IDS_UPGRADE_NOT_BOOTABLE; break;
        default: break;
    }
    MessageBoxW(hwnd(), ui::LoadText(instance(), text).c_str(), ui::LoadText(instance(), IDS_TITLE).c_str(),
                MB_OK | MB_ICONEXCLAMATION);
}

void CUpgradeDlg::Progress(bool verifying, std::size_t position, std::size_t length) {
    HWND bar = Item(verifying ? IDC_VERIFY_PROGRESS : IDC_WRITE_PROGRESS);
    // The range is set again at each step because the length is known only from the call.
    SendMessageW(bar, PBM_SETRANGE32, 0, static_cast<LPARAM>(length));
    SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(position), 0);
    // The upgrade runs on this thread: repaint after each step.
    UpdateWindow(hwnd());
}

}  // namespace setup
