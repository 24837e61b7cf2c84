#include <QCheckBox>
#include <QLineEdit>
#include <QProcess>
#include <QTreeWidget>
#include <filesystem>

#include "camera/frame/camera_dialogs.h"
#include "camera/frame/camera_panes.h"
#include "camera/frame/choice_list.h"
#include "camera_frame_fixture.h"
#include "common/bytes.h"
#include "fixtures/image_tools.h"
#include "fixtures/mp4_files.h"
#include "frame/bottom_bar.h"
#include "frame/command_ids.h"
#include "frame/task_commands.h"
#include "frame/check_tree.h"
#include "recorder/recorder_tables.h"

using namespace camera_frame_tests;
namespace fs = std::filesystem;

namespace {

// recsalv as it runs: the recorder tables and the real analysers, with the
// model data file beside the program.
class RecsalvFrameTest : public CameraFrameTest {
protected:
    const CameraProgramProfile& Program() const override { return RecorderProgram(); }

    QStringList Rows(camsalv::qivListBox* list) const {
        QStringList rows;
        for (int i = 0; i < list->count(); ++i) rows << list->item(i)->text();
        return rows;
    }
    bool InfoListHas(const QString& text) const {
        QTreeWidget* info = frame_->BottomBar()->InfoList();
        for (int i = 0; i < info->topLevelItemCount(); ++i)
            if (info->topLevelItem(i)->text(1) == text) return true;
        return false;
    }
};

TEST_F(RecsalvFrameTest, TitlePanesAndTheRecorderLists) {
    EXPECT_EQ(frame_->windowTitle(), "Recorders");
    ASSERT_NE(Camera()->SystemListBox(), nullptr);
    ASSERT_NE(Camera()->MethodListBox(), nullptr);
    ASSERT_NE(Camera()->TreePane(), nullptr);
    ASSERT_NE(Camera()->FileListPane(), nullptr);

    // The system list: row i is system i; row 0 selected; methods 1 and 2, the second selected.
    camsalv::qivListBox* systems = Camera()->SystemListBox();
    camsalv::qivListBox* methods = Camera()->MethodListBox();
    ASSERT_EQ(systems->count(), 63);
    for (int i = 0; i < systems->count(); ++i)
        EXPECT_EQ(systems->item(i)->text().toStdString(), recsalv::DeviceTypeName(uint8_t(i)));
    EXPECT_EQ(systems->CurSel(), 0);
    EXPECT_EQ(Rows(methods), (QStringList{"[1]  Extract Sample Videos", "[2]  Deep Analysis (Recommended)"}));
    EXPECT_EQ(methods->CurSel(), 1);

    // Choosing a system refills the method list.
    struct Case {
        int system;
        QStringList rows;
        int selected;
    } cases[] = {
        {3, {"[5]  HP F650X", "[6]  HP DSJ_A5S"}, -1},
        {11, {"[14]  ZhiMengXing AI"}, 0},
        {43, {"[17]  Philips"}, 0},
        {17, {"[1]  Extract Sample Videos", "[2]  Deep Analysis (Recommended)"}, 1},
        {45, {"[19]  NOR_88_00"}, 0},
        {62, {"[1]  Extract Sample Videos", "[2]  Deep Analysis (Recommended)"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.system);
        systems->SetCurSel(c.system);
        EXPECT_EQ(Rows(methods), c.rows);
        EXPECT_EQ(methods->CurSel(), c.selected);
    }
}

// One task of the sample videos method over a drive-recorder card with a clip
// on it: scanned by the default analyser with recsalv's table, listed,
// recovered to a file, named from the recorder tables everywhere it is shown.
TEST_F(RecsalvFrameTest, SampleVideosTaskOverARecorderCardToExportedFiles) {
    const std::string clip = fixtures::MakeClip({}, work_.Str(), "clip");
    ASSERT_FALSE(clip.empty());
    const std::vector<uint8_t> file = fixtures::ReadAll(clip);
    ASSERT_LT(file.size(), size_t(imageSize_) / 2);
    ASSERT_TRUE(fixtures::WriteBytesAt(imagePath_, 512 * 9, file));
    const auto before = fixtures::ReadAll(imagePath_);

    Camera()->SystemListBox()->SetCurSel(12);  // Papago: no model of its own
    ChooseMethodRow(0);                        // "[1]  Extract Sample Videos"
    RunNewTaskAndWait();
    const CameraTaskRecord& t = Camera()->cameraEngine.task;
    EXPECT_EQ(t.deviceType, 12);
    EXPECT_EQ(t.parseMethod, 1);
    EXPECT_NE(Camera()->cameraEngine.AnalyserOf(CameraAnalyserKind::kDefault), nullptr);
    EXPECT_TRUE(InfoListHas("[12]  [ Papago ] Drive Recorder System"));
    EXPECT_TRUE(InfoListHas("[1]  Extract Sample Videos"));
    ASSERT_EQ(Camera()->cameraEngine.loadedFiles.size(), 1u);

    // Recover Dir of the one date.
    CThriTreeCtrl* tree = Camera()->TreePane()->Tree();
    ASSERT_EQ(tree->topLevelItemCount(), 1);
    ASSERT_EQ(tree->topLevelItem(0)->childCount(), 1);
    CThriTreeCtrl::WriteCheck(tree->topLevelItem(0)->child(0), 1);
    frame_->OnCommand(cmd::RecoverDir);
    ASSERT_TRUE(WaitUntil([&] { return !frame_->IsBusy(); }));
    EXPECT_TRUE(Logged(Line("Recover", "Recover Task Completed")));
    std::vector<fs::path> exported;
    for (const auto& e : fs::recursive_directory_iterator(exportRoot_))
        if (e.is_regular_file()) exported.push_back(e.path());
    ASSERT_EQ(exported.size(), 1u);
    const std::vector<uint8_t> out = fixtures::ReadAll(exported[0].string());
    // The clip as planted, its ftyp size stretched over the header boxes.
    ASSERT_EQ(out.size(), file.size());
    EXPECT_TRUE(std::equal(out.begin() + 4, out.end(), file.begin() + 4));

    // Task Info and the report name the task from the recorder tables.
    QString deviceType, parseType;
    onDialog_ = [&](QDialog& d) {
        if (auto* dlg = qobject_cast<camsalv::CTaskInfoDlg*>(&d)) {
            deviceType = dlg->Edit(camsalv::CTaskInfoDlg::kDeviceType)->text();
            parseType = dlg->Edit(camsalv::CTaskInfoDlg::kParseType)->text();
            return 0;
        }
        return -1;
    };
    frame_->OnCommand(cmd::TaskInfo);
    EXPECT_EQ(deviceType, "[12]  [ Papago ] Drive Recorder System");
    EXPECT_EQ(parseType, "[1]  Extract Sample Videos");
    frame_->OnCommand(cmd::Report);
    ASSERT_TRUE(WaitUntil([&] { return !frame_->IsBusy(); }));
    ASSERT_EQ(opened_.size(), 1);
    const std::string page = fixtures::DecodeUtf16Page(fixtures::ReadAll(opened_[0].toStdString()));
    EXPECT_NE(page.find("[12]  [ Papago ] Drive Recorder System"), std::string::npos);

    // The evidence is only read.
    EXPECT_EQ(fixtures::ReadAll(imagePath_), before);
}

// A folder written by camsalv opens in recsalv as it stands: its numbers are
// named from the recorder tables, and method 14 goes to the camcorder analyser.
TEST_F(RecsalvFrameTest, LoadTaskOfACamsalvFolderReadsItByTheRecorderTables) {
    const std::string folder = work_.File("tasks/from-camsalv");
    {
        CCameraTaskEngine camsalv(&CameraProgram());
        CameraTaskRecord& r = camsalv.task;
        r.parseMethod = 14;  // a default-analyser model in camsalv
        r.deviceType = 43;
        r.streamCode = 2;
        r.blockSize = 512;
        r.length = uint64_t(imageSize_);
        r.taskFolder = folder;
        r.fileType = "MP4";
        r.source = device_;
        fs::create_directories(folder);
        camsalv.ResetCounters();
        ASSERT_EQ(camsalv.fileSet->OpenTaskFiles(CameraTaskFileSet::kOpenCreate), 1);
        ASSERT_TRUE(camsalv.fileSet->WriteTaskHeader());
    }
    onDialog_ = [&](QDialog& d) {
        if (auto* load = qobject_cast<CLoadDlg*>(&d)) {
            load->TaskEdit()->setText(QString::fromStdString(folder));
            load->OnOkClicked();
            return load->result();
        }
        return -1;
    };
    frame_->OnCommand(cmd::LoadTask);
    ASSERT_TRUE(WaitUntil([&] { return !frame_->IsBusy(); }));
    EXPECT_TRUE(Logged(Line("Load", "Load Task Started")));
    EXPECT_TRUE(InfoListHas("[43]  [ Philips ] Law Recorder System"));
    EXPECT_TRUE(InfoListHas("[14]  ZhiMengXing AI"));
    EXPECT_NE(Camera()->cameraEngine.AnalyserOf(CameraAnalyserKind::kCamcorder), nullptr);
    EXPECT_EQ(Camera()->cameraEngine.AnalyserOf(CameraAnalyserKind::kDefault), nullptr);
}

// The default analyser's load counts what the File Mask hides: a card whose one
// clip the mask leaves out says so, not "No files mounted", and the next task
// lists the clip again.
TEST_F(RecsalvFrameTest, AMaskThatHidesTheCardsClipSaysSoAndTheNextTaskListsIt) {
    const std::string clip = fixtures::MakeClip({}, work_.Str(), "clip");
    ASSERT_FALSE(clip.empty());
    ASSERT_TRUE(fixtures::WriteBytesAt(imagePath_, 512 * 9, fixtures::ReadAll(clip)));
    Camera()->SystemListBox()->SetCurSel(12);
    ChooseMethodRow(0);  // "[1]  Extract Sample Videos"
    RunNewTaskAndWait();
    ASSERT_EQ(Camera()->cameraEngine.loadedFiles.size(), 1u);
    const uint8_t fileClass = Camera()->cameraEngine.loadedFiles.begin()->second.fileClass;
    const QString hidden = Line("Load", QStringLiteral("1 file was found; it is in a class the File Mask hides (%1) "
                                                       "and not listed")
                                            .arg(QString::fromLatin1(FileClassName(fileClass))));

    for (const uint8_t mask : {uint8_t(63 & ~fileClass), uint8_t(0)}) {
        SCOPED_TRACE(int(mask));
        onDialog_ = [mask](QDialog& d) {
            auto* dlg = qobject_cast<camsalv::CFileMaskDlg*>(&d);
            if (!dlg) return -1;
            for (int i = 0; i < 6; ++i) dlg->Box(i)->setChecked(mask & (1u << i));
            dlg->OnOk();
            return int(dlg->result());
        };
        frame_->OnClearLog();
        frame_->OnCommand(cmd::FileMask);
        ASSERT_TRUE(WaitUntil([&] { return !frame_->IsBusy(); }));
        EXPECT_TRUE(Camera()->cameraEngine.loadedFiles.empty());
        EXPECT_EQ(CountLogged(hidden), 1);
        EXPECT_FALSE(Logged(Line("Mount", "No files mounted,Please contact the developer")));
    }

    onDialog_ = nullptr;
    taskFolder_ = QString::fromStdString(work_.File("tasks/card2"));
    frame_->OnClearLog();
    RunNewTaskAndWait();
    EXPECT_EQ(Camera()->cameraEngine.loadedFiles.size(), 1u);
    EXPECT_EQ(CountLogged(hidden), 0);
    EXPECT_FALSE(Logged(Line("Parse", "No files found,Please contact the developer")));
}

// camsalv and recsalv hold single-instance names of their own: both start in
// one session, and a second start of either program is refused.
TEST(RecsalvBesideCamsalv, BothRunAndEachRefusesItsSecondStart) {
    QTemporaryDir lockDir;
    ASSERT_TRUE(lockDir.isValid());
    auto start = [&](const CameraProgramProfile& program) {
        CVantorForVideoApp::Options o = CameraAppOptions(program);
        o.lockDir = lockDir.path().toStdString();
        o.hooks.enumerateDrives = [](SourceDeviceList&) {};
        o.hooks.splashMilliseconds = 0;
        o.hooks.versionPollMilliseconds = 5;
        return std::make_unique<CVantorForVideoApp>(std::move(o));
    };
    auto cameras = start(CameraProgram());
    ASSERT_TRUE(cameras->InitInstance());
    auto recorders = start(RecorderProgram());
    ASSERT_TRUE(recorders->InitInstance());
    EXPECT_EQ(cameras->MainFrame()->windowTitle(), "Cameras");
    EXPECT_EQ(recorders->MainFrame()->windowTitle(), "Recorders");
    for (CVantorForVideoApp* app : {cameras.get(), recorders.get()})
        ASSERT_TRUE(WaitUntil([app] { return app->MainFrame()->RunningThreads() == 0; }));
    EXPECT_FALSE(start(RecorderProgram())->InitInstance());
    EXPECT_FALSE(start(CameraProgram())->InitInstance());

    // The programs themselves, started again beside the two: each ends at once.
    for (const char* program : {RECSALV_PATH, CAMSALV_PATH}) {
        SCOPED_TRACE(program);
        QProcess second;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", lockDir.path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        second.setProcessEnvironment(env);
        second.start(QString::fromUtf8(program), {});
        ASSERT_TRUE(second.waitForStarted(10000));
        ASSERT_TRUE(second.waitForFinished(30000));
        EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.exitCode(), 0);
    }
}

}  // namespace
