#pragma once
#include <functional>
#include <memory>
#include <string>

#include "frame/main_frame.h"
#include "platform/single_instance.h"

// The application: single instance, hidden main frame, splash while the devices
// are enumerated, the three child windows, then the main window shown.
class CVantorForVideoApp {
public:
    struct Options {
        // Names the single-instance lock; each program has its own.
        std::string title = "dvrsalv";
        std::string lockDir;  // empty: $XDG_RUNTIME_DIR, else /tmp
        FrameHooks hooks;
        const AnalyserSlotTable* slotTable = &DvrAnalyserSlots();
        // Makes the program's main frame; the dvrsalv frame when empty.
        std::function<std::unique_ptr<CMainFrame>(const Options&)> makeFrame;
    };

    explicit CVantorForVideoApp(Options options);
    ~CVantorForVideoApp();

    // False ends the program at once (another instance runs, or no frame).
    bool InitInstance();
    // Opens the Device, Directory and Log windows; again later it does nothing.
    void OnFileNew();
    // The small About box (command 57664).
    void OnAppAbout();
    CMainFrame* MainFrame() const { return frame_.get(); }

private:
    Options options_;
    std::unique_ptr<platform::SingleInstance> instance_;
    std::unique_ptr<CMainFrame> frame_;
};
