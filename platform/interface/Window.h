// SPDX-License-Identifier: MIT
#pragma once

#include "app/Looper.h"
#include "interface/InterfaceDefs.h"
#include "interface/Rect.h"

#include <memory>

class BView;

// A window on screen and the looper that handles its messages. It comes on
// screen, and its thread starts, at Show; it deletes itself when it quits.
class BWindow : public BLooper {
public:
    // `frame` is the content area in screen coordinates.
    BWindow(BRect frame, const char* title, window_type type, uint32 flags, uint32 workspace = B_CURRENT_WORKSPACE);
    ~BWindow() override; // deletes the views

    // `child` goes last among the window's top views; the window owns it.
    void AddChild(BView* child);
    int32 CountChildren() const;
    BView* ChildAt(int32 index) const; // NULL when out of range

    BRect Frame() const { return fFrame; }
    BRect Bounds() const { return BRect(0, 0, fFrame.Width(), fFrame.Height()); }
    const char* Title() const { return fTitle.String(); }
    window_type Type() const { return fType; }
    uint32 Flags() const { return fFlags; }
    uint32 Workspaces() const { return fWorkspace; }

    void Show();
    bool IsHidden() const { return !fShown; }

    // Closes the window, then quits as a looper does.
    void Quit() override;
    void DispatchMessage(BMessage* message, BHandler* handler) override;

private:
    BRect fFrame;
    BString fTitle;
    window_type fType;
    uint32 fFlags;
    uint32 fWorkspace;
    bool fShown = false;
    // The root of the view tree, over the whole content area; the window's
    // top views are its children. No Parent() or ChildAt() shows it.
    std::unique_ptr<BView> fTopView;
};
