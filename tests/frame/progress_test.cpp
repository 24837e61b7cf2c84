/*
 * Tests that status records, sent by the engine from a worker thread, update the bottom bar's
 * progress row, the progress bar, the detection bar and the log. The fixture installs a slot table
 * in which every slot formats times, starts the frame with an empty log and a "Parsing" row, and
 * picks a video type that has a slot. Send fills the shared engine.status on a worker and calls
 * SendStatus, and each test then reads the columns, the bars or the log. The record is not reset
 * between sends, so a test sees what the handler wrote back unless it clears the record itself.
 */
#include <QProgressBar>
#include <QTreeWidget>

#include "frame/bottom_bar.h"
#include "frame/commands.h"
#include "frame/log_view.h"
#include "frame_fixture.h"

namespace {

// Prefixes the number with "T", so a range line can be predicted as "T100 -->  T200".
std::string TimeText(uint32_t t) { return "T" + std::to_string(t); }

const AnalyserSlotTable& TextSlots() {
    // Built once for the program; every slot gets the same time text, so whichever video type
    // SetUp picks can format times.
    static const AnalyserSlotTable table = [] {
        AnalyserSlotTable t{};
        for (auto& slot : t) slot.timeText = &TimeText;
        return t;
    }();
    return table;
}

// Status records reach the frame from a worker thread, as the engine sends them.
class ProgressTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        slotTable_ = &TextSlots();
        Start();
        frame_->OnClearLog();
        frame_->BottomBar()->InsertProgressRow("Parsing");
        // Picks the lowest type in 1..97 that SlotForVideoType maps to a slot; if there is none,
        // head.videoType keeps the value it had.
        for (unsigned type = 1; type <= 97; ++type)
            if (SlotForVideoType(type) >= 0) {
                frame_->engine.head.videoType = static_cast<uint8_t>(type);
                break;
            }
    }
    // Sends one record of the engine from a worker.
    void Send(const std::function<void(TaskStatusRecord&)>& fill) {
        // The tests read the bar right after Send returns, so they rely on the record having been
        // handled by then.
        RunOnWorker([&] {
            fill(frame_->engine.status);
            frame_->engine.SendStatus();
        });
    }
    QString Col(int c) const { return frame_->BottomBar()->ProgressText(c); }
    QProgressBar* Bar() const { return frame_->BottomBar()->ProgressBar(); }
    std::vector<QString> Texts() {
        std::vector<QString> out;
        for (const auto& l : LogLines(*frame_)) out.push_back(l.text);
        return out;
    }
    // Drops the last two characters of the formatted line so it matches the text stored for a log
    // line.
    static QString Line(const QString& category, const QString& text) { return LogLineFormat(category, text).chopped(2); }
};

}  // namespace

TEST_F(ProgressTest, LogLineKindIsASystemLineInBlack) {
    Send([](TaskStatusRecord& r) {
        r.kind = kStatusLog;
        r.text = "Failed to create task file and check task path";
    });
    ASSERT_EQ(LogLines(*frame_).size(), 1u);
    EXPECT_EQ(LogLines(*frame_)[0].text, Line("System", "Failed to create task file and check task path"));
    EXPECT_EQ(LogLines(*frame_)[0].colour, QColor(0, 0, 0));
    EXPECT_EQ(frame_->ViewMode(), kViewDevice);
}

TEST_F(ProgressTest, ScanProgressShowsPositionFoundSpeedAndTimeLeft) {
    frame_->engine.head.startOffset = 0x100000;      // 1 MiB
    frame_->engine.head.length = 101 * 0x100000LL;   // 101 MiB to scan
    tick_ = 500;
    Send([](TaskStatusRecord& r) {
        r.kind = kStatusPassStart;
        r.value = 102;
    });
    EXPECT_EQ(frame_->StartTick(), 500u);
    EXPECT_EQ(Bar()->maximum(), 102);
    EXPECT_EQ(Bar()->value(), 0);

    // No time has passed: speed and time left keep their texts.
    Send([](TaskStatusRecord& r) {
        r.kind = kStatusScanProgress;
        r.value = 3;
        // 3 * 2048 sectors shows as "3.00 MB", so 2048 sectors make one MiB; 1536 bytes shows as
        // "1.50 KB".
        r.sectors = 3 * 2048;
        r.bytes = 1536;
        r.fileCount = 7;
    });
    EXPECT_EQ(Bar()->value(), 3);
    EXPECT_EQ(Col(1), "3.00 MB");
    EXPECT_EQ(Col(2), "1.50 KB");
    EXPECT_EQ(Col(3), "7");
    EXPECT_EQ(Col(4), "");
    EXPECT_EQ(Col(5), "");

    tick_ = 510;  // 10 s later, 21 MiB done of 101: 2.1 MiB/s, 80 MiB left
    Send([](TaskStatusRecord& r) {
        r.kind = kStatusScanProgress;
        r.value = 22;
        r.sectors = 22 * 2048;
    });
    EXPECT_EQ(Bar()->value(), 22);
    // Speed is the position of 22 MiB, less the 1 MiB start, over 10 s, which gives 2.1. Time left
    // is the 102 MiB end less 22 MiB, so 80 MiB at 2.1 MiB/s, about 38.1 s, which shows as 38.
    EXPECT_EQ(Col(4), "2.10 MB/S");
    EXPECT_EQ(Col(5), "38 Seconds");
    EXPECT_TRUE(LogLines(*frame_).empty());
    EXPECT_EQ(Col(0), "Parsing");
}

