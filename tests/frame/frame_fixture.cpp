/*
 * Carries the shared frame-test helpers: running code on another thread while events keep flowing,
 * reading the log view back as text and colour per line, and starting the application with hooks
 * that record each question and return the test's preset answers.
 */
#include "frame_fixture.h"

#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <cstdlib>

#include "frame/log_view.h"

void RunOnWorker(const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        fn();
        done.store(true);
    });
    // Waiting through WaitUntil, instead of joining at once, keeps the UI thread handling the
    // events that fn may need. The join follows once done is seen.
    WaitUntil([&] { return done.load(); });
    t.join();
}

std::vector<LogLine> LogLines(CMainFrame& frame) {
    std::vector<LogLine> out;
    QTextDocument* doc = frame.LogView()->TextControl()->document();
    // An empty document still holds one block; returning early keeps it from reading as one empty
    // line.
    if (doc->isEmpty()) return out;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        QColor c;
        // The colour is taken from the first fragment; an empty block keeps an invalid QColor.
        if (b.begin() != b.end()) c = b.begin().fragment().charFormat().foreground().color();
        out.push_back({b.text(), c});
    }
    return out;
}

void FrameTest::SetUp() { ASSERT_TRUE(lockDir_.isValid()); }

void FrameTest::Start(FrameHooks hooks) {
    // These three hooks are always replaced with the fixture's, whatever the caller passed.
    hooks.askOkCancel = [this](const QString& caption, const QString& text) {
        asked_ << caption + "|" + text;
        return answer_;
    };
    hooks.askSavePath = [this](const QString&) { return savePath_; };
    hooks.tickSeconds = [this] {
        if (onTick_) onTick_();
        return tick_.load();
    };
    hooks.splashMilliseconds = 0;
    hooks.versionPollMilliseconds = 5;
    CVantorForVideoApp::Options options;
    options.title = "dvrsalv-frame-test";
    options.lockDir = lockDir_.path().toStdString();
    options.hooks = std::move(hooks);
    options.slotTable = slotTable_;
    options.makeFrame = makeFrame_;
    app_ = std::make_unique<CVantorForVideoApp>(std::move(options));
    ASSERT_TRUE(app_->InitInstance());
    frame_ = app_->MainFrame();
    // The start line of the version check ends its thread.
    ASSERT_TRUE(WaitUntil([this] { return frame_->RunningThreads() == 0; }));
}

void FrameTest::TearDown() { app_.reset(); }
