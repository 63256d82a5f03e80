// The resource ids of WlanSetupTool.exe, for the .rc file (which takes only
// #define) and the views; the control ids are those of setup_dialog.h and
// code_viewer.h, which the views check at compile time.
#pragma once

#define IDD_SETUP 102
#define IDI_SETUP 128
#define IDD_CODE_VIEWER 129

#define IDC_GENERATE_ID 1000
#define IDC_ADDRESS_ID 1001
#define IDC_NETWORK_ID 1002
#define IDC_PASSWORD_ID 1003
#define IDC_STOP_ID 1012
#define IDC_START_ID 1014
#define IDC_LINK_ID 1022

#define IDC_CODE_HINT_ID -1
#define IDC_CODE_PICTURE_ID 1018
#define IDC_CODE_CAPTION_ID 1019
#define IDC_PREVIOUS_ID 1023
#define IDC_NEXT_ID 1024

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
