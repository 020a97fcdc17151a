#pragma once

#include <windows.h>

// The effective DPI of a monitor; 0 when there is none or it cannot be read.
unsigned MonitorDpi(HMONITOR monitor);
