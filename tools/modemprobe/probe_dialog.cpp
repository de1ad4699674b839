/*
 * Connects the window, the modem library and the scanner. OnInitDialog loads the library and fills
 * the device list, and OnScan opens the selected device and starts a timer whose messages drive
 * Scanner::Tick. The scanner calls back into the same object to send and receive frames and to
 * show rows, tags and progress. Each end of a scan arrives in Stopped, which undoes what OnScan
 * set up.
 */
#include "probe_dialog.h"

#include <commctrl.h>

#include <cstddef>
#include <cstring>

#include "resource.h"

namespace probe {

namespace {

constexpr UINT_PTR kTimerId = 27;
constexpr UINT kTickMs = 40;
const wchar_t kTitle[] = L"qxVKT Testprogram";

class AboutDlg : public ui::Dialog {
public:
    explicit AboutDlg(HINSTANCE instance) : Dialog(instance, IDD_ABOUTBOX) {}
};

// The cell text is passed by pointer, so it must stay alive during the call; SendMessageW returns
// only after the list has handled it.
void SetCell(HWND list, int row, int column, const std::wstring& text) {
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = const_cast<wchar_t*>(text.c_str());
    SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

}  // namespace

// The scanner gets this object twice, as its port and as its view. It only stores the references
// here and calls nothing before Start.
CTestDlg::CTestDlg(HINSTANCE instance, ModemLibrary& library)
    : Dialog(instance, IDD_PROBE), library_(library), scanner_(*this, *this) {}

// Turns the list position into a device number; 0 stands in while the list is empty.
uint8_t CTestDlg::SelectedDevice() const {
    return selected_ < deviceNumbers_.size() ? deviceNumbers_[selected_] : 0;
}

void CTestDlg::Message(const std::wstring& text) { MessageBoxW(hwnd(), text.c_str(), kTitle, MB_OK | MB_ICONEXCLAMATION); }

// Freeing the library makes loaded() false, so wWinMain does not call CloseDevice after a failed
// start.
void CTestDlg::FailInit(int textId) {
    Message(ui::LoadText(instance(), textId));
    library_.Free();
    EndDialog(0);
}

bool CTestDlg::OnInitDialog() {
    const std::wstring about = ui::LoadText(instance(), IDS_ABOUTBOX);
    if (HMENU menu = GetSystemMenu(hwnd(), FALSE); menu != nullptr && !about.empty()) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        AppendMenuW(menu, MF_STRING, IDM_ABOUTBOX, about.c_str());
    }
    icon_ = static_cast<HICON>(LoadImageW(instance(), MAKEINTRESOURCEW(IDI_PROGRAM), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                          GetSystemMetrics(SM_CYICON), LR_SHARED));
    smallIcon_ = static_cast<HICON>(LoadImageW(instance(), MAKEINTRESOURCEW(IDI_PROGRAM), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_SHARED));
    SendMessageW(hwnd(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
    SendMessageW(hwnd(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));

    if (!library_.Load()) {
        FailInit(IDS_NO_LIBRARY);
        return true;
    }
    if (!library_.Bind()) {
        FailInit(IDS_NO_FUNCTIONS);
        return true;
    }

    HWND list = Item(IDC_FOUND);
    SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
    RECT client{};
    GetClientRect(list, &client);
    // "Poll" is 40 pixels at 96 DPI.
    const int poll = ui::ScaleToDpi(hwnd(), 40);
    // The two text columns share what "Poll" leaves: a client width of 400 at 96 DPI gives (400 -
    // 40) / 2 = 180 each.
    const int rest = (client.right - client.left - poll) / 2;
    const struct {
        const wchar_t* title;
        int width;
    } columns[] = {{L"Poll", poll}, {L"Manufacturer", rest}, {L"TAG", rest}};
    for (int i = 0; i < 3; ++i) {
        LVCOLUMNW column{};
        column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
        column.pszText = const_cast<wchar_t*>(columns[i].title);
        column.cx = columns[i].width;
        column.iSubItem = i;
        SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&column));
    }

