// SPDX-License-Identifier: MIT
#pragma once

#include "app/Handler.h"
#include "interface/InterfaceDefs.h"
#include "interface/Rect.h"

#include <vector>

class BWindow;

// A rectangle of a window and the views inside it. A view owns its children
// and deletes them with itself.
class BView : public BHandler {
public:
    // `frame` is in the parent's coordinates (the window's for a top view).
    BView(BRect frame, const char* name, uint32 resizingMode, uint32 flags);
    ~BView() override;

    // `child` goes last among this view's children; the view owns it.
    void AddChild(BView* child);

    int32 CountChildren() const { return int32(fChildren.size()); }
    BView* ChildAt(int32 index) const; // NULL when out of range
    // NULL for a view added to the window itself.
    BView* Parent() const { return fParent != nullptr && fParent->fIsTopView ? nullptr : fParent; }
    BWindow* Window() const { return fWindow; }

    BRect Frame() const { return fFrame; }
    BRect Bounds() const { return BRect(0, 0, fFrame.Width(), fFrame.Height()); }
    uint32 ResizingMode() const { return fResizingMode; }
    uint32 Flags() const { return fFlags; }

    void Hide();
    void Show();
    bool IsHidden() const { return fHidden; }

    // Frames are laid out when the window is shown; later moves do not
    // reach the display.
    void MoveTo(float left, float top);
    void ResizeTo(float width, float height);

    // The width of `text` in the font of labels, in the window's units.
    float StringWidth(const char* text) const;

    void SetViewColor(rgb_color color) { fViewColor = color; }
    rgb_color ViewColor() const { return fViewColor; }

protected:
    // True from the moment the view's window is on screen: changes must
    // then reach the display too.
    bool IsOnScreen() const;

private:
    friend class BWindow;
    void AttachTo(BWindow* window);

    BRect fFrame;
    uint32 fResizingMode;
    uint32 fFlags;
    rgb_color fViewColor{255, 255, 255, 255};
    bool fHidden = false;
    BView* fParent = nullptr;
    BWindow* fWindow = nullptr;
    std::vector<BView*> fChildren;
    bool fIsTopView = false; // the window's own, which holds its top views
};
