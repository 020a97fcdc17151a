/*
 * Asks the system for a monitor's effective DPI, returning the horizontal value.
 */
#include "monitor.h"

#include <shellscalingapi.h>

unsigned MonitorDpi(HMONITOR monitor)
{
    UINT x = 0;
    UINT y = 0;
    if (!monitor || FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y)))
        return 0;
    return x;
}
