// The main dialog: the device tree, the panel of the selected device, and
// loading and applying the configuration.
#pragma once

#include <memory>

#include "../../platform/ui/Dialog.h"
#include "model/com_ports.h"
#include "model/config_store.h"
#include "model/device_model.h"
#include "system.h"

namespace setup {

constexpr UINT kApplyMessage = WM_USER + 77;

class CCanDriverConfigDlg : public ui::Dialog {
public:
    explicit CCanDriverConfigDlg(HINSTANCE instance);
    ~CCanDriverConfigDlg() override;

protected:
    bool OnInitDialog() override;
    bool OnCommand(int id, int code, HWND control) override;
    bool OnNotify(const NMHDR& header, LRESULT& result) override;
    bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result) override;
    void OnOK() override;

private:
    void SetModified(bool modified);
    void AddDevice();
    void RemoveDevice();
    void ShowDevicePanel(HTREEITEM item);
    void StorePanelValues(HTREEITEM item);
    void ShowPanelLayout(int column);
    void ShowUsbLayout();
    void ShowPciLayout();
    void ShowGatewayLayout();
    void ShowDrimvaleLayout(bool usb);
    void EnablePanel(NodeKind kind);
    void ShowPortControls(Board& board);
    void OnComPortCheck();
    void OnComPortSelected();
    int CheckUsbModemFirmware(int n);
    void SearchAttachedDevices();
    void SearchDrimvaleDevices();
    void OnApply();
    void ApplyConfiguration();
    void ApplyWin9xPorts();
    void ShowAbout();
    void Message(int textId, UINT icon = MB_ICONINFORMATION);
    void Notice(int titleId, int textId);
    // An edit of a panel control: marks the dialog modified when Apply stores it.
    void OnPanelEdit(int id);
    void LoadLabels();
    DeviceNode* NodeOf(HTREEITEM item) const;
    HTREEITEM ItemOfNumber(int number) const;
    bool PortControlsShown() const { return osClass_ >= 3 && osClass_ <= 5; }
    std::wstring Text(int id) const { return ui::LoadText(instance(), id); }

    uint8_t osClass_ = 0;
    bool serviceMode_ = false;
    bool configLocked_ = false;
    bool modified_ = true;
    bool pciConfigured_ = false;
    bool posted_ = false;
    bool filling_ = false;  // the panel is being filled, not edited
    BoardLabels labels_;
    NodeTree tree_;
    std::unique_ptr<ConfigBackend> backend_;
    HTREEITEM current_ = nullptr;
    HTREEITEM rootItem_ = nullptr;
    PortMasks masks_;
    ModemHolds holds_;
    HIMAGELIST images_ = nullptr;
    HICON icon_ = nullptr;
    HWND waiting_ = nullptr;
    // What the last apply left to tell the user (0: nothing).
    int applyMessage_ = 0;
    int refusedNumber_ = -1;
    std::string refusedEntry_;
    bool rebootNotice_ = false;
};

}  // namespace setup
