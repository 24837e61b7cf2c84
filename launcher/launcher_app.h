#pragma once
#include <QString>
#include <memory>

#include "launcher/dlg_preview.h"
#include "launcher/launcher_instance.h"

// The launcher application: one instance per user, the tile window, the
// picture cache. A second start brings the running launcher's window back
// and ends without a window of its own.
class CSorvel {
public:
    struct Options {
        // Folder of the start-up lock and the socket; empty means
        // $XDG_RUNTIME_DIR, else /tmp.
        QString instanceFolder;
        LauncherHooks hooks;
        // The pictures; null means the program's own.
        PngImageCache* cache = nullptr;
    };

    CSorvel();
    explicit CSorvel(Options options);
    ~CSorvel();
    CSorvel(const CSorvel&) = delete;
    CSorvel& operator=(const CSorvel&) = delete;

    // True to run the event loop with the window shown; false ends the
    // program at once (another launcher runs, or no window could be made).
    bool InitInstance();
    // Shut-down after the window is gone or InitInstance said false.
    int ExitInstance();

    CDlgPreview* MainWindow() const { return window_.get(); }
    LauncherInstance& Instance() { return instance_; }

private:
    PngImageCache& Cache() const;

    Options options_;
    LauncherInstance instance_;
    std::unique_ptr<CDlgPreview> window_;
};
