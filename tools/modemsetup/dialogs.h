// The configuration program's small dialogs: add device, select a found
// device, restart notice, about box and the waiting window of the apply.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "../../platform/ui/Dialog.h"
#include "model/device_model.h"
#include "upgrade.h"

namespace setup {

class CAddDeviceDlg : public ui::Dialog {
public:
    explicit CAddDeviceDlg(HINSTANCE instance);
    int index = -1;  // 0 PCI card, 1 USB modem, 2 stick, 3 Bluetooth, 4 gateway, 5 empty slot
    // The kind an index creates; the root for none.
    static NodeKind KindOf(int index);

protected:
    bool OnInitDialog() override;
    void OnOK() override;
};

class CSelectDeviceDlg : public ui::Dialog {
public:
    explicit CSelectDeviceDlg(HINSTANCE instance);
    NodeKind kind = NodeKind::UsbModem;
    std::array<uint32_t, 32> ids{};
    std::vector<std::string> texts;
    std::string chosen;

protected:
    bool OnInitDialog() override;
    void OnOK() override;
};

class CRestartDlg : public ui::Dialog {
public:
    explicit CRestartDlg(HINSTANCE instance);
    std::wstring title;
    std::wstring text;
    unsigned mask = 2;  // bit 0 "Shut down", bit 1 OK, bit 2 Cancel

protected:
    bool OnInitDialog() override;
    bool OnCommand(int id, int code, HWND control) override;
    bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result) override;
};

class CAboutDlg : public ui::Dialog {
public:
    explicit CAboutDlg(HINSTANCE instance);
    uint8_t osClass = 0;
    // The text of the version box.
    std::wstring BuildVersionText() const;

protected:
    bool OnInitDialog() override;
};

// The upgrade of one old USB modem, with its write and verify progress.
class CUpgradeDlg : public ui::Dialog, private UpgradeUi {
public:
    CUpgradeDlg(HINSTANCE instance, IUsbKernelIo& io, HANDLE device, const UpgradeImages& images);
    int upgraded = 0;

protected:
    bool OnInitDialog() override;
    bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result) override;
    void OnCancel() override {}

private:
    bool AskRetry(Question question) override;
    void Tell(Notice notice) override;
    void Progress(bool verifying, std::size_t position, std::size_t length) override;

    ModemUpgrade upgrade_;
};

constexpr UINT kCloseWaitingMessage = WM_USER + 78;

class WaitingDialog : public ui::Dialog {
public:
    explicit WaitingDialog(HINSTANCE instance);

protected:
    bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result) override;
    void OnCancel() override {}
};

}  // namespace setup
