#pragma once
// A started camsalv over a small card image: the device chosen in the Device
// window, dialogs answered by the test, and a fake analyser that lists planted
// files of three completeness classes and exports their bytes from the image.
#include <QDialog>
#include <QStringList>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "camera/frame/camera_main_frame.h"
#include "fixtures/test_support.h"
#include "frame/frame_fixture.h"
#include "frame/log_view.h"

namespace camera_frame_tests {

// One file the fake analyser lists: its bytes lie at offset in the image.
struct PlantedFile {
    uint8_t fileClass;
    uint32_t startTime;  // seconds since 1904
    uint32_t endTime;
    uint64_t offset;
    uint64_t size;
};

// 2021-07-01 00:00:00 in seconds since 1904.
constexpr uint32_t kJuly1 = 3707942400u;
constexpr uint32_t kDay = 86400;

const std::vector<PlantedFile>& PlantedFiles();

// What the fake analyser saw and how it behaves; reset by each test.
struct FakeAnalyserState {
    std::atomic<int> parses{0};
    std::atomic<int> resumes{0};
    std::atomic<bool> holdScan{false};   // the parse job runs until the stop flag
    std::atomic<bool> scanRunning{false};
    std::atomic<bool> sawStop{false};
    std::vector<uint8_t> methods;
    std::atomic<int> exports{0};
    std::atomic<int> stopAfterExports{0};  // the export of that many files asks Stop; 0: never
    std::atomic<bool> findNothing{false};  // the task files describe no file
};
FakeAnalyserState& FakeState();
const CameraProgramProfile& FakeProgram();

inline QString Line(const QString& category, const QString& text) { return LogLineFormat(category, text).chopped(2); }

class CameraFrameTest : public FrameTest {
protected:
    void SetUp() override;
    void TearDown() override;
    CCameraMainFrame* Camera() const { return static_cast<CCameraMainFrame*>(frame_); }
    // The program the frame runs: camsalv's tables with the fake analyser.
    virtual const CameraProgramProfile& Program() const { return FakeProgram(); }
    int Answer(QDialog& dialog);
    bool Logged(const QString& line);
    int CountLogged(const QString& line);
    // Chooses a method row in the method list (the system stays the default).
    void ChooseMethodRow(int row);
    // New Task through the wizard, then waits for the parse worker.
    void RunNewTaskAndWait();
    std::vector<uint8_t> ImageBytes(uint64_t offset, uint64_t size) const;
    std::string ExportedPath(const PlantedFile& f) const;

    fixtures::TempDir work_;
    std::string imagePath_;
    int64_t imageSize_ = 1 << 20;
    std::shared_ptr<SourceDevice> device_;
    QStringList dialogs_;
    QString taskFolder_;
    std::string exportRoot_;
    QStringList references_;          // dropped into the wizard's list
    std::function<int(QDialog&)> onDialog_;
    QStringList opened_;
    bool browserStarts_ = true;  // whether a program starts for the opened files
};

}  // namespace camera_frame_tests
