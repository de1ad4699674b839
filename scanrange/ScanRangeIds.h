// Resource and item ids of the scan-range control.
#pragma once

#define IDD_SCANRANGE 103
#define IDC_QXFDTPARAMIDENTCTRL 202
#define IDC_FOOTER 203
#define IDC_ScanRangeStatic 204
#define IDC_ScanStartStatic 205
#define IDC_ScanEndStatic 206
#define IDC_ComboScanStart 207
#define IDC_ComboScanEnd 208
#define IDC_BtnCancel 1060
