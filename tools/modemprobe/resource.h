// Resource ids of modemprobe.exe.
#pragma once

// Numbers the dialogs, controls, menu command and texts shared by the program and its UI tests;
// the IDs must match the resource script.
#define IDD_ABOUTBOX 100
#define IDD_PROBE 102
#define IDI_PROGRAM 128

#define IDC_DEVICE 1000
#define IDC_SCAN 1001
#define IDC_FOUND 1002
#define IDC_PROGRESS 1003
#define IDC_ABOUT_NAME 1010

#define IDM_ABOUTBOX 16

#define IDS_ABOUTBOX 101
#define IDS_NO_LIBRARY 102
#define IDS_NO_FUNCTIONS 103
#define IDS_NO_DEVICES 104
#define IDS_IN_USE 105
#define IDS_NOT_CONFIGURED 106
#define IDS_NOT_FOUND 107
