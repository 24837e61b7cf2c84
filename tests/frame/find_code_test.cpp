// The Find Code dialog: ranking with stars, pick, Advance and Discover, Cancel,
// and New Task asking it when no system is chosen.
#include <gtest/gtest.h>

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTreeWidget>

#include "engine/settings.h"
#include "fixtures/carve_family_frames.h"
#include "fixtures/dvr_image.h"
#include "fixtures/qt_events.h"
#include "fixtures/test_support.h"
#include "fixtures/video_streams.h"
#include "frame/commands.h"
#include "frame/find_code_dlg.h"
#include "frame_fixture.h"
#include "frame/new_task_dlg.h"
#include "frame/choice_list.h"

using namespace fixtures;

namespace {

constexpr int64_t kImageSize = 7 * 1048576;
constexpr int kWapa = 18;

class FindCodeTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        image_ = std::make_unique<SparseImage>(dir_.File("disk.img"));
        const auto& units = TestStream(Codec::H264, 30, 10);
        ASSERT_FALSE(units.empty());
        int64_t at = kImageSize / 7 + 64;
        framesAt_ = at;
        for (size_t u = 0; u < 12; ++u) {
            // Twelve units of the H.264 stream go in back to back from framesAt_, each stamped one
            // second after the one before.
            const auto frame = WapaFrame(1, 1625140800u + uint32_t(u), units[u]);
            image_->Put(at, frame);
            at += int64_t(frame.size());
        }
        // Only the frame bytes were written; this gives the image its full 7 MiB.
        image_->SetSize(kImageSize);
        device_ = std::make_shared<SourceDevice>();
        device_->kind = kSourceKindImage;
        device_->name = image_->Path();
        device_->size = kImageSize;
        FrameHooks hooks;
        // Every modal dialog is counted. A dialog that is not Find Code, or one with no handler
        // set, is rejected at once. Find Code's result is preset to -1, so a handler that leaves
        // the dialog open makes the call return -1; otherwise the result the handler set is
        // returned.
        hooks.runModal = [this](QDialog& dialog) {
            ++dialogs_;
            auto* find = qobject_cast<CFindCodeDlg*>(&dialog);
            if (!find || !onFindCode_) return int(QDialog::Rejected);
            dialog.setResult(-1);
            onFindCode_(*find);
            return dialog.result();
        };
        // Every task selection covers the whole image, 7340032 / 512 = 14336 sectors from sector
        // 0.
        hooks.selectionProvider = [this] { return TaskSelection{device_, 0, kImageSize / 512, 0x100000, 0, 0, 1}; };
        Start(std::move(hooks));
        // A 32 KiB sample window keeps detection short; the cancel test raises it to 2 MiB so that
        // detection is still running when Close is pressed.
        frame_->engine.detectionSampleWindow = 32768;
        // Clearing here means LogTexts sees only the lines each test causes.
        frame_->OnClearLog();
    }

    DeviceSelection Selection() const {
        DeviceSelection s;
        s.source = device_;
        s.sectorCount = kImageSize / 512;
        return s;
    }

    // Detection is over once the frame is idle and the Advance button is shown.
    bool WaitDetected(CFindCodeDlg& d) {
        return WaitUntil([&] { return !frame_->IsBusy() && !d.AdvanceButton()->isHidden(); });
    }

    std::vector<std::string> LogTexts() {
        std::vector<std::string> out;
        // Without the "Category : ....." lead.
        static const QRegularExpression lead(QStringLiteral("^\\w+\\s*: \\.+"));
        // The lead removed is the category, its padding, the colon and the dots, so "Waring   :
        // ....x" becomes "x".
        for (const auto& l : LogLines(*frame_)) out.push_back(QString(l.text).remove(lead).toStdString());
        return out;
    }

    TempDir dir_;
    std::unique_ptr<SparseImage> image_;
    std::shared_ptr<SourceDevice> device_;
    int64_t framesAt_ = 0;
    int dialogs_ = 0;
    std::function<void(CFindCodeDlg&)> onFindCode_;
};

}  // namespace

