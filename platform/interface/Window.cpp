// SPDX-License-Identifier: MIT
#include "interface/Window.h"

#include "interface/Backend.h"
#include "interface/View.h"

BWindow::BWindow(BRect frame, const char* title, window_type type, uint32 flags, uint32 workspace)
    : BLooper(title), fFrame(frame), fTitle(title), fType(type), fFlags(flags), fWorkspace(workspace),
      fTopView(std::make_unique<BView>(Bounds(), nullptr, B_FOLLOW_ALL, 0))
{
    fTopView->fIsTopView = true;
    fTopView->AttachTo(this);
}

BWindow::~BWindow() = default;

void BWindow::AddChild(BView* child) { fTopView->AddChild(child); }

int32 BWindow::CountChildren() const { return fTopView->CountChildren(); }

BView* BWindow::ChildAt(int32 index) const { return fTopView->ChildAt(index); }

void BWindow::Show()
{
    if (fShown)
        return;
    fShown = true;
    backend::show_window(this);
    Run();
}

void BWindow::Quit()
{
    // The window closes on its own thread, which the looper's Quit asks it to.
    if (Thread() != B_ERROR && find_thread(nullptr) != Thread()) {
        BLooper::Quit();
        return;
    }
    if (fShown)
        backend::close_window(this);
    fShown = false;
    BLooper::Quit();
}

void BWindow::DispatchMessage(BMessage* message, BHandler* handler)
{
    backend::handling_started(this);
    BLooper::DispatchMessage(message, handler);
    // After Quit the window is off screen, though the object lives on until
    // the loop is done with it.
    if (fShown)
        backend::handling_ended(this);
}
