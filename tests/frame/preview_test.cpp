#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include "frame/commands.h"
#include "frame/directory_tree_view.h"
#include "frame/file_list_view.h"
#include "frame/preview_dlg.h"
#include "frame/check_tree.h"
#include "frame_fixture.h"
#include "preview_streams.h"
#include "sxcctv_frame_fixture.h"

using namespace fixtures;

namespace {

constexpr int64_t kMiB = 1048576;
const QString kNotVideo = QStringLiteral("This is not encoded video stream");

// Pictures the bar has presented, seen from the preview worker.
struct PictureWatch {
    std::mutex m;
    std::vector<std::pair<int, int>> sizes;
    std::function<void(size_t index)> then;  // on the worker, after each picture

    void Attach(CPreviewDlg& bar) {
        bar.pictureObserver = [this](const PreviewPicture& p) {
            size_t index = 0;
            {
                std::lock_guard<std::mutex> lock(m);
                sizes.push_back({p.width, p.height});
                index = sizes.size() - 1;
            }
            if (then) then(index);
        };
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m);
        return sizes.size();
    }
};

void DoubleClickRow(QTreeWidget* list, int row) {
    QTreeWidgetItem* item = list->topLevelItem(row);
    const QPoint at = list->visualItemRect(item).center();
    // As a mouse sends it: a click, then a press that is a double click, then the release.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, at);
}

// The investigator's road: New Task on an SXCCTV image, a day node, a double
// click on a recording, and its pictures in the bar.
class PreviewRoadTest : public SxcctvFrameTest {};

// A family of our own whose one recording is a stream held in memory, so the
// test chooses its bytes and sees every read of the player.
constexpr uint8_t kStreamType = 24;
MemoryRecording* gRecording = nullptr;

class StreamFamily : public CDvrAnalyser {
public:
    using CDvrAnalyser::CDvrAnalyser;
    void Run() override {}
    int Continue() override { return 0; }
    int Load() override { return 0; }
    void ExportClip(platform::TaskFile&, int64_t) override {}
    void ReadStream(const ClipFileRecord&, uint64_t offset, uint8_t* buffer, int32_t length) override {
        bool ok = false;
        if (gRecording) gRecording->Read(offset, buffer, length, ok);
    }
};

std::string TimeText(uint32_t t) { return "t" + std::to_string(t); }

const AnalyserSlotTable& StreamSlots() {
    static const AnalyserSlotTable table = [] {
        AnalyserSlotTable t{};
        const int slot = SlotForVideoType(kStreamType);
        t[slot].make = [](CTaskEngine& e) -> std::unique_ptr<CDvrAnalyser> { return std::make_unique<StreamFamily>(e); };
        t[slot].timeText = &TimeText;
        t[slot].dateText = &TimeText;
        return t;
    }();
    return table;
}

class PreviewBarTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        slotTable_ = &StreamSlots();
        Start();
        gRecording = &recording_;
        bar_ = frame_->PreviewBar();
        watch_.Attach(*bar_);
        frame_->engine.head.videoType = kStreamType;
        // The Directory window selects the lone root, which fills the list on a worker.
        frame_->OnViewDirectory();
        ASSERT_TRUE(WaitUntil([&] { return !frame_->IsBusy(); }));
    }
    void TearDown() override {
        FrameTest::TearDown();
        gRecording = nullptr;
    }
    // Lists one recording of these bytes and selects its row.
    void ListRecording(std::vector<uint8_t> bytes) {
        recording_.bytes = std::move(bytes);
        FileListView(*frame_)->DeleteAllItems();
        frame_->engine.files.clear();
        const ClipFileRecord file{3, 100, 200, int64_t(recording_.bytes.size()), 0, 37};
        const auto it = frame_->engine.files.emplace(uint64_t(3) << 32, file);
        FileListView(*frame_)->AddRows({FileRowTexts(*frame_, it->second)});
        QTreeWidget* list = FileListView(*frame_)->List();
        list->setCurrentItem(list->topLevelItem(0));
    }
    void Preview() { FileListView(*frame_)->OnCommand(cmd::Preview); }
    // Waits for the first picture with the player paused there.
    void PauseAtFirstPicture() {
        std::atomic<bool> paused{false};
        watch_.then = [&](size_t index) {
            if (index == 0) {
                bar_->Player().pauseFlag.store(1);
                paused.store(true);
            }
        };
        Preview();
        ASSERT_TRUE(WaitUntil([&] { return paused.load(); }));
        watch_.then = nullptr;
    }
    bool WorkerGone() {
        return WaitUntil([&] { return !frame_->IsBusy() && frame_->RunningThreads() == 0; }) &&
               !bar_->PreviewActive() && !bar_->Player().HasPlaybackObjects();
    }
    int CountLogged(const QString& line) {
        int n = 0;
        for (const auto& l : LogLines(*frame_)) n += l.text == line;
        return n;
    }

    MemoryRecording recording_;
    CPreviewDlg* bar_ = nullptr;
    PictureWatch watch_;
};

}  // namespace