// RankingRows ranks the distinct hit counts from the highest down. The highest count gets five
// stars and each lower distinct count one fewer, never below one. So two tied 900s both get five
// and 12 gets four, while the sixth of six counts still gets one. The pairs hold the count first
// and the system second.
TEST(FindCodeRanking, StarsFollowDistinctHitCounts) {
    struct Case {
        const char* what;
        std::vector<DvrDetectionResult> results;  // ascending, as detection leaves them
        std::vector<QString> stars;
    };
    const Case cases[] = {
        {"two tied first", {{12, 40}, {900, 3}, {900, 18}}, {"* * * * *", "* * * * *", "* * * *"}},
        {"six counts",
         {{1, 3}, {2, 18}, {3, 24}, {4, 25}, {5, 36}, {6, 39}},
         {"* * * * *", "* * * *", "* * *", "* *", "*", "*"}},
        {"none", {}, {}},
    };
    for (const auto& c : cases) {
        const auto rows = CFindCodeDlg::RankingRows(c.results);
        std::vector<QString> stars;
        for (const auto& r : rows) stars.push_back(r.second);
        EXPECT_EQ(stars, c.stars) << c.what;
    }
    // Among equal counts the pair entered last is listed first.
    const auto rows = CFindCodeDlg::RankingRows({{900, 3}, {900, 18}});
    // The tie between two counts of 900 is broken toward the pair entered later, system 18.
    EXPECT_EQ(rows[0].first.toStdString(), DvrSystemName(18));
}

// OK with no row chosen only changes the status text. OK on the WAPA row closes the dialog:
// RunFindCodeFor returns 18 and the frame's system list moves to that row. The image file must
// stay byte-for-byte the same.
TEST_F(FindCodeTest, RanksPicksAndSelectsTheSystem) {
    const auto before = FileFingerprint(image_->Path());
    onFindCode_ = [this](CFindCodeDlg& d) {
        ASSERT_TRUE(WaitDetected(d));
        ASSERT_GE(d.List()->topLevelItemCount(), 1);
        EXPECT_EQ(d.List()->topLevelItem(0)->text(1), "* * * * *");
        EXPECT_TRUE(d.StatusText()->text().endsWith(",please select and confirm"));
        d.List()->clearSelection();
        d.List()->setCurrentItem(nullptr);
        // With no current item, OK keeps the dialog open and asks for a selection.
        d.OnOkClicked();
        EXPECT_EQ(d.StatusText()->text(), "Please select type in the list and confirm");
        for (int i = 0; i < d.List()->topLevelItemCount(); ++i)
            if (d.List()->topLevelItem(i)->text(0).toStdString() == DvrSystemName(kWapa))
                d.List()->setCurrentItem(d.List()->topLevelItem(i));
        d.OnOkClicked();
    };
    EXPECT_EQ(RunFindCodeFor(frame_->FindCode(), Selection()), kWapa);
    EXPECT_EQ(frame_->SystemList()->CurrentRow(), kWapa);
    EXPECT_EQ(FileFingerprint(image_->Path()), before);
}

