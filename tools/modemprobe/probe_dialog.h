// The test program's dialog: pick a configured modem, scan its loop.
#pragma once

#include <windows.h>

#include <vector>

#include "../../platform/ui/Dialog.h"
#include "core/scan.h"
#include "library.h"

namespace probe {

// Joins the dialog with the scanner's two interfaces. They are private bases, so only the class
// itself can hand them to scanner_, which then calls back into this object.
class CTestDlg : public ui::Dialog, private ScanPort, private ScanView {
public:
    CTestDlg(HINSTANCE instance, ModemLibrary& library);
    // The device number of the selected entry.
    uint8_t SelectedDevice() const;

protected:
    bool OnInitDialog() override;
    bool OnCommand(int id, int code, HWND control) override;
    bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result) override;

private:
    void OnScan();
    bool OpenTestDevice();
    void Message(const std::wstring& text);
    void FailInit(int textId);

    int Send(const Frame& frame) override;
    int Receive(uint8_t& kind, std::span<uint8_t> buffer, size_t& length) override;
    void AddRow(uint8_t address, const std::string& manufacturer) override;
    void SetTag(const std::string& tag) override;
    void SetProgress(int position) override;
    void Stopped() override;

    // Owned by the caller and must outlive the dialog.
    ModemLibrary& library_;
    Scanner scanner_;
    // Device numbers in list order; selected_ is a position in here, not a device number.
    std::vector<uint8_t> deviceNumbers_;
    uint8_t selected_ = 0;
    // Not 0 exactly while a scan's timer runs; OnScan reads it to choose between start and cancel.
    UINT_PTR timer_ = 0;
    // The row that receives the next tag, or -1 when there is none.
    int lastRow_ = -1;
    HICON icon_ = nullptr;
    HICON smallIcon_ = nullptr;
};

}  // namespace probe