TEST_F(PreviewRoadTest, DoubleClickPlaysTheRecordingInTheBarAndLeavesTheImageAlone) {
    const auto before = ReadAll(image_.image->Path());
    frame_->OnCommand(cmd::NewTask);
    ASSERT_TRUE(WaitUntil([&] { return !frame_->IsBusy() && Logged(Line("Parse", "Parse Task Completed")); }));
    CThriTreeCtrl* tree = DirectoryTreeView(*frame_)->Tree();
    QTreeWidgetItem* day = tree->topLevelItem(0)->child(0)->child(0);
    tree->setCurrentItem(day);
    ASSERT_TRUE(WaitUntil([&] { return !frame_->IsBusy(); }));
    QTreeWidget* list = FileListView(*frame_)->List();
    ASSERT_EQ(list->topLevelItemCount(), 2);

    CPreviewDlg* bar = frame_->PreviewBar();
    ASSERT_FALSE(bar->isVisible());
    PictureWatch watch;
    watch.Attach(*bar);
    DoubleClickRow(list, 0);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->Edit(CPreviewDlg::kStatus)->text(), "Reading and Please wait ...");
    const QTreeWidgetItem* row = list->topLevelItem(0);
    EXPECT_EQ(bar->Edit(CPreviewDlg::kChannel)->text(), row->text(0));
    EXPECT_EQ(bar->Edit(CPreviewDlg::kSize)->text(), row->text(1));
    EXPECT_EQ(bar->Edit(CPreviewDlg::kStartDate)->text(), row->text(2));
    EXPECT_EQ(bar->Edit(CPreviewDlg::kEndDate)->text(), row->text(3));
    ASSERT_TRUE(WaitUntil([&] { return !frame_->IsBusy(); }));

    EXPECT_GE(watch.Count(), 15u);
    for (const auto& s : watch.sizes) EXPECT_EQ(s, std::make_pair(320, 240));
    // Offscreen, the control shows the surface SDL drew: the picture in its centre half.
    const QImage shown = bar->Surface()->Picture();
    ASSERT_FALSE(shown.isNull());
    EXPECT_NE(shown.pixel(shown.width() / 2, shown.height() / 2) & 0xFFFFFF, 0u);
    EXPECT_EQ(shown.pixel(2, 2) & 0xFFFFFF, 0u);
    EXPECT_EQ(CountLogged(Line("System", kNotVideo)), 0);
    EXPECT_EQ(bar->Edit(CPreviewDlg::kStatus)->text(), "");
    EXPECT_EQ(bar->SeekBar()->value(), 0);
    EXPECT_FALSE(bar->PreviewActive());
    EXPECT_FALSE(bar->Player().HasPlaybackObjects());
    EXPECT_EQ(ReadAll(image_.image->Path()), before);
}