// Advance toggles the area fields and its own arrow. Discover runs only for a range that is
// non-empty and lies inside the device.
TEST_F(FindCodeTest, AdvanceAndDiscoverCheckTheRange) {
    onFindCode_ = [this](CFindCodeDlg& d) {
        ASSERT_TRUE(WaitDetected(d));
        EXPECT_TRUE(d.Areas()->isHidden());
        d.OnAdvance();
        EXPECT_FALSE(d.Areas()->isHidden());
        EXPECT_EQ(d.AdvanceButton()->text(), "Advance <<");
        const int64_t sectors = kImageSize / 512;
        struct Case {
            const char* what;
            int64_t start, size;
            bool runs;
        };
        // With 14336 sectors, start 14329 with size 8 ends one sector past the end, and start
        // 14328 with size 8 ends exactly at it. The last case starts at framesAt_ / 512 = 1048640
        // / 512 = 2048.
        const Case cases[] = {
            {"empty", 0, 0, false},
            {"one sector past the end", sectors - 7, 8, false},
            {"ends at the end", sectors - 8, 8, true},
            {"over the frames", framesAt_ / 512, 16, true},
        };
        for (const auto& c : cases) {
            frame_->OnClearLog();
            d.StartEdit()->setText(QString::number(c.start));
            d.SizeEdit()->setText(QString::number(c.size));
            d.OnDiscover();
            EXPECT_EQ(frame_->IsBusy(), c.runs) << c.what;
            // A refused range logs only the prompt and leaves the status text as it was, still
            // saying parsing.
            if (!c.runs) {
                EXPECT_EQ(LogTexts(), std::vector<std::string>{"Set start sectors and size sectors"}) << c.what;
                EXPECT_EQ(d.StatusText()->text(), "Parsing code,please wait...") << c.what;
                continue;
            }
            // AreaStart is in bytes: start sector 2048 gives 1048576.
            EXPECT_EQ(d.AreaStart(), c.start * 512) << c.what;
            ASSERT_TRUE(WaitUntil([this] { return !frame_->IsBusy(); })) << c.what;
        }
        // The last range holds the WAPA frames.
        ASSERT_GE(d.List()->topLevelItemCount(), 1);
        bool wapa = false;
        for (int i = 0; i < d.List()->topLevelItemCount(); ++i)
            wapa |= d.List()->topLevelItem(i)->text(0).toStdString() == DvrSystemName(kWapa);
        EXPECT_TRUE(wapa);
        d.OnAdvance();
        EXPECT_TRUE(d.Areas()->isHidden());
        d.OnClose();
    };
    EXPECT_EQ(RunFindCodeFor(frame_->FindCode(), Selection()), 0);
}

// The first Close, while detection runs, only raises the stop flag and leaves the dialog open. The
// second Close, after detection ends, rejects it. A rejection returns 0 and keeps the system
// chosen before, row 7.
TEST_F(FindCodeTest, CancelStopsTheDetectionThenCloses) {
    frame_->engine.detectionSampleWindow = 0x200000;
    onFindCode_ = [this](CFindCodeDlg& d) {
        ASSERT_TRUE(frame_->IsBusy());
        d.OnClose();
        EXPECT_TRUE(frame_->engine.StopRequested());
        EXPECT_EQ(d.result(), -1);  // still open
        ASSERT_TRUE(WaitDetected(d));
        d.OnClose();
        EXPECT_EQ(d.result(), int(QDialog::Rejected));
    };
    frame_->SystemList()->SetCurSel(7);
    EXPECT_EQ(RunFindCodeFor(frame_->FindCode(), Selection()), 0);
    EXPECT_EQ(frame_->SystemList()->CurrentRow(), 7);
}

// The busy flag is checked before the device. RunFindCode without a DeviceSelection logs the
// device prompt, and neither path opens a dialog.
TEST_F(FindCodeTest, CommandNeedsADeviceAndAnIdleFrame) {
    frame_->SetBusy(true);
    RunFindCode(frame_->FindCode());
    frame_->SetBusy(false);
    RunFindCode(frame_->FindCode());
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{
                              "Other tasks are in progress, please wait for other tasks to completed",
                              "Please choose a device in the tree on the left"}));
    EXPECT_EQ(dialogs_, 0);
}

// With no system chosen, New Task opens Find Code first; after WAPA is picked, the New Task dialog
// follows, which makes two dialogs in all.
TEST_F(FindCodeTest, NewTaskWithoutASystemRunsDetectionFirst) {
    onFindCode_ = [this](CFindCodeDlg& d) {
        ASSERT_TRUE(WaitDetected(d));
        for (int i = 0; i < d.List()->topLevelItemCount(); ++i)
            if (d.List()->topLevelItem(i)->text(0).toStdString() == DvrSystemName(kWapa))
                d.List()->setCurrentItem(d.List()->topLevelItem(i));
        d.OnOkClicked();
    };
    frame_->OnCommand(cmd::NewTask);
    // Find Code, then the New Task dialog with the system it found.
    EXPECT_EQ(dialogs_, 2);
    EXPECT_EQ(frame_->SystemList()->CurrentRow(), kWapa);
}