TEST_F(ProgressTest, TimeRangeLineNeedsHundredMegabytesAndBothTimes) {
    // The cases sit one byte under the 104857600-byte (100 MiB) threshold, have an earliest time
    // of 0, have an earliest time after the latest, and have equal times, which still logs.
    const struct {
        int64_t since;
        uint32_t earliest, latest;
        bool logs;
    } cases[] = {
        {104857599, 100, 200, false},
        {104857600, 0, 200, false},
        {104857600, 300, 200, false},
        {104857600, 100, 200, true},
        {104857600, 100, 100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.since);
        frame_->OnClearLog();
        Send([&](TaskStatusRecord& r) {
            // Starts from an empty record, so fields left by the previous case do not reach this
            // one.
            r = TaskStatusRecord{};
            r.kind = kStatusScanProgress;
            r.bytesSinceRangeLine = c.since;
            r.earliest = c.earliest;
            r.latest = c.latest;
        });
        const TaskStatusRecord& r = frame_->engine.status;
        if (c.logs) {
            ASSERT_EQ(Texts(), std::vector<QString>{Line("Parse", QString("T%1 -->  T%2").arg(c.earliest).arg(c.latest))});
            // Written back while the sender waited.
            EXPECT_EQ(r.bytesSinceRangeLine, 0);
            EXPECT_EQ(r.earliest, 0u);
            EXPECT_EQ(r.latest, 0u);
        } else {
            EXPECT_TRUE(Texts().empty());
            // A refused line leaves the counter and the times as sent, for the engine to keep
            // adding to.
            EXPECT_EQ(r.bytesSinceRangeLine, c.since);
            EXPECT_EQ(r.earliest, c.earliest);
        }
    }
}

TEST_F(ProgressTest, ExportProgressCountsFilesAndLogsEachPathOnce) {
    frame_->engine.exportTotalFiles = 4;
    frame_->engine.exportTotalBytes = 40 * 0x100000LL;
    tick_ = 100;
    Send([](TaskStatusRecord& r) {
        r = TaskStatusRecord{};
        r.kind = kStatusPassStart;
        r.value = 40;
    });
    tick_ = 104;
    Send([](TaskStatusRecord& r) {
        r.kind = kStatusExportProgress;
        r.bytes = 6 * 0x100000LL;
        r.fileCount = 1;
        r.recoverLine = "/out/channel1/a.dav";
    });
    // The same file goes on: the record is reused as the handler left it.
    Send([](TaskStatusRecord& r) { r.bytes = 8 * 0x100000LL; });
    // The path is logged once because the handler emptied recoverLine after the first send, and
    // the second send left it empty.
    EXPECT_EQ(Texts(), std::vector<QString>{Line("Recover", "/out/channel1/a.dav")});
    EXPECT_TRUE(frame_->engine.status.recoverLine.empty());
    EXPECT_EQ(Bar()->value(), 8);
    // fileCount 1 shows as "2 / 4", counting the file in progress. The speed is 8 MiB over 4
    // ticks, 2.00 MB/S. The 32 MiB left at that speed take 16 s.
    EXPECT_EQ(Col(1), "2 / 4");
    EXPECT_EQ(Col(2), "8.00 MB / 40.00 MB");
    EXPECT_EQ(Col(3), "2.00 MB/S");
    EXPECT_EQ(Col(4), "16 Seconds");
    EXPECT_EQ(Col(5), "");
}

