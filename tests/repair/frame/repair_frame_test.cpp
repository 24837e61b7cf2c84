/*
 * Drives the main repair window, CMainFrame, through its Qt widgets under GoogleTest: toolbar and
 * menus, the repair, packet and setting dialogs' OK checks, progress messages, the log view, log
 * saving, the update check and real repair jobs. Each test gets a fresh frame and a temporary
 * folder from the fixture. Modal dialogs, save prompts, the version query, the update offer and
 * the clock are replaced through assignable function members on the frame (runDialog, askSavePath,
 * queryLatestVersion, showUpdate, tickSeconds), so each lambda records what the frame asked for.
 * Log assertions read the text blocks of the log view's document, one block per written line.
 */
#include "repair/frame/repair_frame.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QRadioButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextEdit>
#include <QToolBar>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "common/text_utils.h"
#include "fixtures/mp4_files.h"
#include "fixtures/qt_events.h"
#include "fixtures/small_mounts.h"
#include "fixtures/test_support.h"
#include "frame/about_dlg.h"
#include "frame/log_view.h"
#include "repair/frame/job_dialogs.h"

using namespace fixsalv;
using fixtures::TempDir;

namespace {

// Gives each test a new frame with an empty log and a temporary folder for input files; the frame
// is destroyed in TearDown.
class FrameTest : public testing::Test {
protected:
    // The exit hook accepts without asking, so destroying the frame never waits on a prompt, and
    // the log is cleared so LastLine only sees what the test itself caused.
    void SetUp() override {
        frame = std::make_unique<fixsalv::CMainFrame>();
        frame->confirmExit = [](const QString&) { return true; };
        frame->OnClearLogs();
    }
    // A QTextDocument always holds at least one block, so an empty document is checked first;
    // otherwise it would yield one empty line instead of none.
    QStringList Lines() const {
        QStringList out;
        const QTextDocument* doc = frame->LogView()->TextControl()->document();
        if (doc->isEmpty()) return out;
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) out << b.text();
        return out;
    }
    // Yields an empty string when nothing was logged, which the table cases compare against "" for
    // outcomes that log nothing.
    QString LastLine() const { return Lines().isEmpty() ? QString() : Lines().back(); }
    // Fills the file with size bytes of value 7; a size of 0 gives the empty file used by the
    // "empty (0 bytes)" cases.
    std::string File(const std::string& name, size_t size) {
        const std::string path = dir / name;
        fixtures::WriteAll(path, std::vector<uint8_t>(size, 7));
        return path;
    }
    // The frame is destroyed explicitly, while the temporary folder it may still refer to exists.
    void TearDown() override { frame.reset(); }
    TempDir dir;
    std::unique_ptr<fixsalv::CMainFrame> frame;
};

// Checks the eight toolbar actions by text and order, the window title, and that every icon
// renders to a distinct 32x32 image.
TEST_F(FrameTest, ToolbarHoldsTheEightButtonsInOrder) {
    QStringList texts;
    for (QAction* a : frame->ToolBar()->actions()) texts << a->text();
    EXPECT_EQ(texts, QStringList({"File Repair", "File Codec", "Save Logs", "Clear Logs", "Setting", "Stop", "About",
                                  "Exit"}));
    EXPECT_EQ(frame->windowTitle(), "Repair-Korvane Video Repair V3.2.8");
    // Each button has its own drawn picture, not a plain tile.
    QList<QImage> pictures;
    for (QAction* a : frame->ToolBar()->actions()) {
        const QImage picture = a->icon().pixmap(32, 32).toImage();
        ASSERT_FALSE(picture.isNull()) << a->text().toStdString();
        EXPECT_FALSE(pictures.contains(picture)) << a->text().toStdString();
        // Counting distinct pixel values: more than three rules out blank, single-colour or
        // two-tone placeholder tiles.
        std::set<QRgb> colours;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x) colours.insert(picture.pixel(x, y));
        EXPECT_GT(colours.size(), 3u) << a->text().toStdString();
        pictures << picture;
    }
}