TEST_F(PreviewBarTest, SeekPauseAndStopOfARunningPreview) {
    ListRecording(PreviewStream(Codec::H264, 4 * kMiB + kMiB / 2));
    const int64_t total = int64_t(recording_.bytes.size());
    ASSERT_NO_FATAL_FAILURE(PauseAtFirstPicture());
    EXPECT_TRUE(bar_->PreviewActive());
    EXPECT_EQ(bar_->SeekBar()->Upper(), 4);

    // A second preview, or one while another task runs, only says why not.
    Preview();
    EXPECT_EQ(bar_->Edit(CPreviewDlg::kStatus)->text(), "Stop current preview,select other file to preview");

    // The Device and Log windows hide the bar; the Directory window shows it again while it plays.
    frame_->OnViewDevice();
    EXPECT_FALSE(bar_->isVisible());
    frame_->OnViewDirectory();
    EXPECT_TRUE(bar_->isVisible());

    // A click at half the seek bar: half the range, and the read position at half
    // the recording (where the next read starts: PreviewPlayer's seek test).
    qivProgressCtrl* seek = bar_->SeekBar();
    ASSERT_EQ(seek->width() % 2, 0);
    QTest::mouseClick(seek, Qt::LeftButton, {}, QPoint(seek->width() / 2, seek->height() / 2));
    EXPECT_EQ(seek->value(), 2);
    EXPECT_EQ(bar_->Player().cursor.Position(), total / 2);
    // Pause toggles; the player was paused by the test, so the first press resumes.
    frame_->OnCommand(cmd::PreviewPause);
    EXPECT_EQ(bar_->PauseButton()->text(), "Pause");
    EXPECT_EQ(bar_->Player().pauseFlag.load(), 0);
    frame_->OnCommand(cmd::PreviewPause);
    EXPECT_EQ(bar_->PauseButton()->text(), "Continue");
    EXPECT_EQ(bar_->Player().pauseFlag.load(), 1);

    QTest::mouseClick(bar_->StopButton(), Qt::LeftButton);
    EXPECT_EQ(bar_->PauseButton()->text(), "Pause");
    ASSERT_TRUE(WorkerGone());
    EXPECT_EQ(CountLogged(Line("System", kNotVideo)), 0);
    EXPECT_EQ(bar_->Edit(CPreviewDlg::kStatus)->text(), "");
    EXPECT_EQ(seek->value(), 0);
    // Pause without a preview only shows its caption.
    frame_->OnCommand(cmd::PreviewPause);
    EXPECT_EQ(bar_->PauseButton()->text(), "Pause");
    EXPECT_EQ(bar_->Player().pauseFlag.load(), 0);
}

TEST_F(PreviewBarTest, AGarbageRecordingLogsOneLineAndTheBarPlaysTheNextOne) {
    ListRecording(NoStartCodes(kMiB + 4096));
    Preview();
    ASSERT_TRUE(WorkerGone());
    EXPECT_EQ(watch_.Count(), 0u);
    const auto lines = LogLines(*frame_);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, Line("System", kNotVideo));
    EXPECT_EQ(lines.back().colour, QColor(Qt::black));
    EXPECT_EQ(bar_->SeekBar()->value(), 0);

    ListRecording(PreviewStream(Codec::H265));
    bar_->CodecCombo()->setCurrentIndex(kCodecH265);
    Preview();
    ASSERT_TRUE(WorkerGone());
    EXPECT_EQ(watch_.Count(), TestStream(Codec::H265).size());
    EXPECT_EQ(CountLogged(Line("System", kNotVideo)), 1);
}

TEST_F(PreviewBarTest, PreviewWaitsForOtherWorkAndExitStopsAPlayingPreview) {
    ListRecording(PreviewStream(Codec::H264, 2 * kMiB));
    frame_->SetBusy(true);
    Preview();
    EXPECT_EQ(bar_->Edit(CPreviewDlg::kStatus)->text(), "Please wait for other tasks to complete");
    EXPECT_EQ(frame_->RunningThreads(), 0);
    frame_->SetBusy(false);

    ASSERT_NO_FATAL_FAILURE(PauseAtFirstPicture());
    answer_ = true;
    frame_->OnCommand(cmd::Exit);
    EXPECT_EQ(asked_.back(), QStringLiteral("Exit|Other tasks are in progress,do you want to force exit\uFF1F"));
    // The worker and its decoder and drawing objects are gone before the task closes.
    EXPECT_EQ(frame_->RunningThreads(), 0);
    EXPECT_FALSE(bar_->Player().HasPlaybackObjects());
    EXPECT_EQ(frame_->engine.files.size(), 0u);
}
