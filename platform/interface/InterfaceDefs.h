// SPDX-License-Identifier: MIT
#pragma once

#include "support/SupportDefs.h"

struct rgb_color {
    uint8 red;
    uint8 green;
    uint8 blue;
    uint8 alpha;
};

enum color_which : int32 {
    B_PANEL_BACKGROUND_COLOR = 1,
};

// The system's colour for `which`, as the display's theme has it.
rgb_color ui_color(color_which which);

// How a view follows its parent's edges when the parent is resized.
inline constexpr uint32 B_FOLLOW_LEFT = 0x0202;
inline constexpr uint32 B_FOLLOW_TOP = 0x1010;
inline constexpr uint32 B_FOLLOW_ALL = 0x1234;
static_assert((B_FOLLOW_LEFT | B_FOLLOW_TOP) == 0x1212);

// View flags.
inline constexpr uint32 B_WILL_DRAW = 0x20000000;
inline constexpr uint32 B_NAVIGABLE = 0x02000000; // can take the keyboard focus
static_assert((B_WILL_DRAW | B_NAVIGABLE) == 0x22000000);

enum window_type : int32 {
    B_TITLED_WINDOW = 1,
};

// Window flags; a window has a close box unless told otherwise.
inline constexpr uint32 B_NOT_RESIZABLE = 0x0002;
inline constexpr uint32 B_NOT_ZOOMABLE = 0x0040;
inline constexpr uint32 B_NOT_MINIMIZABLE = 0x4000;
static_assert((B_NOT_RESIZABLE | B_NOT_ZOOMABLE | B_NOT_MINIMIZABLE) == 0x4042);

inline constexpr uint32 B_CURRENT_WORKSPACE = 0;

enum button_width : int32 {
    B_WIDTH_AS_USUAL = 0,
};

enum alert_type : int32 {
    B_INFO_ALERT = 1,
};