// The menu bar: six pop-ups in order, each item with its command id; an item
// runs its command, and the format and codec check marks agree in both menus.
TEST_F(FrameTest, MenuBarPopUpsAndCommandIds) {
    using Items = std::vector<std::pair<int, QString>>;
    // Each top-level menu with its items as (id stored in QAction::data, text) pairs, in order.
    const std::vector<std::pair<QString, Items>> expected{
        {"Repair", {{1501, "MP4 Repair"}, {1502, "MOV Repair"}, {1503, "3GP Repair"}}},
        {"Codec", {{1511, "H264 Codec"}, {1512, "H265 Codec"}}},
        {"Logs", {{1520, "Save Logs"}, {1521, "Clear Logs"}}},
        {"Task", {{1522, "Stop"}}},
        {"Setting", {{1523, "Setting"}}},
        {"Help", {{1524, "Korvane Video Repair"}}},
    };
    auto items = [](QMenu* menu) {
        Items out;
        for (QAction* a : menu->actions()) out.emplace_back(a->data().toInt(), a->text());
        return out;
    };
    const QList<QAction*> bar = frame->menuBar()->actions();
    // Asserted rather than expected, so indexing bar below stays in range.
    ASSERT_EQ(size_t(bar.size()), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(bar[qsizetype(i)]->text(), expected[i].first);
        ASSERT_NE(bar[qsizetype(i)]->menu(), nullptr);
        EXPECT_EQ(items(bar[qsizetype(i)]->menu()), expected[i].second) << expected[i].first.toStdString();
    }
    // The button pop-ups hold the same commands.
    EXPECT_EQ(items(frame->RepairMenu()), expected[0].second);
    // The pop-ups under the File Repair and File Codec buttons must list the same ids and texts as
    // the bar menus.
    EXPECT_EQ(items(frame->CodecMenu()), expected[1].second);

    // Each item reaches its command: a job dialog with its mode, the setting and About boxes.
    struct Case {
        int id;
        QString dialog;
        // The mode the opened job dialog reports.
        int mode;  // -1: no job dialog
    };
    // Class names carry the namespace because metaObject()->className() returns the fully
    // qualified name.
    const Case cases[] = {{1501, "fixsalv::CRepairDlg", kRepairMp4}, {1502, "fixsalv::CRepairDlg", kRepairMov},
                          {1503, "fixsalv::CRepairDlg", kRepair3gp}, {1511, "fixsalv::CPacketDlg", kCodecH264},
                          {1512, "fixsalv::CPacketDlg", kCodecH265}, {1523, "fixsalv::CSettingDlg", -1},
                          {1524, "qivAboutDlg", -1}};
    for (const Case& c : cases) {
        QString shown;
        int mode = -1;
        // Records which dialog was shown and its mode, then rejects it so no job starts.
        frame->runDialog = [&](QDialog& d) {
            shown = d.metaObject()->className();
            if (auto* r = qobject_cast<CRepairDlg*>(&d)) mode = r->Mode();
            if (auto* p = qobject_cast<CPacketDlg*>(&d)) mode = p->Mode();
            return int(QDialog::Rejected);
        };
        QAction* item = nullptr;
        // Finds the item by its id across the four menus that hold dialog commands.
        for (QMenu* m : {frame->Menu("Repair"), frame->Menu("Codec"), frame->Menu("Setting"), frame->Menu("Help")})
            for (QAction* a : m->actions())
                if (a->data().toInt() == c.id) item = a;
        ASSERT_NE(item, nullptr) << c.id;
        // trigger() runs the command synchronously, so the stub has already recorded the dialog
        // when it returns.
        item->trigger();
        EXPECT_EQ(shown, c.dialog) << c.id;
        EXPECT_EQ(mode, c.mode) << c.id;
    }
    // The last format and codec chosen carry the check, in the bar and under the buttons.
    auto checked = [](QMenu* menu) {
        std::vector<int> ids;
        for (QAction* a : menu->actions())
            if (a->isChecked()) ids.push_back(a->data().toInt());
        return ids;
    };
    // The cases ran in table order, so the last format was 1503 and the last codec 1512; exactly
    // one item per menu may be checked, in the bar and in the button pop-up alike.
    EXPECT_EQ(checked(frame->Menu("Repair")), std::vector<int>{1503});
    EXPECT_EQ(checked(frame->RepairMenu()), std::vector<int>{1503});
    EXPECT_EQ(checked(frame->Menu("Codec")), std::vector<int>{1512});
    EXPECT_EQ(checked(frame->CodecMenu()), std::vector<int>{1512});

    frame->WriteLog("System", "a line", kColourNormal);
    // Index 1 of the Logs menu is Clear Logs per the table above.
    frame->Menu("Logs")->actions()[1]->trigger();  // Clear Logs
    EXPECT_TRUE(Lines().isEmpty());
    frame->Menu("Task")->actions()[0]->trigger();  // Stop
    // Stop raises the job's stop flag even when no job is running.
    EXPECT_EQ(frame->job.StopFlag, 1);
}

