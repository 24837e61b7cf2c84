/*
 * Sets up a camera frame over a 1 MiB card image whose bytes are computed from their offsets, and
 * gives it a program whose analyser is a fake. The fake reads and writes one process-wide
 * FakeAnalyserState. It counts parse and resume jobs, can hold a parse job until a stop is
 * requested, and lists the planted files that pass the task's file mask. It exports each listed
 * file by copying its range from the device. Modal dialogs are routed to Answer, which fills in
 * the wizard and export dialogs. SetUp resets the shared state because it outlives each test.
 */
#include "camera_frame_fixture.h"

#include <QLineEdit>
#include <QRadioButton>
#include <chrono>
#include <fstream>
#include <thread>

#include "camera/engine/camera_tables.h"
#include "camera/frame/choice_list.h"
#include "camera/frame/task_wizard_dlg.h"
#include "frame/command_ids.h"
#include "frame/export_dlg.h"

namespace camera_frame_tests {

namespace {

// Each byte depends only on its offset, so ImageBytes can rebuild any range of the image for
// comparison without reading the file back.
uint8_t ImageByte(uint64_t i) { return uint8_t((i * 131 + (i >> 9) * 7 + 3) & 0xFF); }

// Stands in for every real analyser; its task_ reference must stay valid for as long as the fake
// is used.
class FakeAnalyser : public ICameraAnalyser {
public:
    explicit FakeAnalyser(CCameraTaskEngine& task) : task_(task) {}
    // The task header is written before Hold, so it already exists on disk while a held scan waits
    // for Stop.
    int RunParseJob() override {
        FakeState().parses++;
        FakeState().methods.push_back(task_.task.parseMethod);
        task_.fileSet->WriteTaskHeader();
        Hold();
        return 0;
    }
    int RunContinueJob() override {
        FakeState().resumes++;
        return 0;
    }
    void LoadResults() override {
        if (FakeState().findNothing) return;
        for (const PlantedFile& f : PlantedFiles()) {
            // Only files whose class passes the task's mask are added, so the mask decides which
            // planted files appear.
            if (!task_.PassesFileMask(f.fileClass)) continue;
            LoadedFileEntry e;
            e.fileClass = f.fileClass;
            e.startTime = f.startTime;
            e.endTime = f.endTime;
            e.size = f.size;
            e.recordOffset = f.offset;
            task_.AddLoadedFile(e);
        }
    }
    // Copies size bytes from recordOffset and adds them to the progress counter. The pre-increment
    // means a stopAfterExports of 0 never matches: with 2, the second export requests Stop.
    bool ExportFile(platform::TaskFile& out) override {
        const LoadedFileEntry* f = task_.currentExportFile;
        task_.CopyDeviceRange(out, f->recordOffset, int64_t(f->size), 0);
        task_.progress.counter1 += int64_t(f->size);
        task_.PostStatus(kProgressStepUpdate, kStepExport, kColourNormal, "Recover", "");
        if (++FakeState().exports == FakeState().stopAfterExports) task_.RequestStop();
        return !task_.exportWriteFailed;
    }

private:
    void Hold() {
        if (!FakeState().holdScan) return;
        // scanRunning lets a test wait until the job is inside the hold; sawStop is set only after
        // the 1 ms polling loop sees the stop request.
        FakeState().scanRunning = true;
        while (!task_.StopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        FakeState().sawStop = true;
    }
    CCameraTaskEngine& task_;
};

std::unique_ptr<ICameraAnalyser> MakeFake(CCameraTaskEngine& task) { return std::make_unique<FakeAnalyser>(task); }

}  // namespace

const std::vector<PlantedFile>& PlantedFiles() {
    // The three files do not overlap and all fit in the 1 MiB image. For example, 4096 + 8192 =
    // 12288, which is below 65536, and 131072 + 10000 is below 1048576. The third file starts a
    // day after the other two.
    static const std::vector<PlantedFile> files = {
        {32, kJuly1 + 36000, kJuly1 + 36060, 4096, 8192},
        {2, kJuly1 + 40000, kJuly1 + 40030, 65536, 4096},
        {8, kJuly1 + kDay + 100, kJuly1 + kDay + 200, 131072, 10000},
    };
    return files;
}

FakeAnalyserState& FakeState() {
    // A function-local static shared by every test and by worker threads, so it is reset field by
    // field in SetUp.
    static FakeAnalyserState state;
    return state;
}

const CameraProgramProfile& FakeProgram() {
    static const CameraProgramProfile profile = [] {
        CameraProgramProfile p = CameraProgram();
        // Keeps every other part of the real program profile and replaces all three analyser
        // factories with the fake.
        p.factories = {MakeFake, MakeFake, MakeFake};
        return p;
    }();
    return profile;
}

void CameraFrameTest::SetUp() {
    FrameTest::SetUp();
    // Clears what a previous test left behind before the frame starts, because the state is
    // static.
    FakeState().parses = 0;
    FakeState().resumes = 0;
    FakeState().holdScan = false;
    FakeState().scanRunning = false;
    FakeState().sawStop = false;
    FakeState().methods.clear();
    FakeState().exports = 0;
    FakeState().stopAfterExports = 0;
    FakeState().findNothing = false;
    imagePath_ = work_.File("card.img");
    {
        std::ofstream out(imagePath_, std::ios::binary);
        // Builds the whole image in memory once and writes it in a single call.
        std::vector<char> bytes(static_cast<size_t>(imageSize_));
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(ImageByte(i));
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    device_ = std::make_shared<SourceDevice>();
    device_->kind = kSourceKindImage;
    device_->name = imagePath_;
    device_->serial = "card";
    device_->number = 7;
    device_->size = imageSize_;
    taskFolder_ = QString::fromStdString(work_.File("tasks/card"));
    exportRoot_ = work_.File("recovered");
    // Goes through the virtual Program(), so a derived fixture can run another profile.
    makeFrame_ = [this](const CVantorForVideoApp::Options& o) { return MakeCameraFrame(o.hooks, &Program()); };
    FrameHooks hooks;
    hooks.selectionProvider = [this] {
        TaskSelection t;
        t.device = device_;
        t.startSector = 0;
        // Sectors are counted in 512-byte units, so the 1 MiB image gives 1048576 / 512 = 2048
        // sectors.
        t.sectorCount = imageSize_ / 512;
        t.blockSize = 512;
        return t;
    };
    // Dialogs are answered in code instead of waiting for a user.
    hooks.runModal = [this](QDialog& dialog) { return Answer(dialog); };
    hooks.openDocument = [this](const QString& path) {
        opened_ << path;
        // The path is recorded, and the return value tells the frame whether a program started for
        // it.
        return browserStarts_;
    };
    Start(std::move(hooks));
    Camera()->CameraSettings().taskRoot = work_.File("tasks");
}

void CameraFrameTest::TearDown() {
    // Cleared before the base teardown so that no parse job started after this point waits for a
    // stop.
    FakeState().holdScan = false;
    FrameTest::TearDown();
}

int CameraFrameTest::Answer(QDialog& dialog) {
    // A test's own handler gets the first say; a negative result falls through to the default
    // answers below.
    if (onDialog_) {
        const int r = onDialog_(dialog);
        if (r >= 0) return r;
    }
    if (auto* wizard = qobject_cast<camsalv::CTaskWizardDlg*>(&dialog)) {
        dialogs_ << "Task";
        wizard->Page1()->Edit(camsalv::CTaskPage1Dlg::kTaskPath)->setText(taskFolder_);
        // Method 2 has a reference-file page: the first OnNext moves to it, and the second submits
        // it.
        if (wizard->Record().parseMethod == 2) {
            wizard->OnNext();
            wizard->Page2()->List()->DropPaths(references_);
        }
        wizard->OnNext();
    } else if (auto* recover = qobject_cast<CExportDlg*>(&dialog)) {
        dialogs_ << "Recover";
        recover->PathEdit()->setText(QString::fromStdString(exportRoot_));
        // Sets the output folder to exportRoot_, checks the skip button and presses OK.
        recover->SkipButton()->setChecked(true);
        recover->OnOkClicked();
    }
    // Returns whatever result the steps above left, so an unanswered dialog returns its current
    // result.
    return dialog.result();
}

bool CameraFrameTest::Logged(const QString& line) { return CountLogged(line) > 0; }

int CameraFrameTest::CountLogged(const QString& line) {
    int n = 0;
    // Counts only exact matches of the whole line text.
    for (const auto& l : LogLines(*frame_)) n += l.text == line;
    return n;
}

void CameraFrameTest::ChooseMethodRow(int row) { Camera()->MethodListBox()->SetCurSel(row); }

void CameraFrameTest::RunNewTaskAndWait() {
    frame_->OnCommand(cmd::NewTask);
    // Waits for the frame to be idle, then requires the parse completion line in the log.
    ASSERT_TRUE(WaitUntil([this] { return !frame_->IsBusy(); }));
    ASSERT_TRUE(Logged(Line("Parse", "Parse Task Completed")));
}

std::vector<uint8_t> CameraFrameTest::ImageBytes(uint64_t offset, uint64_t size) const {
    std::vector<uint8_t> out(size);
    for (uint64_t i = 0; i < size; ++i) out[i] = ImageByte(offset + i);
    return out;
}

std::string CameraFrameTest::ExportedPath(const PlantedFile& f) const {
    const CCameraTaskEngine& e = Camera()->cameraEngine;
    // Uses the engine's own date formatting, so the path matches the engine's naming; for example,
    // the file at offset 4096 ends in "#4096." plus the task's file type.
    return exportRoot_ + "/" + e.FormatFileDate(f.startTime) + "/" + e.FormatFileDateTime(f.startTime) + "-" +
           e.FormatFileDateTime(f.endTime) + "#" + std::to_string(f.offset) + "." + e.task.fileType;
}

}  // namespace camera_frame_tests
