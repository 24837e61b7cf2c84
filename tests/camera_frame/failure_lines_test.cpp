// What cannot be used says why: a Recover into a folder that cannot take the
// files tells each failed file in red with the system's reason, gives it no
// "Recover" line, and counts what was written and what failed on its last
// line; an empty image chosen is named as empty, not as no choice; a card
// without video says no file was found.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "camera/frame/camera_panes.h"
#include "camera/frame/choice_list.h"
#include "camera/frame/task_wizard_dlg.h"
#include "camera_frame_fixture.h"
#include "fixtures/small_mounts.h"
#include "frame/check_tree.h"
#include "frame/command_ids.h"
#include "fixtures/mp4_files.h"
#include "recorder/recorder_tables.h"

using namespace camera_frame_tests;

namespace {

class CamsalvRecoverFailuresTest : public CameraFrameTest {
protected:
    void RecoverEveryDate() {
        QTreeWidgetItem* root = Camera()->TreePane()->Tree()->topLevelItem(0);
        ASSERT_EQ(root->childCount(), 2);
        CThriTreeCtrl::WriteCheck(root->child(0), 1);
        CThriTreeCtrl::WriteCheck(root->child(1), 1);
        frame_->OnCommand(cmd::RecoverDir);
        ASSERT_TRUE(WaitUntil([this] { return !frame_->IsBusy(); }));
    }
    QColor LastColour() { return LogLines(*frame_).back().colour; }
};

}  // namespace

TEST_F(CamsalvRecoverFailuresTest, ReadOnlyFolderFailsEveryFileAndCountsThem) {
    auto folder = fixtures::SmallMount::ReadOnly();
    if (!folder) GTEST_SKIP() << "no read-only folder: mounting is refused here";
    ChooseMethodRow(0);
    RunNewTaskAndWait();
    exportRoot_ = folder->Path();
    RecoverEveryDate();

    EXPECT_EQ(LogLines(*frame_).back().text, Line("Recover", "Recover Task Completed: 0 of 3 files written, 3 failed"));
    EXPECT_EQ(LastColour(), ColourFromRef(kColourRed));
    for (const PlantedFile& f : PlantedFiles()) {
        const QString path = QString::fromStdString(ExportedPath(f));
        EXPECT_TRUE(Logged(Line("Error", "CreateFile error -> " + path + ": Read-only file system; nothing written")));
        EXPECT_FALSE(Logged(Line("Recover", path)));
    }
}

TEST_F(CamsalvRecoverFailuresTest, FullFolderCountsTheFileThatFitAndThoseThatFailed) {
    // One page: the first file (8 KiB) fails, the second (4 KiB) fits, the
    // third finds no room left.
    const fixtures::FullFolder full(4096);
    ChooseMethodRow(0);
    RunNewTaskAndWait();
    exportRoot_ = full.Path();
    full.Run([this] { RecoverEveryDate(); });

    EXPECT_EQ(LogLines(*frame_).back().text, Line("Recover", "Recover Task Completed: 1 of 3 files written, 2 failed"));
    EXPECT_EQ(LastColour(), ColourFromRef(kColourRed));
    const QString first = QString::fromStdString(ExportedPath(PlantedFiles()[0]));
    EXPECT_TRUE(Logged(Line("Error", "CreateFile error -> " + first + ": " + QString::fromStdString(full.Reason()) +
                                         " after 4096 bytes written; the partial file removed")));
    EXPECT_FALSE(Logged(Line("Recover", first)));
    EXPECT_TRUE(Logged(Line("Recover", QString::fromStdString(ExportedPath(PlantedFiles()[1])))));
    EXPECT_FALSE(Logged(Line("Recover", QString::fromStdString(ExportedPath(PlantedFiles()[2])))));
    EXPECT_EQ(fixtures::ReadAll(ExportedPath(PlantedFiles()[1])), ImageBytes(PlantedFiles()[1].offset, 4096));
}

namespace {

class CamsalvEmptyImageTest : public CameraFrameTest {
protected:
    CamsalvEmptyImageTest() { imageSize_ = 0; }
};

}  // namespace

TEST_F(CamsalvEmptyImageTest, NewTaskAndLoadTaskSayTheImageIsEmpty) {
    ChooseMethodRow(0);
    const QString line = Line("Error", QString::fromStdString("The image " + imagePath_) +
                                           " is empty (0 bytes): nothing to analyse");
    for (int command : {cmd::NewTask, cmd::LoadTask}) {
        SCOPED_TRACE(command);
        frame_->OnClearLog();
        frame_->OnCommand(command);
        EXPECT_EQ(LogLines(*frame_).back().text, line);
        EXPECT_EQ(LogLines(*frame_).back().colour, ColourFromRef(kColourRed));
        EXPECT_TRUE(dialogs_.isEmpty());
        EXPECT_FALSE(frame_->IsBusy());
    }
}

namespace {

class CamsalvReferenceInputTest : public CameraFrameTest {};

void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

}  // namespace

