/*
 * Tests how the program starts and lays itself out: the per-title single-instance lock, device
 * enumeration on a worker thread under a modal splash before the main frame shows, where the frame
 * is placed, and the menus, toolbar buttons, child windows and bottom bar that each view mode
 * brings. Most tests use the FrameTest fixture. Its Start() runs the program with FrameHooks, so a
 * test can supply its own code for enumeration, dialogs and timing and then reach the running
 * frame as frame_. Hooks run during start-up, so what they record is checked after Start returns.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QKeyEvent>
#include <QTabBar>
#include <QTextEdit>
#include <QToolBar>
#include <QToolButton>
#include <chrono>

#include "frame/bottom_bar.h"
#include "frame/child_window.h"
#include "frame/commands.h"
#include "frame/log_view.h"
#include "frame/splash_dlg.h"
#include "frame_fixture.h"
#include "platform/single_instance.h"

namespace {

// Path of the temporary folder; QTemporaryDir removes it on destruction, so each test's locks and
// files start in an empty folder.
QString TempDir(QTemporaryDir& d) { return d.path(); }

// What the enumerator saw of the program while it ran.
struct StartupTrace {
    // Each default is the opposite of what the start-up test expects, so a hook that never ran
    // fails the checks. So does a UI snapshot that returned early because it found no frame.
    bool onWorkerThread = false;
    bool busy = false;
    bool frameVisible = true;
    bool splashModal = false;
    int childWindows = -1;
    std::chrono::steady_clock::time_point enumerated;
};

}  // namespace

// Locks are held per title within one folder. In this process and in a forked child, a second
// holder of a title is refused while another title succeeds, and the title is free again once all
// its holders are destroyed.
TEST(SingleInstance, SecondHolderOfATitleIsRefusedOtherTitlesRunSideBySide) {
    QTemporaryDir dir;
    const std::string folder = TempDir(dir).toStdString();
    {
        platform::SingleInstance first("dvrsalv", folder);
        platform::SingleInstance second("dvrsalv", folder);
        platform::SingleInstance other("camsalv", folder);
        EXPECT_TRUE(first.IsFirst());
        EXPECT_FALSE(second.IsFirst());
        EXPECT_TRUE(other.IsFirst());

        // Another process is refused the same title and given another one.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The parent's first still holds this title, so the child must be refused it, while a
            // title nobody holds must be granted.
            platform::SingleInstance same("dvrsalv", folder);
            platform::SingleInstance fresh("recsalv", folder);
            // Bit 0 is set if the child wrongly got the held title and bit 1 if it was wrongly
            // refused the free one, so 0 means both behaved. _exit ends the child without running
            // atexit handlers or destructors.
            _exit((same.IsFirst() ? 1 : 0) | (fresh.IsFirst() ? 0 : 2));
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // The lock ends with its holder.
    platform::SingleInstance again("dvrsalv", folder);
    EXPECT_TRUE(again.IsFirst());
}

TEST(SingleInstance, TitleBecomesOneFileNameInTheLockFolder) {
    QTemporaryDir dir;
    platform::SingleInstance lock("a/../b", TempDir(dir).toStdString());
    EXPECT_TRUE(lock.IsFirst());
    // Each '/' becomes '_', so "a/../b" names one file directly in the lock folder instead of a
    // path that leaves it.
    EXPECT_EQ(lock.LockPath(), TempDir(dir).toStdString() + "/a_.._b.lock");
}

TEST_F(FrameTest, StartUpEnumeratesUnderTheSplashThenShowsTheDeviceWindow) {
    StartupTrace trace;
    const auto uiThread = std::this_thread::get_id();
    CMainFrame* seen = nullptr;
    FrameHooks hooks;
    hooks.enumerateDevices = [&] {
        // The hook runs on the worker. The lambda below is queued to the UI thread with
        // BlockingQueuedConnection, so the worker waits while the UI thread records the frame as
        // it is mid-enumeration. That needs the UI thread to keep handling events, as it does
        // under the modal splash.
        trace.onWorkerThread = std::this_thread::get_id() != uiThread;
        // The program as the UI thread sees it while the enumeration runs.
        QMetaObject::invokeMethod(
            qApp,
            [&] {
                // Takes the CMainFrame among the top-level widgets; with none, seen stays null and
                // the lambda returns, so the ASSERT after Start fails.
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (auto* f = qobject_cast<CMainFrame*>(w)) seen = f;
                if (!seen) return;
                trace.busy = seen->IsBusy();
                trace.frameVisible = seen->isVisible();
                trace.splashModal = qobject_cast<CSplashDlg*>(QApplication::activeModalWidget()) != nullptr;
                // Each comparison adds 0 or 1, so this counts the existing child windows of modes
                // 0 to 2; 0 means none is made before enumeration ends.
                trace.childWindows =
                    (seen->Child(0) != nullptr) + (seen->Child(1) != nullptr) + (seen->Child(2) != nullptr);
            },
            Qt::BlockingQueuedConnection);
        trace.enumerated = std::chrono::steady_clock::now();
    };
    Start(hooks);
    ASSERT_NE(seen, nullptr);
    EXPECT_TRUE(trace.onWorkerThread);
    EXPECT_TRUE(trace.busy);
    EXPECT_FALSE(trace.frameVisible);
    EXPECT_TRUE(trace.splashModal);
    EXPECT_EQ(trace.childWindows, 0);

    // Once started, the frame is shown, idle and in Device view, with one child per mode that
    // reports that same mode.
    EXPECT_TRUE(frame_->isVisible());
    EXPECT_FALSE(frame_->IsBusy());
    EXPECT_EQ(frame_->ViewMode(), kViewDevice);
    for (int mode : {kViewDevice, kViewDirectory, kViewLog}) {
        ASSERT_NE(frame_->Child(mode), nullptr);
        EXPECT_EQ(frame_->Child(mode)->WindowMode(), mode);
    }
    EXPECT_TRUE(frame_->Child(kViewDevice)->isVisible());
    EXPECT_FALSE(frame_->Child(kViewLog)->isVisible());
    EXPECT_FALSE(frame_->BottomBar()->isVisible());
    EXPECT_EQ(frame_->engine.head.frameWindow, frame_);
    // The version check writes its start line once the Log window exists.
    ASSERT_EQ(LogLines(*frame_).size(), 1u);
    // Lines carry the category padded to a fixed width, then a run of dots, then the text; the
    // Line helper of the task fixture builds the same form.
    EXPECT_TRUE(LogLines(*frame_)[0].text.startsWith("System   : ..............................Software started [ "));

    // A second new-document command changes nothing.
    CChildFrame* device = frame_->Child(kViewDevice);
    app_->OnFileNew();
    EXPECT_EQ(frame_->Child(kViewDevice), device);
    EXPECT_EQ(frame_->findChildren<CChildFrame*>().size(), 3);
}

TEST_F(FrameTest, WhatTheEnumerationCouldNotReadIsLoggedOnceTheLogExists) {
    FrameHooks hooks;
    int runs = 0;
    // runs numbers each call, so the note from start-up names drive 0 and the one from the later
    // Refresh names drive 1, telling the two apart.
    hooks.enumerateDrives = [&](SourceDeviceList& list) {
        list.AddNote("Cannot open drive " + std::to_string(runs++) + " (/dev/sdz): Permission denied");
    };
    Start(hooks);
    auto errors = [&] {
        std::vector<QString> out;
        for (const LogLine& l : LogLines(*frame_))
            if (l.text.startsWith(QStringLiteral("Error"))) {
                EXPECT_EQ(l.colour, QColor(Qt::red));
                out.push_back(l.text);
            }
        return out;
    };
    // The start-up enumeration ran before the Log window existed: its note waited.
    EXPECT_EQ(errors(), std::vector<QString>{QStringLiteral(
                            "Error    : ..............................Cannot open drive 0 (/dev/sdz): Permission denied")});
    // Start-up keeps the Device window in front, with Load Image in reach.
    EXPECT_EQ(frame_->ViewMode(), kViewDevice);
    EXPECT_TRUE(frame_->Child(kViewDevice)->isVisible());
    EXPECT_FALSE(frame_->Child(kViewLog)->isVisible());
    // Later, a red line brings the log forward.
    frame_->OnRefresh();
    EXPECT_EQ(errors().size(), 2u);
    EXPECT_TRUE(errors().back().endsWith(QStringLiteral("Cannot open drive 1 (/dev/sdz): Permission denied")));
    // Unlike at start-up, the red line written after Refresh switches the frame to the Log view.
    EXPECT_EQ(frame_->ViewMode(), kViewLog);
}

TEST_F(FrameTest, SplashStaysItsTimeAfterTheEnumeration) {
    std::chrono::steady_clock::time_point enumerated;
    FrameHooks hooks;
    hooks.enumerateDevices = [&] { enumerated = std::chrono::steady_clock::now(); };
    hooks.askOkCancel = nullptr;
    // Start() sets 0 ms; run the app directly with 200 ms.
    hooks.splashMilliseconds = 200;
    CVantorForVideoApp::Options options;
    options.title = "dvrsalv-splash-test";
    options.lockDir = lockDir_.path().toStdString();
    options.hooks = hooks;
    options.hooks.versionPollMilliseconds = 5;
    // Built directly instead of through Start, which sets the splash time to 0 ms.
    CVantorForVideoApp app(std::move(options));
    ASSERT_TRUE(app.InitInstance());
    const auto shown = std::chrono::steady_clock::now();
    // InitInstance returned at least 200 ms after enumeration ended, so the splash's time runs
    // after the enumeration rather than overlapping it.
    EXPECT_GE(shown - enumerated, std::chrono::milliseconds(200));
}

TEST_F(FrameTest, SecondStartOfTheSameProgramEndsAtOnceOtherProgramsStart) {
    Start();
    CVantorForVideoApp::Options same;
    same.title = "dvrsalv-frame-test";
    same.lockDir = lockDir_.path().toStdString();
    bool enumerated = false;
    same.hooks.enumerateDevices = [&] { enumerated = true; };
    // Same title and lock folder as the frame Start made, so this start must end before its
    // enumeration hook runs.
    CVantorForVideoApp second(same);
    EXPECT_FALSE(second.InitInstance());
    EXPECT_EQ(second.MainFrame(), nullptr);
    EXPECT_FALSE(enumerated);

    CVantorForVideoApp::Options other = same;
    other.title = "camsalv-frame-test";
    other.hooks.splashMilliseconds = 0;
    other.hooks.versionPollMilliseconds = 5;
    CVantorForVideoApp third(other);
    EXPECT_TRUE(third.InitInstance());
    EXPECT_TRUE(enumerated);
    EXPECT_TRUE(frame_->isVisible());
}

TEST(MainFramePlacement, OneTwentiethFromTheCornerOfTheWorkArea) {
    // Margins are a twentieth of each side, truncated. 1920/20 = 96 and 1040/20 = 52 give 1920 -
    // 2*96 = 1728 by 1040 - 2*52 = 936. 1366/20 = 68.3 and 728/20 = 36.4 give 68 and 36, so 1230
    // by 656.
    EXPECT_EQ(CMainFrame::PlaceWindow(QSize(1920, 1040)), QRect(96, 52, 1728, 936));
    EXPECT_EQ(CMainFrame::PlaceWindow(QSize(1366, 728)), QRect(68, 36, 1230, 656));
}

TEST_F(FrameTest, WindowIsPlacedFromTheScreenAndTheTaskRootExists) {
    Start();
    const QSize area = QGuiApplication::primaryScreen()->availableGeometry().size();
    const QRect placed = CMainFrame::PlaceWindow(area);
    EXPECT_EQ(frame_->pos(), placed.topLeft());
    EXPECT_EQ(frame_->size(), placed.size());
    EXPECT_EQ(CMainFrame::EnsureDirectory(frame_->Settings().taskRoot), 1);
    EXPECT_EQ(frame_->Settings().programFolder + "/frame_tests", frame_->ProgramFilePath().toStdString());
}

TEST(MainFrameDirectory, EnsureDirectoryResults) {
    QTemporaryDir dir;
    const std::string base = TempDir(dir).toStdString();
    // 0 when the folder was made, creating the missing parents a and b as well; 1 when it already
    // exists; -1 when part of the path is a plain file or the path is empty.
    EXPECT_EQ(CMainFrame::EnsureDirectory(base + "/a/b/c"), 0);
    EXPECT_EQ(CMainFrame::EnsureDirectory(base + "/a/b/c"), 1);
    QFile file(dir.filePath("plain"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_EQ(CMainFrame::EnsureDirectory(base + "/plain/x"), -1);
    EXPECT_EQ(CMainFrame::EnsureDirectory(""), -1);
}

namespace {

QStringList MenuTexts(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) out << a->text();
    return out;
}

// Command ids of the shown toolbar buttons in toolbar order, read from each action's data; hidden
// actions are skipped.
QList<int> VisibleButtons(CMainFrame& frame) {
    QList<int> out;
    for (QAction* a : frame.ToolBar()->actions())
        if (a->isVisible()) out << a->data().toInt();
    return out;
}

}  // namespace

TEST_F(FrameTest, MenusAndToolbarFollowTheWindowShown) {
    Start();
    struct Case {
        int command;
        int mode;
        QStringList file, task, advance;
        QList<int> buttons;
    };
    const QStringList deviceFile{"Load Image", "Refresh", "Exit"};
    // Both lists keep the toolbar's own order, so a view mode only hides buttons and never
    // reorders them.
    const QList<int> deviceButtons{14000, 14001, 14004, 14005, 14008, 14013, 14014, 14015, 14003};
    const QList<int> taskButtons{14006, 14002, 14011, 14012, 14010, 14007, 14013, 14014, 14015};
    // Log comes first so that each case changes the mode away from the Device view start-up
    // leaves; Directory and Log share menus and buttons.
    const Case cases[] = {
        {cmd::ViewLog, kViewLog, {"Recover Dir"}, {"Task Info", "Stop"}, {"Continue", "File Mask", "Report"}, taskButtons},
        {cmd::ViewDevice, kViewDevice, deviceFile, {"New Task", "Load Task"}, {"Find Code"}, deviceButtons},
        {cmd::ViewDirectory, kViewDirectory, {"Recover Dir"}, {"Task Info", "Stop"},
         {"Continue", "File Mask", "Report"}, taskButtons},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        frame_->OnCommand(c.command);
        EXPECT_EQ(frame_->ViewMode(), c.mode);
        EXPECT_EQ(MenuTexts(frame_->Menu("File")), c.file);
        EXPECT_EQ(MenuTexts(frame_->Menu("Task")), c.task);
        EXPECT_EQ(MenuTexts(frame_->Menu("Advance")), c.advance);
        EXPECT_EQ(MenuTexts(frame_->Menu("Setting")), QStringList{"Setting"});
        EXPECT_EQ(MenuTexts(frame_->Menu("View")), (QStringList{"Device", "Directory", "Log"}));
        EXPECT_EQ(MenuTexts(frame_->Menu("Help")), QStringList{"About Software"});
        EXPECT_EQ(VisibleButtons(*frame_), c.buttons);
        EXPECT_TRUE(frame_->Child(c.mode)->isVisible());
        EXPECT_EQ(frame_->BottomBar()->isVisible(), c.mode != kViewDevice);
        EXPECT_EQ(frame_->BottomBar()->SaveButton()->isVisible(), c.mode == kViewLog);
        if (c.mode != kViewDevice) {
            // The bottom bar's tab follows the mode: index 1 for Log, 0 for Directory.
            EXPECT_EQ(frame_->BottomBar()->Tab()->currentIndex(), c.mode == kViewLog ? 1 : 0);
        }
        const int views[] = {cmd::ViewDevice, cmd::ViewDirectory, cmd::ViewLog};
        // Only the action of the current mode is checked; comparing the index m with the mode
        // relies on Device, Directory and Log being modes 0, 1 and 2.
        for (int m = 0; m < 3; ++m) EXPECT_EQ(frame_->Action(views[m])->isChecked(), m == c.mode);
    }
}

TEST_F(FrameTest, ToolbarHoldsTheFifteenButtonsInOrder) {
    Start();
    QStringList texts;
    QList<int> ids;
    for (QAction* a : frame_->ToolBar()->actions()) {
        texts << a->iconText();
        ids << a->data().toInt();
    }
    EXPECT_EQ(texts, (QStringList{"Load Image", "Refresh", "New Task", "Load Task", "Find Code", "Task Info",
                                  "Recover Dir", "Continue", "File Mask", "Report", "Stop", "Setting", "View", "About",
                                  "Exit"}));
    EXPECT_EQ(ids, (QList<int>{14000, 14001, 14004, 14005, 14008, 14006, 14002, 14011, 14012, 14010, 14007, 14013,
                               14014, 14015, 14003}));
    EXPECT_EQ(frame_->windowTitle(), "DVR");
}

TEST_F(FrameTest, TabOfTheBottomBarSwitchesWithoutRebuildingTheMenu) {
    Start();
    frame_->OnCommand(cmd::ViewDirectory);
    frame_->BottomBar()->Tab()->setCurrentIndex(1);
    EXPECT_EQ(frame_->ViewMode(), kViewLog);
    EXPECT_TRUE(frame_->Child(kViewLog)->isVisible());
    EXPECT_TRUE(frame_->BottomBar()->SaveButton()->isVisible());
    frame_->BottomBar()->Tab()->setCurrentIndex(0);
    EXPECT_EQ(frame_->ViewMode(), kViewDirectory);
    EXPECT_TRUE(frame_->Child(kViewDirectory)->isVisible());
    EXPECT_FALSE(frame_->BottomBar()->ClearButton()->isVisible());
}

TEST_F(FrameTest, DeviceWindowKeepsThreeEqualColumns) {
    Start();
    frame_->resize(1000, 700);
    QCoreApplication::processEvents();
    CChildFrame* device = frame_->Child(kViewDevice);
    const QList<int> sizes = device->Splitter()->sizes();
    ASSERT_EQ(sizes.size(), 3);
    // Only the first two columns are checked against a third of the width; the last may take the
    // remainder.
    EXPECT_EQ(sizes[0], device->width() / 3);
    EXPECT_EQ(sizes[1], device->width() / 3);
}

TEST_F(FrameTest, CommandsThatNeedATaskSayCreateOneFirst) {
    Start();
    frame_->OnClearLog();
    for (int id : {cmd::TaskInfo, cmd::RecoverDir}) {
        SCOPED_TRACE(id);
        // Each command is issued from the Directory view, reached through Device, so the switch to
        // Log is the command's doing.
        frame_->OnCommand(cmd::ViewDevice);
        frame_->OnCommand(cmd::ViewDirectory);
        frame_->OnCommand(id);
        EXPECT_EQ(frame_->ViewMode(), kViewLog);
        EXPECT_TRUE(frame_->Child(kViewLog)->isVisible());
        const auto lines = LogLines(*frame_);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().text, "Waring   : ..............................Please create a new task first");
        EXPECT_EQ(lines.back().colour, QColor(0, 0, 255));
    }
}

TEST_F(FrameTest, TabKeyIsSwallowed) {
    Start();
    QWidget* text = frame_->LogView()->TextControl();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    // true: Tab is consumed before the text control sees it, while other keys pass through.
    EXPECT_TRUE(frame_->eventFilter(text, &press));
    QKeyEvent other(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
    EXPECT_FALSE(frame_->eventFilter(text, &other));
}