// About opens the shared About box; the start-up check offers the update dialog
// only for a newer version and never outlives the frame.
TEST_F(FrameTest, AboutBoxAndUpdateCheck) {
    QString shown;
    frame->runDialog = [&](QDialog& d) {
        shown = d.metaObject()->className();
        return int(QDialog::Rejected);
    };
    // Going through OnCommand with the command id instead of a menu item reaches the same About
    // handler.
    frame->OnCommand(cmd::About);
    EXPECT_EQ(shown, "qivAboutDlg");
    // Its banner names this program.
    frame->runDialog = [&](QDialog& d) {
        // A failed cast returns early so the checks below never dereference null.
        auto* about = qobject_cast<qivAboutDlg*>(&d);
        EXPECT_NE(about, nullptr);
        if (!about) return 0;
        EXPECT_EQ(about->BannerLabel()->accessibleName(), "fixsalv");
        // The banner is compared as a rendered image, and must differ from the banner rendered for
        // another name.
        EXPECT_EQ(about->BannerLabel()->pixmap().toImage(), qivAboutDlg::Banner("fixsalv").toImage());
        EXPECT_NE(about->BannerLabel()->pixmap().toImage(), qivAboutDlg::Banner("dvrsalv").toImage());
        return 0;
    };
    frame->OnCommand(cmd::About);

    // 400, 328 and 100 are newer than, equal to and older than the frame's own version 328; only
    // 400 may be offered, as the pair (328, 400).
    for (const int latest : {400, 328, 100}) {
        std::pair<int, int> offered{0, 0};
        frame->showUpdate = [&](int current, int newest) { offered = {current, newest}; };
        std::atomic<bool> asked{false};
        // The query may run off the UI thread, so asked is atomic and the test polls it with
        // WaitUntil; latest is captured by value for this round.
        frame->queryLatestVersion = [&, latest](int& v) {
            v = latest;
            asked = true;
            return 0;
        };
        frame->StartUpdateCheck();
        ASSERT_TRUE(WaitUntil([&] { return asked.load(); }));
        // Only a newer version gives something to wait for; for the others, processEvents below
        // flushes any queued offer so a wrong one would still show in offered.
        if (latest > 328) {
            ASSERT_TRUE(WaitUntil([&] { return offered.second != 0; }));
        }
        QApplication::processEvents();
        EXPECT_EQ(offered, latest > 328 ? std::make_pair(328, latest) : std::make_pair(0, 0)) << latest;
    }

    // A slow reply that arrives after the frame closed shows nothing.
    std::atomic<bool> release{false}, replied{false};
    // Blocks until release, so the reply is produced only after the frame below has been
    // destroyed.
    frame->queryLatestVersion = [&](int& v) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        v = 999;
        replied = true;
        return 0;
    };
    frame->StartUpdateCheck();
    // The frame goes while the check is still waiting on its reply.
    frame.reset();
    release = true;
    ASSERT_TRUE(WaitUntil([&] { return replied.load(); }));
    // Pumps events so any queued offer from the late reply would be delivered; the test passes
    // only if nothing is shown and nothing crashes.
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
}

// One OK-button case for the repair dialog.
struct RepairOkCase {
    const char* name;
    // One row per corrupt file to add, as its byte size and whether its row gets checked.
    std::vector<std::pair<size_t, bool>> corrupt;  // file size, checked
    std::vector<std::pair<size_t, bool>> reference;
    // True clicks the original-path radio button, false the reset-path one.
    bool originalPath;
    QString editPath;
    bool accepted;
    // Expected last log line, empty when nothing is logged.
    QString line;  // last log line; "{c}" stands for the first corrupt file's path
    // Size of the frame's corrupt list after OK.
    size_t corruptPaths;  // frame's corrupt list afterwards
};