// A reference file that cannot be used is refused with what is wrong with it, and
// a pipe is never opened for reading (it would wait for a writer).
TEST_F(CamsalvReferenceInputTest, ARefusedReferenceSaysWhy) {
    const std::string folder = work_.File("clips.mp4");
    std::filesystem::create_directories(folder);
    const std::string empty = work_.File("empty.mp4");
    WriteFile(empty, "");
    const std::string text = work_.File("notes.mov");
    WriteFile(text, "this is not a movie at all");
    const std::string pipe = work_.File("pipe.mp4");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string good = work_.File("ref.mp4");
    WriteFile(good, std::string("\0\0\0\x18" "ftypisom\0\0\0\0isommp42", 24));
    const struct Case {
        std::string path;
        const char* why;  // null: taken
    } cases[] = {
        {folder, "a folder, not a file"},
        {empty, "empty, 0 bytes"},
        {work_.File("gone.mp4"), "cannot be read"},
        {text, "not an MP4, MOV or 3GP file"},
        {pipe, "not a regular file"},
        {good, nullptr},
    };
    camsalv::qivDragListCtrl list(Camera());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        frame_->OnClearLog();
        const QString path = QString::fromStdString(c.path);
        EXPECT_EQ(list.AddPath(path), c.why == nullptr);
        if (c.why) {
            EXPECT_EQ(LogLines(*frame_).back().text,
                      Line("Error", QStringLiteral("Reference file refused (%1): %2").arg(c.why, path)));
        } else {
            EXPECT_TRUE(LogLines(*frame_).empty());
        }
    }
    EXPECT_EQ(list.Paths(), QStringList{QString::fromStdString(good)});
}

namespace {

// camsalv and recsalv as they run (their tables and real analysers), over a card
// that holds no video.
class CardWithoutVideoTest : public CameraFrameTest,
                             public ::testing::WithParamInterface<const CameraProgramProfile*> {
protected:
    const CameraProgramProfile& Program() const override { return *GetParam(); }
};

}  // namespace

// A card of text, and one of random bytes, read by the sample-videos method and by
// the deep method with a reference clip: the parse says in red that no file was
// found, says nothing else in red, lists nothing, and a Recover after it writes
// nothing; the card is only read.
TEST_P(CardWithoutVideoTest, SaysNoFileWasFoundAndExportsNothing) {
    const std::string clip = fixtures::MakeClip({}, work_.Str(), "clip");
    ASSERT_FALSE(clip.empty()) << "ffmpeg could not make the reference clip";
    references_ = {QString::fromStdString(clip)};
    const QString noFiles = Line("Parse", "No files found,Please contact the developer");
    std::mt19937 rng(95);
    const struct Card {
        const char* what;
        std::function<char(size_t)> byte;
    } cards[] = {
        {"text", [](size_t i) { return "Notes of the day: nothing to report.\n"[i % 37]; }},
        {"random bytes", [&rng](size_t) { return char(rng()); }},
    };
    const struct Method {
        int row;
        const char* name;
    } methods[] = {{0, "[1]  Extract Sample Videos"}, {1, "[2]  Deep Analysis (Recommended)"}};
    int task = 0;
    for (const Card& card : cards) {
        std::string bytes(size_t(imageSize_), '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = card.byte(i);
        std::ofstream(imagePath_, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        for (const Method& method : methods) {
            SCOPED_TRACE(std::string(card.what) + ", " + method.name);
            frame_->OnClearLog();
            ChooseMethodRow(method.row);
            ASSERT_EQ(Camera()->MethodListBox()->item(method.row)->text(), method.name);
            taskFolder_ = QString::fromStdString(work_.File("tasks/t" + std::to_string(task++)));
            ASSERT_NO_FATAL_FAILURE(RunNewTaskAndWait());
            EXPECT_TRUE(Camera()->cameraEngine.loadedFiles.empty());
            EXPECT_EQ(Camera()->TreePane()->Tree()->topLevelItemCount(), 0);
            const auto lines = LogLines(*frame_);
            ASSERT_GE(lines.size(), 2u);
            EXPECT_EQ(lines[lines.size() - 2].text, noFiles);
            EXPECT_EQ(lines.back().text, Line("Parse", "Parse Task Completed"));
            for (const auto& l : lines) {
                if (l.text == noFiles) continue;
                EXPECT_NE(l.colour, ColourFromRef(kColourRed)) << l.text.toStdString();
            }

            frame_->OnCommand(cmd::RecoverDir);
            ASSERT_TRUE(WaitUntil([this] { return !frame_->IsBusy(); }));
            EXPECT_EQ(LogLines(*frame_).back().text, Line("Recover", "no file to recover: the task found none"));
            EXPECT_FALSE(std::filesystem::exists(exportRoot_));
            EXPECT_EQ(fixtures::ReadAll(imagePath_), std::vector<uint8_t>(bytes.begin(), bytes.end()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, CardWithoutVideoTest, ::testing::Values(&CameraProgram(), &RecorderProgram()),
                         [](const auto& info) { return std::string(info.index == 0 ? "camsalv" : "recsalv"); });
