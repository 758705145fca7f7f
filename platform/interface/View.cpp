// SPDX-License-Identifier: MIT
#include "interface/View.h"

#include "interface/Backend.h"
#include "interface/Window.h"

// Builds the view tree and ties it to a window. A subtree can be assembled before it has a window;
// attaching its root then reaches every descendant. Changes go to the backend only once that
// window is shown.
BView::BView(BRect frame, const char* name, uint32 resizingMode, uint32 flags)
    : BHandler(name), fFrame(frame), fResizingMode(resizingMode), fFlags(flags)
{
}

BView::~BView()
{
    for (BView* child : fChildren)
        delete child;
}

void BView::AddChild(BView* child)
{
    child->fParent = this;
    fChildren.push_back(child);
    // Parent and window must be set before view_added, which looks up the widget to put the child
    // in through them.
    if (fWindow != nullptr)
        child->AttachTo(fWindow);
    if (IsOnScreen())
        backend::view_added(child);
}

BView* BView::ChildAt(int32 index) const
{
    return index >= 0 && index < CountChildren() ? fChildren[std::size_t(index)] : nullptr;
}

bool BView::IsOnScreen() const { return fWindow != nullptr && !fWindow->IsHidden(); }

// Keeps the size: a frame from 10 to 70 moved to left 20 ends at 80.
void BView::MoveTo(float left, float top) { fFrame = BRect(left, top, left + fFrame.Width(), top + fFrame.Height()); }

void BView::ResizeTo(float width, float height)
{
    fFrame = BRect(fFrame.left, fFrame.top, fFrame.left + width, fFrame.top + height);
}

void BView::AttachTo(BWindow* window)
{
    fWindow = window;
    // Makes the view a handler of the window's looper, so that messages can be directed to it.
    window->AddHandler(this);
    for (BView* child : fChildren)
        child->AttachTo(window);
}

void BView::Hide()
{
    fHidden = true;
    if (IsOnScreen())
        backend::view_hidden_changed(this, true);
}

void BView::Show()
{
    fHidden = false;
    if (IsOnScreen())
        backend::view_hidden_changed(this, false);
}

float BView::StringWidth(const char* text) const { return backend::string_width(text); }