TEST_F(FrameTest, RepairDialogOkChecks) {
    const RepairOkCase cases[] = {
        {"accepted", {{10, true}, {5, false}}, {{3, true}}, true, "", true, "", 1},
        {"corrupt unchecked", {{10, false}}, {{3, true}}, true, "", false,
         "Error : ..............................Please add corrupt files and check item in the left_list", 0},
        // A file checked that cannot be used says why, not that none was added.
        {"corrupt zero bytes", {{0, true}}, {{3, true}}, true, "", false,
         "Error : ..............................Cannot use {c}: it is empty (0 bytes)", 0},
        // The other file is repaired; the empty one has its line.
        {"one of two corrupt files empty", {{0, true}, {10, true}}, {{3, true}}, true, "", true,
         "Error : ..............................Cannot use {c}: it is empty (0 bytes)", 2},
        {"no reference", {{10, true}}, {}, true, "", false,
         "Error : ..............................Please add reference files and check item in the right_list", 0},
        {"reset path empty", {{10, true}}, {{3, true}}, false, "", false,
         "System : ..............................Please set repair file path", 1},
        {"reset path set", {{10, true}}, {{3, true}}, false, "/tmp/out", true, "", 1},
    };
    // Keeps file names unique across cases, since all files share one folder.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the lists left by the previous case, so corruptPaths counts only this case's
        // files.
        frame->ClearJobLists();
        frame->OnClearLogs();
        CRepairDlg dlg(frame.get(), kRepairMov);
        EXPECT_EQ(dlg.windowTitle(), "MOV File Repair");
        QString line = c.line;
        for (const auto& [size, checked] : c.corrupt) {
            const QString path = QString::fromStdString(File("c" + std::to_string(n++), size));
            // Only the first corrupt file consumes the placeholder; e.g. in "one of two corrupt
            // files empty" the first, 0-byte file is the one named.
            line.replace("{c}", path);
            ASSERT_TRUE(dlg.corruptList->AddFile(path));
            // Sets the check on the row just appended.
            dlg.corruptList->SetChecked(dlg.corruptList->rowCount() - 1, checked);
        }
        for (const auto& [size, checked] : c.reference) {
            ASSERT_TRUE(dlg.referenceList->AddFile(QString::fromStdString(File("r" + std::to_string(n++), size))));
            dlg.referenceList->SetChecked(dlg.referenceList->rowCount() - 1, checked);
        }
        (c.originalPath ? dlg.originalPath : dlg.resetPath)->click();
        dlg.pathEdit->setText(c.editPath);
        dlg.OnOk();
        EXPECT_EQ(dlg.result() == QDialog::Accepted, c.accepted);
        EXPECT_EQ(LastLine(), line);
        // "reset path empty" expects 1: the corrupt list is filled before the missing path is
        // reported.
        EXPECT_EQ(frame->corruptFiles.Paths.size(), c.corruptPaths);
        if (c.accepted) {
            EXPECT_EQ(dlg.targetPath, c.editPath);
            EXPECT_EQ(frame->corruptFiles.Mode, kRepairMov);
            // Only checked, non-empty files count: 10 in the first case with the unchecked 5-byte
            // file left out, and 0 + 10 in the two-file case.
            EXPECT_EQ(frame->corruptFiles.TotalBytes, 10);
        }
    }
}

// A folder is refused when added, and a file gone since it was listed is
// named at OK, each with what is wrong with it.
TEST_F(FrameTest, InputsThatCannotBeUsedSayWhy) {
    // A folder is refused at drop time, while a file that disappears is caught only at OK.
    CRepairDlg dlg(frame.get(), kRepairMp4);
    const QString folder = QString::fromStdString(dir / "a folder");
    std::filesystem::create_directories(folder.toStdString());
    dlg.corruptList->DropFiles({folder});
    EXPECT_EQ(dlg.corruptList->rowCount(), 0);
    EXPECT_EQ(LastLine(), "Error : ..............................Cannot add " + folder + ": it is a folder, not a file");

    const QString gone = QString::fromStdString(File("gone.mp4", 10));
    ASSERT_TRUE(dlg.corruptList->AddFile(gone));
    ASSERT_TRUE(dlg.referenceList->AddFile(QString::fromStdString(File("ref.mp4", 10))));
    // Removed after being listed, so the list still holds it and the check has to happen at OK.
    std::filesystem::remove(gone.toStdString());
    dlg.OnOk();
    EXPECT_NE(dlg.result(), QDialog::Accepted);
    // The reason is the system's error text for the failed open.
    EXPECT_EQ(LastLine(), "Error : ..............................Cannot use " + gone +
                              ": it cannot be opened (No such file or directory)");
}