    ui::ComboBox devices(Item(IDC_DEVICE));
    if (library_.GetDriverConfiguration != nullptr) {
        // Numbers that cannot be read or have no list text are skipped, so positions and device
        // numbers can differ: with devices 0 and 2 configured, position 1 is device 2.
        for (int n = 0; n < 240; ++n) {
            HartDeviceEntry entry{};
            if (library_.GetDriverConfiguration(static_cast<uint8_t>(n), &entry) != 0) continue;
            uint32_t id = 0;
            // Copying the bytes by offset makes no assumption about how the field is aligned in
            // the entry.
            std::memcpy(&id, reinterpret_cast<const uint8_t*>(&entry) + offsetof(HartDeviceEntry, id), sizeof id);
            const auto text = DeviceEntryText(entry.kind, id, n);
            if (!text) continue;
            // The item data is the position the number is about to take in deviceNumbers_, so this
            // line must come before the push_back.
            devices.Add(ui::Widen(*text), static_cast<LPARAM>(deviceNumbers_.size()));
            deviceNumbers_.push_back(static_cast<uint8_t>(n));
        }
        if (deviceNumbers_.empty()) {
            FailInit(IDS_NO_DEVICES);
            return true;
        }
    } else {
        // Without the configuration read nothing tells which devices exist, so 0 to 15 are offered
        // and DeviceInit decides.
        for (int n = 0; n < 16; ++n) {
            devices.Add(L"Device " + std::to_wstring(n), n);
            deviceNumbers_.push_back(static_cast<uint8_t>(n));
        }
    }
    SendMessageW(Item(IDC_PROGRESS), PBM_SETRANGE32, 0, kProgressRange);
    SendMessageW(Item(IDC_PROGRESS), PBM_SETPOS, 0, 0);
    devices.Select(0);
    selected_ = 0;
    return true;
}

bool CTestDlg::OnCommand(int id, int code, HWND) {
    if (id == IDC_SCAN && code == BN_CLICKED) {
        OnScan();
        return true;
    }
    if (id == IDC_DEVICE && code == CBN_SELCHANGE) {
        const int index = ui::ComboBox(Item(IDC_DEVICE)).Selection();
        // A negative index means no selection and keeps the old one. The list holds at most 240
        // entries, so the position fits in a byte.
        if (index >= 0 && static_cast<size_t>(index) < deviceNumbers_.size()) selected_ = static_cast<uint8_t>(index);
        return true;
    }
    return false;
}

bool CTestDlg::OnMessage(UINT message, WPARAM wParam, LPARAM, INT_PTR& result) {
    switch (message) {
    case WM_TIMER:
        if (wParam != kTimerId) return false;
        scanner_.Tick();
        result = 0;
        return true;
    case WM_SYSCOMMAND:
        // Windows uses the low four bits of a system command itself, so they are masked off before
        // the comparison. IDM_ABOUTBOX is 16, which survives the mask.
        if ((wParam & 0xFFF0) != IDM_ABOUTBOX) return false;
        AboutDlg(instance()).DoModal(hwnd());
        result = 0;
        return true;
    case WM_QUERYDRAGICON:
        result = reinterpret_cast<INT_PTR>(icon_);
        return true;
    case WM_PAINT:
        // When the helper paints nothing, the message goes on to the default handling.
        if (!ui::PaintMinimisedIcon(hwnd(), icon_)) return false;
        result = 0;
        return true;
    default:
        return false;
    }
}

// Returns true only for result 0. Any other result shows one message, such as the "in use" text
// for 15, and the scan does not start.
bool CTestDlg::OpenTestDevice() {
    const int r = library_.DeviceInit(SelectedDevice(), 1);
    switch (r) {
    case 0: return true;
    case 1: Message(ui::LoadText(instance(), IDS_NOT_CONFIGURED)); break;
    case 2: Message(ui::LoadText(instance(), IDS_NOT_FOUND)); break;
    case 15: Message(ui::LoadText(instance(), IDS_IN_USE)); break;
    default: Message(L"Error while initialising: " + std::to_wstring(r)); break;
    }
    return false;
}

void CTestDlg::OnScan() {
    // A running timer means a scan is on, so the button now cancels. Stop reports back through
    // Stopped, which resets the window and closes the device.
    if (timer_ != 0) {
        scanner_.Stop();
        return;
    }
    SendMessageW(Item(IDC_FOUND), LVM_DELETEALLITEMS, 0, 0);
    // No row exists any more, so a tag arriving before the first AddRow is dropped.
    lastRow_ = -1;
    if (!OpenTestDevice()) return;
    timer_ = SetTimer(hwnd(), kTimerId, kTickMs, nullptr);
    if (timer_ == 0) return;
    // The list stays disabled during the scan, so Send, Receive and CloseDevice all use the device
    // that was opened.
    ui::Enable(Item(IDC_DEVICE), false);
    ui::SetText(Item(IDC_SCAN), L"cancel");
    scanner_.Start();
}

int CTestDlg::Send(const Frame& frame) {
    return library_.Send(SelectedDevice(), frame.preambles, frame.length, frame.bytes.data());
}

int CTestDlg::Receive(uint8_t& kind, std::span<uint8_t> buffer, size_t& length) {
    // The library reports the count in one byte, at most 255, which is widened for the scanner.
    uint8_t n = 0;
    const int r = library_.Receive(SelectedDevice(), &kind, &n, buffer.data());
    length = n;
    return r;
}

void CTestDlg::AddRow(uint8_t address, const std::string& manufacturer) {
    HWND list = Item(IDC_FOUND);
    const std::wstring poll = std::to_wstring(address);
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    // The current row count is the index after the last row, so rows stay in the order in which
    // devices were found.
    item.iItem = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    item.pszText = const_cast<wchar_t*>(poll.c_str());
    lastRow_ = static_cast<int>(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    if (lastRow_ >= 0) SetCell(list, lastRow_, 1, ui::Widen(manufacturer));
}

void CTestDlg::SetTag(const std::string& tag) {
    if (lastRow_ >= 0) SetCell(Item(IDC_FOUND), lastRow_, 2, ui::Widen(tag));
}

void CTestDlg::SetProgress(int position) {
    SendMessageW(Item(IDC_PROGRESS), PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void CTestDlg::Stopped() {
    // The timer goes first, so no further tick is scheduled for a device that is about to be
    // closed.
    if (timer_ != 0) KillTimer(hwnd(), kTimerId);
    timer_ = 0;
    ui::Enable(Item(IDC_DEVICE), true);
    ui::SetText(Item(IDC_SCAN), L"scan now");
    SendMessageW(Item(IDC_PROGRESS), PBM_SETPOS, 0, 0);
    library_.CloseDevice(SelectedDevice());
}

}  // namespace probe
