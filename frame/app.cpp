/*
 * The application object. InitInstance allows only the first running instance, builds the main
 * frame through the optional factory or the default constructor, and shows a modal splash. Then
 * OnFileNew opens the device, directory and log views, and the frame is shown.
 */
#include "frame/app.h"

#include "frame/bottom_bar.h"
#include "frame/child_window.h"
#include "frame/commands.h"
#include "frame/splash_dlg.h"

CVantorForVideoApp::CVantorForVideoApp(Options options) : options_(std::move(options)) {}

CVantorForVideoApp::~CVantorForVideoApp() = default;

// Returns false when another instance is running, the factory yields no frame, or OnCreate fails;
// in the last case the frame is destroyed.
bool CVantorForVideoApp::InitInstance() {
    instance_ = std::make_unique<platform::SingleInstance>(options_.title, options_.lockDir);
    if (!instance_->IsFirst()) return false;

    frame_ = options_.makeFrame ? options_.makeFrame(options_)
                                : std::make_unique<CMainFrame>(options_.hooks, options_.slotTable);
    if (!frame_) return false;
    if (!frame_->OnCreate()) {
        frame_.reset();
        return false;
    }
    {
        CSplashDlg splash(frame_.get());
        splash.exec();
    }
    OnFileNew();
    frame_->show();
    return true;
}

void CVantorForVideoApp::OnAppAbout() {
    if (frame_) frame_->OnCommand(cmd::ID_APP_ABOUT);
}

void CVantorForVideoApp::OnFileNew() {
    CMainFrame* frame = frame_.get();
    if (!frame) return;
    // When all three views already exist nothing happens, so repeated calls create no duplicates.
    // Each view is selected with SetViewMode before NewChild creates it, the bottom bar is hidden
    // after the device view, and the device view ends up active.
    if (frame->Child(kViewDevice) && frame->Child(kViewDirectory) && frame->Child(kViewLog)) return;
    frame->SetViewMode(kViewDevice);
    frame->NewChild();
    frame->BottomBar()->hide();
    frame->SetViewMode(kViewDirectory);
    frame->NewChild();
    frame->SetViewMode(kViewLog);
    frame->NewChild();
    frame->SetViewMode(kViewDevice);
    frame->RebuildMenu();
    frame->ActivateChild(kViewDevice);
    frame->LogDeviceNotes(false);  // what the start-up enumeration could not read
}