// Covers list headers, duplicate and missing inputs, the size column and the mark and remove
// commands.
TEST_F(FrameTest, RepairDialogListsAndMenuCommands) {
    CRepairDlg dlg(frame.get(), kRepairMp4);
    EXPECT_EQ(dlg.corruptList->horizontalHeaderItem(2)->text(), "Corrupt Files");
    EXPECT_EQ(dlg.referenceList->horizontalHeaderItem(2)->text(), "Reference Files");
    // The file filter for MOV jobs has the extension "mov" as its first element.
    EXPECT_EQ(GetJobFileFilter(kRepairMov).first, "mov");
    std::vector<QString> paths;
    for (int i = 0; i < 5; ++i) paths.push_back(QString::fromStdString(File("f" + std::to_string(i) + ".txt", 100)));
    for (const auto& p : paths) EXPECT_TRUE(dlg.corruptList->AddFile(p));
    // AddFile returns false for a path already in the same list.
    EXPECT_FALSE(dlg.corruptList->AddFile(paths[0]));  // one row per path
    EXPECT_TRUE(dlg.referenceList->AddFile(paths[0]));  // the same file may stand in both lists
    // The missing path is skipped while the real one in the same drop is added, giving two
    // reference rows.
    dlg.referenceList->DropFiles({paths[1], QString::fromStdString(dir / "missing.bin")});
    EXPECT_EQ(dlg.referenceList->rowCount(), 2);  // a file that does not open adds nothing
    // Column 1 shows the size with two decimals and a unit.
    EXPECT_EQ(dlg.corruptList->item(0, 1)->text(), "100.00 Bytes");

    // With selector 0 the mark commands act on the corrupt list; the reference list's row stays
    // checked.
    dlg.listSelector = 0;
    dlg.OnCancelMarked();
    EXPECT_TRUE(dlg.referenceList->Checked(0));
    dlg.OnMarkAll();
    dlg.corruptList->SetChecked(0, false);
    dlg.corruptList->SetChecked(2, false);
    dlg.corruptList->SetChecked(4, false);
    // Remove deletes checked rows: after marking all and unchecking 0, 2 and 4, rows 1 and 3 go.
    dlg.OnRemoveFiles();  // rows 1 and 3 go; numbers are not renewed
    QStringList index;
    // Column 0 keeps the number each row got when added.
    for (int r = 0; r < dlg.corruptList->rowCount(); ++r) index << dlg.corruptList->item(r, 0)->text();
    EXPECT_EQ(index, QStringList({"0", "2", "4"}));
    EXPECT_EQ(dlg.referenceList->rowCount(), 2);
}

// One OK-button case for the packet dialog; line may hold "{p}" for the file's path.
struct PacketOkCase {
    const char* name;
    size_t size;
    bool checked;
    bool originalPath;
    bool accepted;
    QString line;
};

TEST_F(FrameTest, PacketDialogOkChecks) {
    const PacketOkCase cases[] = {
        {"accepted", 10, true, true, true, ""},
        {"unchecked", 10, false, true, false,
         "Error : ..............................Please add files and check item in the list"},
        {"empty file", 0, true, true, false, "Error : ..............................Cannot use {p}: it is empty (0 bytes)"},
        {"no path", 10, true, false, false, "System : ..............................Please set packet file path"},
    };
    // Unique file names across cases in the shared folder.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        frame->OnClearLogs();
        frame->ClearJobLists();
        CPacketDlg dlg(frame.get(), kCodecH265);
        EXPECT_EQ(dlg.windowTitle(), "H265 Codec");
        const QString path = QString::fromStdString(File("p" + std::to_string(n++), c.size));
        // The single file lands in row 0, which the next line checks or unchecks.
        dlg.packetList->AddFile(path);
        dlg.packetList->SetChecked(0, c.checked);
        (c.originalPath ? dlg.originalPath : dlg.resetPath)->click();
        dlg.OnOk();
        EXPECT_EQ(dlg.result() == QDialog::Accepted, c.accepted);
        EXPECT_EQ(LastLine(), QString(c.line).replace("{p}", path));
        // The mode is stored once the file checks pass, before the path check: "no path" logs a
        // System line and keeps kCodecH265, while the Error cases leave 0.
        EXPECT_EQ(frame->packetFiles.Mode, c.accepted || !c.line.startsWith("Error") ? kCodecH265 : 0);
    }
}

