// SPDX-License-Identifier: MIT
#pragma once

// A rectangle in floating-point coordinate units. Both edges belong to it: a
// rectangle from left 20 to right 80 covers 61 pixel columns, and Width()
// gives 60.
class BRect {
public:
    constexpr BRect() = default;
    constexpr BRect(float left, float top, float right, float bottom)
        : left(left), top(top), right(right), bottom(bottom)
    {
    }

    constexpr float Width() const { return right - left; }
    constexpr float Height() const { return bottom - top; }

    float left = 0;
    float top = 0;
    float right = -1;
    float bottom = -1;
};
