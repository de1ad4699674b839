/*
 * Edits the configured devices in a tree, with one panel of controls that is refilled for each
 * selected item. Tree items carry pointers to the nodes in tree_, and current_ is the item the
 * panel belongs to; StorePanelValues must take its values back before the panel changes or the
 * configuration is written. Start-up picks the service or the registry as backend and decides
 * whether editing is locked. masks_ keeps the COM ports in use. An apply runs from a posted
 * message while a waiting window is open.
 */
#include "main_dialog.h"

#include <commctrl.h>

#include <cstdio>

#include "dialogs.h"
#include "resource.h"
#include "service_clients.h"

namespace setup {

namespace {

// The panel's controls and which layout column shows each.
constexpr int kPanelControls[13] = {IDC_HELP_TEXT, IDC_ID_LABEL,  IDC_ID_EDIT,  IDC_SEARCH,    IDC_BT_EDIT,
                                    IDC_BT_LABEL,  IDC_BT_USB,    IDC_BT_COM,   IDC_COM_LABEL, IDC_COM_CHECK,
                                    IDC_COM_LIST,  IDC_MODULE_LIST, IDC_BT_SEARCH};
// Flag i belongs to kPanelControls[i], so both lists must keep the same order. The column is a
// search key, not a position.
struct LayoutColumn {
    int column;
    bool shown[13];
};
// Column 5, for example, shows the id label, edit and search button plus the COM label, check box
// and list. Column 9 holds just the two connection buttons; ShowDrimvaleLayout adds the rest.
constexpr LayoutColumn kLayouts[] = {
    {1, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, {4, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {5, {0, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 0, 0}}, {6, {0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {7, {0, 1, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0}}, {9, {0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0}},
};
// Each icon enters the image list twice, so a node kind of value k uses images 2k - 2 and 2k - 1:
// kind 2 gets images 2 and 3, the second icon here.
constexpr int kTreeIcons[9] = {129, 131, 130, 132, 133, 131, 139, 140, 141};

// The message of a refused apply.
int FaultMessage(IdentityFault fault) {
    // A failure without one of these faults falls to IDS_WRITE_FAILED, which OnApply shows without
    // a device number.
    switch (fault) {
        case IdentityFault::SerialMissing: return IDS_SERIAL_MISSING;
        case IdentityFault::SerialNotHex: return IDS_SERIAL_NOT_HEX;
        case IdentityFault::SerialHasBlanks: return IDS_SERIAL_BLANKS;
        case IdentityFault::IdentMissing: return IDS_IDENT_MISSING;
        case IdentityFault::IdentHasBlanks: return IDS_IDENT_BLANKS;
        case IdentityFault::TextTooLong: return IDS_TEXT_TOO_LONG;
        default: return IDS_WRITE_FAILED;
    }
}

// No leading zeros: 0x1A becomes "1A" and 0 becomes "0".
std::wstring Hex(uint32_t v) {
    wchar_t text[16];
    std::swprintf(text, 16, L"%X", static_cast<unsigned>(v));
    return text;
}

}  // namespace

CCanDriverConfigDlg::CCanDriverConfigDlg(HINSTANCE instance) : Dialog(instance, IDD_MAIN) {}

CCanDriverConfigDlg::~CCanDriverConfigDlg() {
    // A tree view does not destroy its image list, so the dialog does. The pointer is null if the
    // dialog was never opened.
    if (images_ != nullptr) ImageList_Destroy(images_);
}

DeviceNode* CCanDriverConfigDlg::NodeOf(HTREEITEM item) const {
    // The item data is the node's address as given at insertion, so an item must not outlive its
    // node.
    return reinterpret_cast<DeviceNode*>(ui::TreeView(Item(IDC_TREE)).Data(item));
}

HTREEITEM CCanDriverConfigDlg::ItemOfNumber(int number) const {
    ui::TreeView tree(Item(IDC_TREE));
    HTREEITEM item = tree.FirstChild(rootItem_);
    // Relies on the items below the root standing in the order of the board numbers, counted from
    // 0. A number past the end gives null.
    for (int i = 0; item != nullptr && i < number; ++i) item = tree.NextSibling(item);
    return item;
}

void CCanDriverConfigDlg::Message(int textId, UINT icon) {
    MessageBoxW(hwnd(), Text(textId).c_str(), Text(IDS_TITLE).c_str(), MB_OK | icon);
}

void CCanDriverConfigDlg::Notice(int titleId, int textId) {
    CRestartDlg dlg(instance());
    dlg.title = Text(titleId);
    dlg.text = Text(textId);
    dlg.mask = 2;
    dlg.DoModal(hwnd());
}

void CCanDriverConfigDlg::LoadLabels() {
    // Pairs each label with its string id.
    const struct {
        std::string* label;
        int id;
    } texts[] = {{&labels_.device, IDS_DEVICE_WORD},       {&labels_.usb, IDS_LABEL_USB},
                 {&labels_.pci, IDS_LABEL_PCI},            {&labels_.gateway, IDS_LABEL_GATEWAY},
                 {&labels_.stick, IDS_LABEL_STICK},        {&labels_.drimvale, IDS_LABEL_DRIMVALE},
                 {&labels_.loadedEmpty, IDS_LABEL_LOADED_EMPTY}, {&labels_.addedEmpty, IDS_LABEL_ADDED_EMPTY}};
    // A missing string keeps the English text.
    for (const auto& t : texts)
        if (const std::wstring text = Text(t.id); !text.empty()) *t.label = ui::Narrow(text);
}

bool CCanDriverConfigDlg::OnInitDialog() {
    osClass_ = GetOsVersionClass();
    const std::wstring title = Text(IDS_TITLE);
    if (HMENU menu = GetSystemMenu(hwnd(), FALSE); menu != nullptr && !title.empty()) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        // Windows uses the low four bits of a system command itself, so the id must be a multiple
        // of 16; OnMessage masks them off before it compares.
        AppendMenuW(menu, MF_STRING, 16, title.c_str());
    }
    icon_ = LoadIconW(instance(), MAKEINTRESOURCEW(IDI_PROGRAM));
    SendMessageW(hwnd(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
    SendMessageW(hwnd(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
    current_ = nullptr;

    // 16 x 16 pixels at 96 DPI, scaled with the screen's DPI.
    const int iconSize = ui::ScaleToDpi(hwnd(), 16);
    // Room for 18 images: nine icons, each added twice.
    images_ = ImageList_Create(iconSize, iconSize, ILC_COLOR32 | ILC_MASK, 18, 0);
    for (int icon : kTreeIcons) {
        HICON h = static_cast<HICON>(
            LoadImageW(instance(), MAKEINTRESOURCEW(icon), IMAGE_ICON, iconSize, iconSize, 0));
        // One copy for the normal and one for the selected state of an item, both with the same
        // picture.
        ImageList_AddIcon(images_, h);
        ImageList_AddIcon(images_, h);
        // The image list has its own copy of the picture by now.
        DestroyIcon(h);
    }
    HWND treeWindow = Item(IDC_TREE);
    LONG_PTR style = GetWindowLongPtrW(treeWindow, GWL_STYLE);
    style = (style | TVS_HASBUTTONS | TVS_HASLINES) & ~static_cast<LONG_PTR>(TVS_EDITLABELS | TVS_DISABLEDRAGDROP);
    SetWindowLongPtrW(treeWindow, GWL_STYLE, style);
    SendMessageW(treeWindow, TVM_SETIMAGELIST, TVSIL_NORMAL, reinterpret_cast<LPARAM>(images_));

    // Must come before the configuration is loaded, which takes the labels for its device texts.
    LoadLabels();
    pciConfigured_ = false;
    masks_ = PortMasks{};
    // Decided once for the whole run: it selects the backend and whether this program itself holds
    // the modems open.
    serviceMode_ = IsDeviceServiceRunning();
    if (serviceMode_)
        backend_ = std::make_unique<ServiceBackend>();
    else
        backend_ = std::make_unique<RegistryBackend>();
    std::vector<std::pair<int, uint32_t>> usbModems;
    LoadConfiguration(
        *backend_, osClass_, tree_, masks_.assigned,
        [&](int number, uint32_t id) {
            usbModems.emplace_back(number, id);
            if (osClass_ == 2) EnableNt4UsbDriver([this](int t, int x) { Notice(t, x); });
        },
        labels_);
    // Direct mode: the program holds the attached ones of its USB modems
    // against other programs for its whole run.
    if (!serviceMode_) holds_.HoldAttachedModems(usbModems);
    for (int i = 0; i < tree_.count(); ++i)
        if (tree_.device(i).kind == NodeKind::PciCard) pciConfigured_ = true;

    ui::TreeView tree(treeWindow);
    rootItem_ = tree.Insert(nullptr, title, 0, 1, reinterpret_cast<LPARAM>(&tree_.root()));
    // Items follow the order of tree_; ItemOfNumber and RemoveDevice depend on that.
    for (int i = 0; i < tree_.count(); ++i) {
        DeviceNode& node = tree_.device(i);
        const int kind = static_cast<int>(node.kind);
        tree.Insert(rootItem_, ui::Widen(node.board->DisplayText()), 2 * kind - 2, 2 * kind - 1,
                    reinterpret_cast<LPARAM>(&node));
    }
    tree.Expand(rootItem_);
    // The selection change this causes fills the panel for the first time. current_ is still null
    // then, so nothing is stored from the empty controls.
    SendMessageW(treeWindow, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(rootItem_));

    if (osClass_ == 2 && pciConfigured_) CheckPciServiceOnNt4();

    configLocked_ = false;
    masks_.others = 0;
    if (osClass_ == 3) {
        ScanSerialComm(masks_);
        // Ports assigned to the program's own boards must not count as taken by others.
        if (serviceMode_) masks_.others &= ~masks_.assigned;
    } else if (osClass_ == 4 || osClass_ == 5) {
        masks_.win9xOwn = 0;
        ScanWin9xPorts(HKEY_LOCAL_MACHINE, "Enum", masks_);
        // Marks bits 8 to 31 as taken by others, which leaves the eight lowest ports, as many as
        // win9xOwn has bits for.
        masks_.others |= 0xFFFFFF00u;
    }
    masks_.saved = masks_.assigned;

    // The same rule in both modes: only a modem that another program holds
    // open locks the configuration; an absent one does not.
    configLocked_ = serviceMode_ ? EnumeratedModemHeld() : holds_.OpenKernelDevices();
    if (!serviceMode_) {
        bool upgraded = false;
        // The call stands left of ||, so all 16 places are checked even after one modem was
        // upgraded.
        for (int j = 0; j < 16; ++j) upgraded = CheckUsbModemFirmware(j) != 0 || upgraded;
        if (upgraded) {
            Message(IDS_UNPLUG);
            // After an upgrade the program ends here and leaves the configuration unchanged.
            EndDialog(0);
            return true;
        }
    }
    if (configLocked_) {
        // The buttons are only one part of the lock: EnablePanel greys the fields, and OnPanelEdit
        // and ApplyConfiguration return early.
        Message(IDS_IN_USE, MB_ICONEXCLAMATION);
        ui::Enable(Item(IDC_ADD), false);
        ui::Enable(Item(IDC_REMOVE), false);
    }
    SetModified(false);
    return true;
}

void CCanDriverConfigDlg::SetModified(bool modified) {
    // Equal calls do nothing, so typing does not set the Apply button again on every key.
    if (modified == modified_) return;
    modified_ = modified;
    ui::Enable(Item(IDC_APPLY), modified);
}

bool CCanDriverConfigDlg::OnCommand(int id, int code, HWND) {
    switch (id) {
        case IDC_ADD:
            if (code == BN_CLICKED) AddDevice();
            return true;
        case IDC_REMOVE:
            if (code == BN_CLICKED) RemoveDevice();
            return true;
        case IDC_INFO:
            if (code == BN_CLICKED) ShowAbout();
            return true;
        case IDC_COM_CHECK:
            if (code == BN_CLICKED) OnComPortCheck();
            return true;
        case IDC_COM_LIST:
            if (code == CBN_SELCHANGE) {
                // This list has three uses. OnComPortSelected deals with a USB modem's port, and
                // OnPanelEdit marks the change for a gateway's channel or a Drimvale port; each of
                // them ignores the other's kinds.
                OnComPortSelected();
                OnPanelEdit(id);
            }
            return true;
        case IDC_MODULE_LIST:
            if (code == CBN_SELCHANGE) OnPanelEdit(id);
            return true;
        case IDC_ID_EDIT:
        case IDC_BT_EDIT:
            if (code == EN_CHANGE) OnPanelEdit(id);
            return true;
        case IDC_BT_USB:
        case IDC_BT_COM:
            if (code == BN_CLICKED) {
                DeviceNode* node = NodeOf(current_);
                if (node != nullptr && node->kind == NodeKind::Drimvale) {
                    // The board's value is the connection type here: 1 for USB, 0 for a COM port.
                    const uint32_t value = id == IDC_BT_USB ? 1 : 0;
                    if (node->board->value != value && !configLocked_) SetModified(true);
                    node->board->value = value;
                    ShowDrimvaleLayout(id == IDC_BT_USB);
                    // The layout has just changed which controls are visible; this sets their
                    // enabled state to match the lock.
                    EnablePanel(node->kind);
                }
            }
            return true;
        case IDC_APPLY:
            if (code == BN_CLICKED) OnApply();
            return true;
        case IDC_SEARCH:
            if (code == BN_CLICKED) SearchAttachedDevices();
            return true;
        case IDC_BT_SEARCH:
            if (code == BN_CLICKED) SearchDrimvaleDevices();
            return true;
        default:
            return false;
    }
}

void CCanDriverConfigDlg::OnPanelEdit(int id) {
    // Filling the panel sets edit texts, and that raises the same change messages as typing.
    // Without the flag, merely selecting a device would mark the configuration as modified.
    if (filling_ || configLocked_) return;
    const DeviceNode* node = NodeOf(current_);
    if (node == nullptr) return;
    bool stored = false;
    // Counts only those controls whose content StorePanelValues takes for this kind.
    switch (node->kind) {
        case NodeKind::UsbModem:
        case NodeKind::Stick:
            stored = id == IDC_ID_EDIT;
            break;
        case NodeKind::Gateway:
            stored = id == IDC_ID_EDIT || id == IDC_MODULE_LIST || id == IDC_COM_LIST;
            break;
        case NodeKind::Drimvale:
            stored = id == IDC_BT_EDIT || id == IDC_COM_LIST;
            break;
        default:
            break;
    }
    if (stored) SetModified(true);
}

void CCanDriverConfigDlg::OnOK() {
    if (!configLocked_) {
        // Returns only when the apply has finished, so applyMessage_ is final for the test below.
        OnApply();
        // A failed apply keeps the dialog open with the changes.
        if (applyMessage_ != 0) return;
    }
    EndDialog(IDOK);
}

bool CCanDriverConfigDlg::OnNotify(const NMHDR& header, LRESULT& result) {
    if (header.idFrom != IDC_TREE) return false;
    ui::TreeView tree(Item(IDC_TREE));
    if (header.code == TVN_SELCHANGEDW) {
        const auto& change = reinterpret_cast<const NMTREEVIEWW&>(header);
        // The old item's values must be read before ShowDevicePanel overwrites the controls.
        if (current_ != nullptr) StorePanelValues(current_);
        current_ = change.itemNew.hItem;
        if (current_ != nullptr) ShowDevicePanel(current_);
        SetFocus(tree.hwnd());
        result = 0;
        return true;
    }
    if (header.code == TVN_KEYDOWN) {
        const auto& key = reinterpret_cast<const NMTVKEYDOWN&>(header);
        if (key.wVKey == VK_UP || key.wVKey == VK_DOWN) {
            // The panel goes to the item the tree moves to; the selection
            // change that follows stores and fills the same item again.
            if (HTREEITEM selected = tree.Selection(); selected != nullptr) {
                current_ = selected;
                StorePanelValues(selected);
                HTREEITEM next = key.wVKey == VK_UP ? tree.PreviousVisible(selected) : tree.NextVisible(selected);
                // At the first or last visible item there is nowhere to go, and the panel stays as
                // it is.
                if (next != nullptr) {
                    current_ = next;
                    ShowDevicePanel(next);
                    SetFocus(tree.hwnd());
                }
            }
        }
        if (key.wVKey == VK_INSERT) AddDevice();
        if (key.wVKey == VK_DELETE) RemoveDevice();
        result = 0;
        return true;
    }
    return false;
}

bool CCanDriverConfigDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result) {
    switch (message) {
        case WM_SYSCOMMAND:
            // Masks the low four bits that Windows uses itself, which leaves the id 16 of the
            // added menu entry.
            if ((wParam & 0xFFF0) == 16) {
                ShowAbout();
                result = TRUE;
                return true;
            }
            return false;
        case WM_SHOWWINDOW:
            SetFocus(Item(IDC_TREE));
            return false;
        case WM_QUERYDRAGICON:
            result = reinterpret_cast<INT_PTR>(icon_);
            return true;
        case WM_PAINT:
            if (!ui::PaintMinimisedIcon(hwnd(), icon_)) return false;
            result = 0;
            return true;
        case WM_ENTERIDLE:
        case WM_TIMER:
            // The owner of a modal dialog gets WM_ENTERIDLE when that dialog has no more messages,
            // so the waiting window is on screen by then. Idle messages of other dialogs fail the
            // window comparison. posted_ makes sure that idle and timer together start one apply,
            // not two.
            if (waiting_ != nullptr && !posted_ &&
                (message == WM_TIMER || (wParam == MSGF_DIALOGBOX && reinterpret_cast<HWND>(lParam) == waiting_))) {
                posted_ = true;
                KillTimer(hwnd(), 1);
                // Posted and not called, so this handler returns first and the work starts from
                // the waiting window's message loop.
                PostMessageW(hwnd(), kApplyMessage, 0, 0);
            }
            return false;
        case kApplyMessage:
            ApplyConfiguration();
            // Closes the waiting window after a refused apply as well, which lets DoModal in
            // OnApply return.
            if (waiting_ != nullptr) PostMessageW(waiting_, kCloseWaitingMessage, 0, 0);
            result = TRUE;
            return true;
        default:
            return false;
    }
}

void CCanDriverConfigDlg::ShowAbout() {
    CAboutDlg dlg(instance());
    dlg.osClass = osClass_;
    dlg.DoModal(hwnd());
}

void CCanDriverConfigDlg::AddDevice() {
    HWND treeWindow = Item(IDC_TREE);
    // At the device limit no dialog opens at all.
    if (tree_.count() >= kMaxDevices || rootItem_ == nullptr) {
        SetFocus(treeWindow);
        return;
    }
    CAddDeviceDlg dlg(instance());
    // Preselects the USB modem.
    dlg.index = 1;
    const int before = tree_.count();
    if (dlg.DoModal(hwnd()) == IDOK) {
        const NodeKind kind = CAddDeviceDlg::KindOf(dlg.index);
        bool allowed = true;
        if (kind == NodeKind::UsbModem && osClass_ == 2)
            allowed = EnableNt4UsbDriver([this](int t, int x) { Notice(t, x); });
        // The new board takes the next number, which equals the current count. A kind that cannot
        // be added gives no board, and the tree stays unchanged.
        auto board = allowed ? MakeNewBoard(kind, tree_.count(), labels_) : nullptr;
        if (board) {
            if (DeviceNode* node = tree_.Add(kind, std::move(board))) {
                const int k = static_cast<int>(kind);
                ui::TreeView(treeWindow).Insert(rootItem_, ui::Widen(node->board->DisplayText()), 2 * k - 2,
                                                2 * k - 1, reinterpret_cast<LPARAM>(node));
                ui::TreeView(treeWindow).Expand(rootItem_);
            }
        }
    }
    SetFocus(treeWindow);
    // Comparing the counts covers a cancelled dialog, a driver that was not enabled and a board
    // that was not added, all without a change.
    if (tree_.count() != before) SetModified(true);
}

void CCanDriverConfigDlg::RemoveDevice() {
    ui::TreeView tree(Item(IDC_TREE));
    // Deleting the selected item makes the tree select another one, and that handler stores the
    // panel into current_. Cleared here, it cannot write into the node being removed.
    current_ = nullptr;
    const int before = tree_.count();
    HTREEITEM item = tree.Selection();
    if (item != nullptr && item != rootItem_) {
        DeviceNode* node = NodeOf(item);
        // Read before the removal, since the node is gone afterwards; -1 stands for an item
        // without a board.
        const int number = node != nullptr && node->board ? node->board->number : -1;
        // The item goes before its node because its data points to that node.
        tree.DeleteWithChildren(item);
        if (number >= 0 && tree_.Remove(number)) {
            // The boards behind the gap move up by one, so their texts change. If number 1 of four
            // devices goes, the items now at 1 and 2 are rewritten.
            HTREEITEM next = ItemOfNumber(number);
            for (int i = number; next != nullptr && i < tree_.count(); ++i, next = tree.NextSibling(next))
                tree.SetItemText(next, ui::Widen(tree_.device(i).board->DisplayText()));
        }
    }
    SetFocus(tree.hwnd());
    if (tree_.count() != before) SetModified(true);
}

void CCanDriverConfigDlg::ShowPanelLayout(int column) {
    for (const auto& layout : kLayouts) {
        if (layout.column != column) continue;
        for (int i = 0; i < 13; ++i) ui::Show(Item(kPanelControls[i]), layout.shown[i]);
        return;
    }
    // A column without a layout hides the whole panel.
    for (int id : kPanelControls) ui::Show(Item(id), false);
}

void CCanDriverConfigDlg::ShowUsbLayout() {
    ShowPanelLayout(5);
    ui::SetText(Item(IDC_ID_LABEL), Text(IDS_SERIAL_NO));
    ui::SetText(Item(IDC_SEARCH), Text(IDS_SEARCH_USB));
    const bool ports = PortControlsShown();
    // The layout has switched the port controls on; they stay visible only where ports can be
    // configured.
    for (int id : {IDC_COM_CHECK, IDC_COM_LABEL, IDC_COM_LIST}) ui::Show(Item(id), ports);
    ui::SetText(Item(IDC_COM_LABEL), Text(IDS_SERIAL_PORT));
}

void CCanDriverConfigDlg::ShowPciLayout() {
    ShowPanelLayout(6);
    ui::SetText(Item(IDC_ID_LABEL), Text(IDS_SERIAL_NO));
    ui::SetText(Item(IDC_SEARCH), Text(IDS_SEARCH_PCI));
}

void CCanDriverConfigDlg::ShowGatewayLayout() {
    ShowPanelLayout(7);
    ui::SetText(Item(IDC_COM_LABEL), Text(IDS_CHANNEL));
    ui::SetText(Item(IDC_BT_LABEL), Text(IDS_MODULE));
    ui::SetText(Item(IDC_ID_LABEL), Text(IDS_PLIVARK));
    ui::SetText(Item(IDC_SEARCH), Text(IDS_SEARCH_PLIVARK));
}

void CCanDriverConfigDlg::ShowDrimvaleLayout(bool usb) {
    // Shows the two connection buttons; the loops below add either the serial number controls or
    // the COM list.
    ShowPanelLayout(9);
    for (int id : {IDC_BT_EDIT, IDC_BT_LABEL, IDC_BT_SEARCH}) ui::Show(Item(id), usb);
    for (int id : {IDC_COM_LABEL, IDC_COM_LIST}) ui::Show(Item(id), !usb);
    ui::SetText(Item(IDC_BT_LABEL), Text(IDS_SERIAL_NO));
    ui::SetText(Item(IDC_COM_LABEL), Text(IDS_SERIAL_PORT));
}

void CCanDriverConfigDlg::EnablePanel(NodeKind kind) {
    const bool enable = !configLocked_;
    auto set = [&](std::initializer_list<int> ids) {
        for (int id : ids) ui::Enable(Item(id), enable);
    };
    switch (kind) {
        case NodeKind::UsbModem:
        case NodeKind::Stick:
            set({IDC_ID_LABEL, IDC_ID_EDIT, IDC_SEARCH});
            // Unlocked, the port controls keep the state ShowPortControls gave them from the check
            // box, so only the lock overrides it.
            if (configLocked_) set({IDC_COM_CHECK, IDC_COM_LABEL, IDC_COM_LIST});
            break;
        case NodeKind::PciCard:
            set({IDC_ID_LABEL, IDC_ID_EDIT, IDC_SEARCH});
            break;
        case NodeKind::Drimvale:
            set({IDC_BT_EDIT, IDC_BT_LABEL, IDC_COM_LABEL, IDC_COM_LIST, IDC_BT_SEARCH});
            break;
        case NodeKind::Gateway:
            set({IDC_ID_LABEL, IDC_ID_EDIT, IDC_SEARCH, IDC_BT_LABEL, IDC_COM_LABEL, IDC_COM_LIST});
            ui::Enable(Item(IDC_MODULE_LIST), true);
            break;
        default:
            break;
    }
}

void CCanDriverConfigDlg::ShowPortControls(Board& board) {
    // The board's own port must not appear as taken in its own list. Port index 2 clears the bit
    // 0x04 here, and StorePanelValues sets the bit of the port finally chosen.
    if (board.port & kPortEnabled) masks_.assigned &= ~(1u << (board.port & kPortIndexMask));
    const PortPanel panel = BuildPortPanel(masks_, board.port, GetComDbPortUsage(), ui::Narrow(Text(IDS_IN_USE_SUFFIX)));
    ui::SetChecked(Item(IDC_COM_CHECK), panel.checked);
    ui::Enable(Item(IDC_COM_CHECK), panel.checkEnabled);
    ui::Enable(Item(IDC_COM_LIST), panel.checked);
    ui::Enable(Item(IDC_COM_LABEL), panel.checked);
    ui::ComboBox list(Item(IDC_COM_LIST));
    list.Clear();
    // The list is unsorted: entries keep the order of the ports.
    for (const auto& e : panel.entries) list.Add(ui::Widen(e.text), e.index);
    // A negative value means that no entry is selected.
    if (panel.selected >= 0) list.Select(panel.selected);
}

void CCanDriverConfigDlg::ShowDevicePanel(HTREEITEM item) {
    // Keeps filling_ set until the function is left, whichever way, so OnPanelEdit ignores the
    // changes made here.
    struct Filling {
        bool& flag;
        explicit Filling(bool& f) : flag(f) { flag = true; }
        ~Filling() { flag = false; }
    } filling(filling_);
    DeviceNode* node = NodeOf(item);
    const NodeKind kind = node != nullptr ? node->kind : NodeKind::Root;
    Board* board = node != nullptr ? node->board.get() : nullptr;
    std::wstring idText, btText;
    // A node without a board is treated like the root, so the cases below can use `board` without
    // a test.
    switch (board != nullptr ? kind : NodeKind::Root) {
        case NodeKind::EmptySlot:
            ui::SetText(Item(IDC_TYPE_TEXT), Text(IDS_KIND_EMPTY));
            ShowPanelLayout(4);
            ui::SetText(Item(IDC_HELP_TEXT), Text(IDS_HELP_EMPTY));
            break;
        case NodeKind::UsbModem:
            ui::SetText(Item(IDC_TYPE_TEXT), Text(IDS_KIND_USB));
            ShowUsbLayout();
            // Text that was no valid number is shown again as it was typed, not replaced by the
            // last good id.
            idText = board->unreadId ? ui::Widen(*board->unreadId) : Hex(board->value);
            // Runs before EnablePanel, whose lock would otherwise be undone by the port controls'
            // own state.
            if (PortControlsShown()) ShowPortControls(*board);
            EnablePanel(kind);
            break;
        case NodeKind::PciCard:
            ui::SetText(Item(IDC_TYPE_TEXT), Text(IDS_KIND_PCI));
            ShowPciLayout();
            idText = Hex(board->value);
            EnablePanel(kind);
            break;
        case NodeKind::Gateway: {
            ui::SetText(Item(IDC_TYPE_TEXT), Text(IDS_KIND_GATEWAY));
            ShowGatewayLayout();
            const GatewayFields f = GatewayPanelFields(*board);
            idText = ui::Widen(f.ident);
            ui::ComboBox channels(Item(IDC_COM_LIST)), modules(Item(IDC_MODULE_LIST));
            channels.Clear();
            // The entries are named from 1 but carry and select values from 0: "Ch1" is channel 0.
            for (int i = 1; i <= 8; ++i) channels.Add(L"Ch" + std::to_wstring(i), i - 1);
            channels.Select(f.channel);
            modules.Clear();
            for (int i = 1; i <= 5; ++i) modules.Add(std::to_wstring(i), i - 1);
            modules.Select(f.moduleIndex);
            EnablePanel(kind);
            break;
        }
        case NodeKind::Stick:
            ui::SetText(Item(IDC_TYPE_TEXT), Text(IDS_KIND_STICK));
            ShowUsbLayout();
            // A stick borrows the USB layout but stores no port, so the port controls go away
            // again.
            for (int id : {IDC_COM_CHECK, IDC_COM_LABEL, IDC_COM_LIST}) ui::Show(Item(id), false);
            idText = ui::Widen(board->text);
            EnablePanel(kind);
            break;
        case NodeKind::Drimvale: {
            ui::SetText(Item(IDC_TYPE_TEXT), Text(IDS_KIND_DRIMVALE));
            btText = ui::Widen(board->text);
            ShowDrimvaleLayout(board->value != 0);
            ui::SetChecked(Item(IDC_BT_USB), board->value != 0);
            ui::SetChecked(Item(IDC_BT_COM), board->value == 0);
            EnablePanel(kind);
            ui::ComboBox list(Item(IDC_COM_LIST));
            list.Clear();
            for (int i = 1; i <= 32; ++i) list.Add(L"COM" + std::to_wstring(i), i - 1);
            // The port counts from 1 and the list from 0: port 4 selects "COM4" at position 3. A
            // port outside 1 to 32 falls back to COM1.
            list.Select(board->port >= 1 && board->port <= 32 ? board->port - 1 : 0);
            ui::SetText(Item(IDC_COM_LABEL), Text(IDS_SERIAL_PORT));
            break;
        }
        default:
            ui::SetText(Item(IDC_TYPE_TEXT), L"");
            ShowPanelLayout(1);
            ui::SetText(Item(IDC_HELP_TEXT), Text(IDS_HELP_ROOT));
            break;
    }
    // Set for every kind, with empty text where the kind has none, so a hidden edit does not keep
    // the previous device's entry.
    ui::SetText(Item(IDC_ID_EDIT), idText);
    ui::SetText(Item(IDC_BT_EDIT), btText);
}

void CCanDriverConfigDlg::StorePanelValues(HTREEITEM item) {
    DeviceNode* node = NodeOf(item);
    // The root has no board and nothing to store.
    if (node == nullptr || !node->board) return;
    Board& board = *node->board;
    const std::string idText = ui::Narrow(ui::GetText(Item(IDC_ID_EDIT)));
    const std::string btText = ui::Narrow(ui::GetText(Item(IDC_BT_EDIT)));
    switch (node->kind) {
        case NodeKind::UsbModem: {
            uint32_t v = 0;
            // Input that is not a hex number leaves the old value in place and is kept as raw
            // text; the next valid input clears that text.
            if (ParseHexId(idText, v)) {
                board.value = v;
                board.unreadId.reset();
            } else {
                board.unreadId = idText;
            }
            if (PortControlsShown()) {
                ui::ComboBox list(Item(IDC_COM_LIST));
                const int sel = list.Selection();
                const bool checked = ui::IsChecked(Item(IDC_COM_CHECK));
                // Without a result the board keeps its port. An empty selection is passed as -1.
                if (auto port = StoredPort(masks_, checked, sel >= 0 ? static_cast<int>(list.Data(sel)) : -1)) {
                    board.port = *port;
                    // Takes the port again after ShowPortControls released it for the display.
                    if (checked) masks_.assigned |= 1u << (*port & kPortIndexMask);
                }
            }
            break;
        }
        case NodeKind::Gateway:
            board.text = FormatGatewayText(idText, ui::ComboBox(Item(IDC_MODULE_LIST)).Selection(),
                                           ui::ComboBox(Item(IDC_COM_LIST)).Selection());
            // An ident with blanks is also kept as typed; one without them clears an earlier raw
            // text.
            if (idText.find_first_of(" \t") != std::string::npos) board.unreadId = idText;
            else board.unreadId.reset();
            break;
        case NodeKind::Stick:
            board.text = idText;
            break;
        case NodeKind::Drimvale:
            // Position 0 is COM1. With nothing selected, -1 becomes port 0, which the panel later
            // shows as COM1.
            board.port = static_cast<uint8_t>(ui::ComboBox(Item(IDC_COM_LIST)).Selection() + 1);
            board.value = ui::IsChecked(Item(IDC_BT_USB)) ? 1 : 0;
            board.text = btText;
            break;
        default:
            break;
    }
}

void CCanDriverConfigDlg::OnComPortCheck() {
    const bool checked = ui::IsChecked(Item(IDC_COM_CHECK));
    ui::Enable(Item(IDC_COM_LIST), checked);
    ui::Enable(Item(IDC_COM_LABEL), checked);
    DeviceNode* node = NodeOf(current_);
    // Other kinds use the list differently, so from here on only a USB modem is changed.
    if (node == nullptr || node->kind != NodeKind::UsbModem) return;
    uint8_t port = 0;
    if (checked) {
        ui::ComboBox list(Item(IDC_COM_LIST));
        const int sel = list.Selection();
        // The port byte combines the index with the enabled flag, and index 0 is taken when
        // nothing is selected. Unchecked, the whole byte is 0.
        port = static_cast<uint8_t>((sel >= 0 ? list.Data(sel) : 0) | kPortEnabled);
    }
    if (node->board->port != port) {
        SetModified(true);
        node->board->port = port;
    }
    // The item's text is built again after the port has changed.
    ui::TreeView(Item(IDC_TREE)).SetItemText(current_, ui::Widen(node->board->DisplayText()));
}

void CCanDriverConfigDlg::OnComPortSelected() {
    // Only a USB modem's list is a COM port choice.
    DeviceNode* node = NodeOf(current_);
    if (node == nullptr || node->kind != NodeKind::UsbModem) return;
    if (!ui::IsChecked(Item(IDC_COM_CHECK))) return;
    ui::ComboBox list(Item(IDC_COM_LIST));
    const int sel = list.Selection();
    if (sel < 0) return;
    const int k = static_cast<int>(list.Data(sel));
    // Only a warning: the chosen port is stored all the same.
    if (WarnPortInUse(masks_, k, GetComDbPortUsage()))
        MessageBoxW(hwnd(), Text(IDS_COM_IN_USE).c_str(), Text(IDS_COM_PROPERTIES).c_str(), MB_OK | MB_ICONINFORMATION);
    const uint8_t port = static_cast<uint8_t>(k | kPortEnabled);
    if (node->board->port != port) {
        SetModified(true);
        node->board->port = port;
    }
    ui::TreeView(Item(IDC_TREE)).SetItemText(current_, ui::Widen(node->board->DisplayText()));
}

int CCanDriverConfigDlg::CheckUsbModemFirmware(int n) {
    HANDLE device = holds_.FirstChip(n);
    // Returns 0 for an empty place and for a modem that needs no upgrade.
    if (device == nullptr || !NeedsUpgrade(SystemUsbKernelIo(), device)) return 0;
    if (MessageBoxW(hwnd(), Text(IDS_OLD_FIRMWARE).c_str(), Text(IDS_TITLE).c_str(), MB_YESNO | MB_ICONQUESTION) != IDYES)
        return 0;
    const auto images = LoadUpgradeImages();
    if (!images) {
        // Nothing was sent to the modem.
        Message(IDS_UPGRADE_UNABLE, MB_ICONEXCLAMATION);
        return 0;
    }
    CUpgradeDlg dlg(instance(), SystemUsbKernelIo(), device, *images);
    dlg.DoModal(hwnd());
    // Closed only after the upgrade dialog has ended, because the dialog works on this handle. It
    // is closed whether or not the upgrade succeeded; the early returns above leave it open.
    holds_.CloseFirstChip(n);
    return dlg.upgraded;
}

void CCanDriverConfigDlg::SearchAttachedDevices() {
    DeviceNode* node = NodeOf(current_);
    if (node == nullptr) return;
    CSelectDeviceDlg dlg(instance());
    dlg.kind = node->kind;
    switch (node->kind) {
        case NodeKind::UsbModem: {
            bool found = false;
            if (serviceMode_) {
                const auto ids = EnumeratedModemIds();
                // Copies no more ids than the dialog has room for; the remaining places stay 0 and
                // are skipped in its list.
                for (size_t i = 0; i < ids.size() && i < dlg.ids.size(); ++i) dlg.ids[i] = ids[i];
                found = !ids.empty();
            }
            // In service mode this is the second attempt, made when the enumeration gave nothing;
            // in direct mode it is the only one.
            if (!found) {
                // Opened first, since both the firmware check and the id reading work on these
                // handles.
                holds_.OpenKernelDevices();
                bool upgraded = false;
                for (int n = 0; n < 16; ++n) upgraded = CheckUsbModemFirmware(n) != 0 || upgraded;
                if (upgraded) {
                    Message(IDS_UNPLUG);
                    EndDialog(0);
                    return;
                }
                holds_.ReadKernelModemIds(dlg.ids);
                // The array has a fixed size, so a single id other than 0 decides whether
                // something was found.
                for (uint32_t id : dlg.ids) found = found || id != 0;
            }
            if (!found) {
                Message(IDS_NO_USB);
                return;
            }
            break;
        }
        case NodeKind::Stick:
            // The registry key depends on the mode: the sticks are listed under WinUSB with the
            // service and under VKTstick without it.
            dlg.texts = InstanceIdTexts(serviceMode_ ? "SYSTEM\\CurrentControlSet\\Services\\WinUSB\\Enum"
                                                     : "SYSTEM\\CurrentControlSet\\Services\\VKTstick\\Enum",
                                        kStickPrefix.text);
            if (dlg.texts.empty()) {
                Message(IDS_NO_STICK);
                return;
            }
            break;
        case NodeKind::Gateway:
            if (!SearchNetworkGateways(dlg.ids)) {
                Message(IDS_NO_PLIVARK);
                return;
            }
            break;
        default:
            // No search is known for PCI cards.
            return;
    }
    // Setting the edit raises its change message with filling_ off, so the chosen id marks the
    // configuration as modified just like typing.
    if (dlg.DoModal(hwnd()) == IDOK) ui::SetText(Item(IDC_ID_EDIT), ui::Widen(dlg.chosen));
}

void CCanDriverConfigDlg::SearchDrimvaleDevices() {
    DeviceNode* node = NodeOf(current_);
    if (node == nullptr || node->kind != NodeKind::Drimvale) return;
    CSelectDeviceDlg dlg(instance());
    dlg.kind = node->kind;
    dlg.texts = InstanceIdTexts(serviceMode_ ? "SYSTEM\\CurrentControlSet\\Services\\WinUSB\\Enum"
                                             : "SYSTEM\\CurrentControlSet\\Services\\VKTdrimV\\Enum",
                                kDrimvalePrefix.text);
    // An empty list is reported here, so the selection dialog opens only with something to choose.
    if (dlg.texts.empty()) {
        Message(IDS_NO_DRIMVALE);
        return;
    }
    if (dlg.DoModal(hwnd()) == IDOK) ui::SetText(Item(IDC_BT_EDIT), ui::Widen(dlg.chosen));
}

void CCanDriverConfigDlg::OnApply() {
    posted_ = false;
    // Clears the result of an earlier apply; OnOK and the code below read these fields once the
    // waiting window has closed.
    applyMessage_ = 0;
    rebootNotice_ = false;
    // Resets waiting_ on the way out, so a late timer or idle message finds no window to act for.
    struct Track {
        HWND& slot;
        ~Track() { slot = nullptr; }
    } track{waiting_};
    // The apply starts when the waiting window is idle on screen (or, at the
    // latest, from this timer).
    SetTimer(hwnd(), 1, 500, nullptr);
    // DoModal does not return while the window is open, yet the handlers need its handle during
    // that time. This small subclass stores the handle as soon as the window exists.
    struct Hook : WaitingDialog {
        using WaitingDialog::WaitingDialog;
        HWND* slot = nullptr;
        bool OnInitDialog() override {
            *slot = hwnd();
            return true;
        }
    } dlg(instance());
    dlg.slot = &waiting_;
    // Blocks until the apply has run and its end message has closed the window.
    dlg.DoModal(hwnd());
    KillTimer(hwnd(), 1);
    // These texts take the device number and the refused entry; the general write failure has
    // neither and goes through Message.
    if (applyMessage_ != 0 && applyMessage_ != IDS_WRITE_FAILED) {
        // "Device %d" and, where the text has it, the refused entry.
        wchar_t text[600];
        std::swprintf(text, 600, Text(applyMessage_).c_str(), refusedNumber_, ui::Widen(refusedEntry_).c_str());
        MessageBoxW(hwnd(), text, Text(IDS_TITLE).c_str(), MB_OK | MB_ICONEXCLAMATION);
    } else if (applyMessage_ != 0) {
        Message(applyMessage_, MB_ICONEXCLAMATION);
    }
    if (rebootNotice_) Notice(IDS_REBOOT_TITLE, IDS_REBOOT_TEXT);
}

void CCanDriverConfigDlg::ApplyConfiguration() {
    if (configLocked_) return;
    // The selected device's latest input is still only in the controls and has to reach the tree
    // before it is written.
    if (current_ != nullptr) StorePanelValues(current_);
    const bool serialPort = serviceMode_ || PortControlsShown();
    const ApplyResult r = setup::ApplyConfiguration(*backend_, tree_, serialPort);
    if (!r.ok) {
        // The dialog keeps the changes; nothing behind the failure was touched.
        applyMessage_ = FaultMessage(r.fault);
        refusedNumber_ = r.failedNumber;
        refusedEntry_ = r.entry;
        // StorePanelValues has just taken the port of the device on display. It is released again,
        // the state ShowPortControls leaves behind, so the panel does not see its own port as
        // taken.
        if (current_ != nullptr) {
            DeviceNode* node = NodeOf(current_);
            if (node != nullptr && node->kind == NodeKind::UsbModem && (node->board->port & kPortEnabled))
                masks_.assigned &= ~(1u << (node->board->port & kPortIndexMask));
        }
        SetModified(true);
        return;
    }
    // With the service as backend, none of these driver steps are done here.
    if (!serviceMode_) {
        for (int i = 0; i < tree_.count(); ++i) {
            const DeviceNode& node = tree_.device(i);
            if (node.kind == NodeKind::UsbModem && osClass_ == 2)
                EnableNt4UsbDriver([this](int t, int x) { Notice(t, x); });
            if (node.kind == NodeKind::PciCard) pciConfigured_ = true;
        }
        if (PortControlsShown()) holds_.NotifyKernelDevices();
    }
    if (osClass_ == 4 || osClass_ == 5) ApplyWin9xPorts();
    // Follows ApplyWin9xPorts, whose plan is made while `saved` still has the ports of the last
    // apply. It comes before the release below, so it includes the selected device's port.
    masks_.saved = masks_.assigned;
    if (current_ != nullptr) {
        DeviceNode* node = NodeOf(current_);
        if (node != nullptr && node->kind == NodeKind::UsbModem && (node->board->port & kPortEnabled))
            masks_.assigned &= ~(1u << (node->board->port & kPortIndexMask));
    }
    SetModified(false);
}

void CCanDriverConfigDlg::ApplyWin9xPorts() {
    const Win9xPlan plan = PlanWin9xPorts(masks_);
    // Bit n - 1 stands for COMn: removing COM3 clears 0x04. Removal comes before creation.
    for (int n : plan.remove) {
        DeleteWin9xPort("COM" + std::to_string(n));
        masks_.win9xOwn = static_cast<uint8_t>(masks_.win9xOwn & ~(1u << (n - 1)));
    }
    for (int n : plan.create)
        if (CreateWin9xPort(n)) masks_.win9xOwn = static_cast<uint8_t>(masks_.win9xOwn | (1u << (n - 1)));
    // A plan with any step asks for a restart, even if a port could not be created.
    if (!plan.remove.empty() || !plan.create.empty()) rebootNotice_ = true;
}

}  // namespace setup