// Text typed into the three setting fields and the expected outcome.
struct SettingCase {
    QString maxLines, metaloop, videoInfo;
    bool accepted;
    QString line;
};

TEST_F(FrameTest, SettingDialogRanges) {
    // Each bound is inclusive: 999 and 100001 fail while 1000 and 100000 pass, Metaloop 0 and 65
    // fail while 1 and 64 pass, the stream-info limit passes and one above it fails, and an empty
    // stream-info field is accepted.
    const SettingCase cases[] = {
        {"999", "12", "0", false, "Error : ..............................MaxLine>=1000 and MaxLine<=100000"},
        {"100001", "12", "0", false, "Error : ..............................MaxLine>=1000 and MaxLine<=100000"},
        {"1000", "0", "0", false, "Error : ..............................Metaloop>=1 and Metaloop<=64"},
        {"1000", "65", "0", false, "Error : ..............................Metaloop>=1 and Metaloop<=64"},
        {"1000", "12", "536870913", false, "Error : ..............................streaminfo<=536870912"},
        {"100000", "64", "536870912", true, ""},
        {"1000", "1", "", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxLines.toStdString() + " " + c.metaloop.toStdString() + " " + c.videoInfo.toStdString());
        frame->OnClearLogs();
        // The dialog must load this value, and a rejected OK must leave it unchanged.
        frame->job.MaxLines = 10000;
        CSettingDlg dlg(frame.get());
        EXPECT_EQ(dlg.maxLines->text(), "10000");
        dlg.maxLines->setText(c.maxLines);
        dlg.metaloop->setText(c.metaloop);
        dlg.videoInfo->setText(c.videoInfo);
        dlg.OnOk();
        EXPECT_EQ(dlg.result() == QDialog::Accepted, c.accepted);
        EXPECT_EQ(LastLine(), c.line);
        EXPECT_EQ(frame->job.MaxLines, c.accepted ? c.maxLines.toInt() : 10000);
    }
}

// Feeds progress records straight into OnTaskMessage with a stubbed clock.
TEST_F(FrameTest, ProgressKindsOneToFour) {
    uint32_t now = 1000;
    frame->tickSeconds = [&] { return now; };
    QTableWidget* list = frame->Bottom()->list;
    list->setRowCount(1);
    // "old" marks cells so the test can tell which columns an update rewrote.
    for (int c = 1; c < 4; ++c) list->setItem(0, c, new QTableWidgetItem("old"));
    frame->job.FileCount0 = 5;
    frame->job.FileCount1 = 9;
    // Job totals of 10 MiB and 1 GiB for the two file-count kinds.
    frame->job.ByteTotal0 = 10LL << 20;
    frame->job.ByteTotal1 = 1LL << 30;

    RepairProgressRecord r;
    r.Kind = kProgressJobStart;
    // Job and file start records set the bars' maximum from Range.
    r.Range = 5000;
    frame->OnTaskMessage(r);
    EXPECT_EQ(frame->Bottom()->jobBar->maximum(), 5000);
    r.Kind = kProgressFileStart;
    r.Range = 12;
    frame->OnTaskMessage(r);
    EXPECT_EQ(frame->Bottom()->fileBar->maximum(), 12);

    // Within the first second: bars and column 1 only.
    r.Kind = kProgressBytes;
    // The bars count whole MiB, so 3 MiB and 4 MiB show as 3 and 4.
    r.FileBytes = 3 << 20;
    r.JobBytes = 4 << 20;
    r.FileIndex = 0;
    frame->OnTaskMessage(r);
    EXPECT_EQ(frame->Bottom()->fileBar->value(), 3);
    EXPECT_EQ(frame->Bottom()->jobBar->value(), 4);
    // FileIndex is shown 1-based against FileCount0: index 0 of 5 gives "1 / 5".
    EXPECT_EQ(list->item(0, 1)->text(), "1 / 5");
    // At the same second as the start there is no elapsed time, so speed and remaining time are
    // left alone.
    EXPECT_EQ(list->item(0, 2)->text(), "old");
    EXPECT_EQ(list->item(0, 3)->text(), "old");

    // 4 MiB in the 2 seconds since the start at 1000 gives 2.00 MB/S, and the (10 − 4) MiB left at
    // that rate gives 3 seconds.
    now = 1002;  // 2 MiB/s, 6 MiB to go
    frame->OnTaskMessage(r);
    EXPECT_EQ(list->item(0, 2)->text(), "2.00 MB/S");
    EXPECT_EQ(list->item(0, 3)->text(), QString::fromStdString(FormatDuration(3)));
    // Bytes past the total give a remaining time of 0 rather than a negative one.
    r.JobBytes = 20 << 20;  // past the total
    frame->OnTaskMessage(r);
    EXPECT_EQ(list->item(0, 3)->text(), QString::fromStdString(FormatDuration(0)));
    // SubKind 1 counts against FileCount1: index 2 of 9 gives "3 / 9".
    r.SubKind = 1;
    r.FileIndex = 2;
    frame->OnTaskMessage(r);
    EXPECT_EQ(list->item(0, 1)->text(), "3 / 9");

    // A log record writes its text as a System line.
    r.Kind = kProgressLog;
    r.Text = "a line";
    frame->OnTaskMessage(r);
    EXPECT_EQ(LastLine(), "System : ..............................a line");
    const int lines = frame->LogLineCount();
    // An unknown kind is ignored and writes no line.
    r.Kind = 9;
    frame->OnTaskMessage(r);
    EXPECT_EQ(frame->LogLineCount(), lines);
}