TEST_F(ProgressTest, LoadProgressFillsThreeColumnsAndEmptiesTheLastTwo) {
    frame_->BottomBar()->SetProgressText(4, "old");
    frame_->BottomBar()->SetProgressText(5, "old");
    const uint32_t tickBefore = frame_->StartTick();
    tick_ = 9999;
    Send([](TaskStatusRecord& r) {
        r.kind = kStatusLoadStart;
        r.value = 50;
    });
    // Unlike a pass start, a load start leaves the start tick unchanged even though tick_ moved.
    EXPECT_EQ(frame_->StartTick(), tickBefore);
    EXPECT_EQ(Bar()->maximum(), 50);
    Send([](TaskStatusRecord& r) {
        r.kind = kStatusLoadProgress;
        r.value = 20;
        r.bytes = 1073741824;
        r.fileCount = 20;
        r.sectors = 311;
    });
    EXPECT_EQ(Bar()->value(), 20);
    // 1073741824 bytes is 1 GiB, so this column switches to the GB unit.
    EXPECT_EQ(Col(1), "1.00 GB");
    EXPECT_EQ(Col(2), "20");
    EXPECT_EQ(Col(3), "311");
    EXPECT_EQ(Col(4), "");
    EXPECT_EQ(Col(5), "");
}

TEST_F(ProgressTest, DetectionKindsMoveOnlyTheDetectionBar) {
    QProgressBar detection;
    frame_->SetDetectionBar(&detection);
    Send([](TaskStatusRecord& r) {
        r.kind = kStatusPassStart;
        r.value = 10;
    });
    Send([](TaskStatusRecord& r) {
        r.kind = kStatusLoadProgress;
        r.value = 4;
    });
    Send([](TaskStatusRecord& r) {
        r.kind = kStatusDetectStart;
        r.value = 97;
    });
    EXPECT_EQ(detection.maximum(), 97);
    // A detect start puts the detection bar at 1, not 0.
    EXPECT_EQ(detection.value(), 1);
    Send([](TaskStatusRecord& r) {
        r.kind = kStatusDetectProgress;
        r.value = 40;
    });
    EXPECT_EQ(detection.value(), 40);
    EXPECT_EQ(Bar()->maximum(), 10);
    EXPECT_EQ(Bar()->value(), 4);
    // Detaches the bar before the local QProgressBar goes out of scope.
    frame_->SetDetectionBar(nullptr);
}

TEST_F(ProgressTest, OtherKindsChangeNothing) {
    Send([](TaskStatusRecord& r) {
        r.kind = kStatusPassStart;
        r.value = 10;
    });
    // None of these kinds is handled: the bar, the columns and the log stay as they were, and
    // recoverLine is not emptied.
    for (uint8_t kind : {0, 4, 6, 7, 12, 255}) {
        Send([kind](TaskStatusRecord& r) {
            r.kind = kind;
            r.value = 7;
            r.bytes = 1 << 30;
            r.text = "ignored";
            r.recoverLine = "ignored";
        });
    }
    EXPECT_EQ(Bar()->value(), 0);
    EXPECT_EQ(Bar()->maximum(), 10);
    EXPECT_EQ(Col(1), "");
    EXPECT_TRUE(LogLines(*frame_).empty());
    EXPECT_EQ(frame_->engine.status.recoverLine, "ignored");
}

TEST_F(ProgressTest, WithoutARowTheColumnsAreNotWritten) {
    // With the row gone there is nowhere to write texts, but the progress bar still moves.
    frame_->BottomBar()->ProgressList()->clear();
    Send([](TaskStatusRecord& r) {
        r.kind = kStatusLoadProgress;
        r.value = 1;
        r.bytes = 10;
    });
    EXPECT_EQ(frame_->BottomBar()->ProgressList()->topLevelItemCount(), 0);
    EXPECT_EQ(Bar()->value(), 1);
}

TEST_F(ProgressTest, AnEmptyRangeDrawsAnEmptyBarNotABusyOne) {
    // A pass over less than 1 MiB, or a load of no file, starts with a range of 0.
    for (uint8_t start : {kStatusPassStart, kStatusLoadStart}) {
        // A range of 0, a negative range and 2^32, which is above the int range of QProgressBar,
        // must each give min < max with the value at min, not Qt's busy indicator.
        for (int64_t value : {int64_t(0), int64_t(-3), int64_t(0x100000000)}) {
            Send([&](TaskStatusRecord& r) {
                r.kind = start;
                r.value = value;
            });
            Send([](TaskStatusRecord& r) {
                r.kind = kStatusLoadProgress;
                r.value = 3;
            });
            EXPECT_LT(Bar()->minimum(), Bar()->maximum()) << int(start) << " " << value;
            EXPECT_EQ(Bar()->value(), Bar()->minimum()) << int(start) << " " << value;
        }
    }
    // The next real range draws as before.
    Send([](TaskStatusRecord& r) {
        r.kind = kStatusLoadStart;
        r.value = 8;
    });
    Send([](TaskStatusRecord& r) {
        r.kind = kStatusLoadProgress;
        r.value = 3;
    });
    EXPECT_EQ(Bar()->maximum(), 8);
    EXPECT_EQ(Bar()->value(), 3);
}
