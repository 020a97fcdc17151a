#pragma once

// Window attributes of the desktop window manager that the toolchain's headers do not name yet.

#include <windows.h>

namespace dwm {

inline constexpr DWORD kUseImmersiveDarkMode = 20;
inline constexpr DWORD kWindowCornerPreference = 33;
inline constexpr DWORD kBorderColor = 34;

inline constexpr DWORD kCornerDefault = 0;
inline constexpr DWORD kCornerDoNotRound = 1;
inline constexpr DWORD kCornerRound = 2;

inline constexpr COLORREF kColorDefault = 0xFFFFFFFF;
inline constexpr COLORREF kColorNone = 0xFFFFFFFE;

}  // namespace dwm