// Writing 1001 lines under a 1000-line limit drops the oldest, "0", so the first line left is "1".
TEST_F(FrameTest, LogKeepsMaxLines) {
    frame->job.MaxLines = 1000;
    for (int i = 0; i < 1001; ++i) frame->WriteLog("System", QString::number(i), kColourNormal);
    EXPECT_EQ(Lines().size(), 1000);
    EXPECT_EQ(Lines().front(), "System : ..............................1");
    frame->job.MaxLines = 500;  // lowered: each new line removes one old line
    frame->WriteLog("System", "x", kColourNormal);
    // Lowering the limit does not trim down to 500; the count holds at 1000.
    EXPECT_EQ(Lines().size(), 1000);
}

TEST_F(FrameTest, SaveLogsWritesUtf16WithoutByteOrderMark) {
    for (int i = 0; i < 10; ++i) frame->WriteLog("System", QString("line %1").arg(i), kColourNormal);
    const std::string path = dir / "out.log";
    // Replaces the save dialog with a fixed path.
    frame->askSavePath = [&](const QString&) { return QString::fromStdString(path); };
    frame->OnSaveLogs();
    const auto bytes = fixtures::ReadAll(path);
    ASSERT_GE(bytes.size(), 2u);
    // A little-endian byte order mark would start with 0xFF.
    EXPECT_NE(bytes[0], 0xFF);
    QString text;
    // Rebuilds the text from little-endian 16-bit units.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) text += QChar(char16_t(bytes[i] | (bytes[i + 1] << 8)));
    EXPECT_EQ(bytes.size() % 2, 0u);
    // Each of the ten lines ends in CR LF.
    EXPECT_EQ(text.count("\r\n"), 10);
    EXPECT_TRUE(text.startsWith("System : ..............................line 0\r\n"));
    EXPECT_EQ(LastLine(), "Save : ..............................Save log file successed");

    // A path in a folder that does not exist fails at create time, with the system's reason
    // appended.
    frame->askSavePath = [&](const QString&) { return QString::fromStdString(dir / "no/such/dir/x.log"); };
    frame->OnSaveLogs();
    EXPECT_EQ(LastLine(), "Error : ..............................Create log file failed,please check the file "
                          "pathname: No such file or directory");
    // A disk that fills while the log is written: a failure with the
    // system's reason, not "successed", and no part of the log left.
    for (int i = 0; i < 200; ++i) frame->WriteLog("System", QString("line %1").arg(i), kColourNormal);
    // A small mount that fills up while writing; Run executes the save against it.
    const fixtures::FullFolder full(4096);
    const std::string fullPath = full.Path() + "/x.log";
    frame->askSavePath = [&](const QString&) { return QString::fromStdString(fullPath); };
    full.Run([&] { frame->OnSaveLogs(); });
    EXPECT_EQ(LastLine(), "Error : ..............................Create log file failed,please check the file "
                          "pathname: " + QString::fromStdString(full.Reason()));
    // The partly written file is removed on failure.
    EXPECT_FALSE(std::filesystem::exists(fullPath));
    // While busy, saving and opening a repair job are both refused with the same warning.
    frame->job.Busy = 1;
    frame->OnSaveLogs();
    frame->OpenRepairJob(kRepairMov);
    frame->job.Busy = 0;
    EXPECT_EQ(LastLine(),
              "Waring : ..............................Other tasks are in progress, please wait for other tasks to "
              "completed");
    // Though the job was refused, the MOV item (index 1) of the repair pop-up is now checked.
    EXPECT_TRUE(frame->RepairMenu()->actions()[1]->isChecked());
}

// A job run through the dialog on a large damaged file: Stop ends it soon,
// long before the file is through.
TEST_F(FrameTest, StopEndsARunningJobSoon) {
    // A valid clip for the reference list.
    const std::string reference = fixtures::MakeClip({}, dir.Str(), "reference");
    ASSERT_FALSE(reference.empty());
    const std::string big = dir / "big.mp4";
    {
        FILE* f = fopen(big.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // A 4 GiB sparse file reads as zeros, so the repair has plenty to scan and would take long
        // without Stop.
        ASSERT_EQ(ftruncate(fileno(f), 4LL << 30), 0);  // sparse: zeros to scan
        fclose(f);
    }
    // Fills the real dialog and presses OK, so the job starts exactly as from user input.
    frame->runDialog = [&](QDialog& d) {
        auto& dlg = static_cast<CRepairDlg&>(d);
        dlg.corruptList->AddFile(QString::fromStdString(big));
        dlg.referenceList->AddFile(QString::fromStdString(reference));
        dlg.OnOk();
        return dlg.result();
    };
    frame->OpenRepairJob(kRepairMp4);
    EXPECT_TRUE(frame->IsBusy());
    QElapsedTimer wait;
    wait.start();
    // Stop once the damaged file is being walked.
    while (frame->Bottom()->fileBar->maximum() != 4096 && wait.elapsed() < 10000) QApplication::processEvents();
    EXPECT_EQ(frame->Bottom()->list->item(0, 0)->text(), "Repair");
    QElapsedTimer timer;
    timer.start();
    // Stop plus join must finish within 3 seconds, leave the frame idle, log the stop and leave no
    // repaired output.
    frame->OnStop();
    frame->JoinJob();
    EXPECT_LT(timer.elapsed(), 3000);
    EXPECT_FALSE(frame->IsBusy());
    EXPECT_TRUE(LastLine().contains("Repair stopped")) << Lines().join("\n").toStdString();
    EXPECT_FALSE(std::filesystem::exists(dir / "big_repaired.mp4"));
}

// A small repair ends with both bars at their end, though the file is less
// than the MiB the bars count in.
TEST_F(FrameTest, BarsAtTheirEndAfterASmallRepair) {
    const std::string reference = fixtures::MakeClip({}, dir.Str(), "reference");
    const std::string clip = fixtures::MakeClip({}, dir.Str(), "clip");
    ASSERT_FALSE(reference.empty() || clip.empty());
    auto bytes = fixtures::ReadAll(clip);
    const auto moov = fixtures::FindTopBox(bytes, "moov");
    ASSERT_TRUE(moov.has_value());
    // Zeroing the moov box damages the clip so it needs repair.
    std::fill(bytes.begin() + long(moov->offset), bytes.begin() + long(moov->offset + moov->size), 0);
    const std::string damaged = dir / "damaged.mp4";
    fixtures::WriteAll(damaged, bytes);
    // Under 1 MiB, whole-MiB counting alone would give bars of 0 of 0; both bars must still have a
    // positive maximum and end full.
    ASSERT_LT(bytes.size(), size_t(1) << 20);
    frame->runDialog = [&](QDialog& d) {
        auto& dlg = static_cast<CRepairDlg&>(d);
        dlg.corruptList->AddFile(QString::fromStdString(damaged));
        dlg.referenceList->AddFile(QString::fromStdString(reference));
        dlg.OnOk();
        return dlg.result();
    };
    frame->OpenRepairJob(kRepairMp4);
    // Waits for the worker, then processEvents delivers any queued progress before the bars are
    // read.
    frame->JoinJob();
    QApplication::processEvents();
    EXPECT_TRUE(LastLine().contains("Repair finished: 1 of 1 files repaired")) << Lines().join("\n").toStdString();
    for (QProgressBar* bar : {frame->Bottom()->fileBar, frame->Bottom()->jobBar}) {
        EXPECT_GT(bar->maximum(), 0);
        EXPECT_EQ(bar->value(), bar->maximum());
    }
}

}  // namespace
