/*
 * Drives camsalv's dialogs directly inside the started fixture frame. It covers the task wizard's
 * range, block, and folder checks, its overwrite question, and the reference list on its second
 * page. It also covers the settings dialog's field checks, the method list that depends on the
 * chosen system, and RowNumber's parsing. Outcomes are read from each dialog's result, from the
 * record the wizard produced, and from error lines in the frame's log.
 */
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <filesystem>
#include <fstream>

#include "camera/frame/camera_dialogs.h"
#include "camera/frame/camera_panes.h"
#include "camera/frame/choice_list.h"
#include "camera/frame/task_wizard_dlg.h"
#include "camera_frame_fixture.h"
#include "frame/command_ids.h"

using namespace camera_frame_tests;

namespace {

class CamsalvDialogTest : public CameraFrameTest {
protected:
    // A record covering the device's first 2048 bytes in 512-byte blocks, with the parse method
    // the test chooses.
    CameraTaskRecord Selected(uint8_t method) {
        CameraTaskRecord r;
        r.source = device_;
        r.start = 0;
        r.length = 2048;
        r.blockSize = 512;
        r.parseMethod = method;
        return r;
    }
};

TEST_F(CamsalvDialogTest, WizardRangeAndBlockChecks) {
    // A block size of 10485760 is accepted and 10485760 + 512 = 10486272 is rejected. A block size
    // of 100 is not a multiple of 512, an empty end is rejected, and a start that is not below the
    // end is rejected.
    struct Case {
        const char* start;
        const char* end;
        const char* block;
        bool accepted;
    } cases[] = {
        {"0", "2048", "512", true},     {"0", "2048", "10485760", true}, {"0", "2048", "10486272", false},
        {"0", "2048", "0", false},      {"0", "2048", "100", false},     {"0", "2048", "-512", false},
        {"5", "5", "512", false},       {"9", "5", "512", false},        {"0", "", "512", false},
    };
    answer_ = true;  // overwrite the folder the first accepted case made
    for (const Case& c : cases) {
        camsalv::CTaskWizardDlg wizard(Camera(), Selected(1), Camera());
        camsalv::CTaskPage1Dlg* p = wizard.Page1();
        p->Edit(camsalv::CTaskPage1Dlg::kTaskPath)->setText(taskFolder_);
        p->Edit(camsalv::CTaskPage1Dlg::kStartSector)->setText(c.start);
        p->Edit(camsalv::CTaskPage1Dlg::kEndSector)->setText(c.end);
        p->Edit(camsalv::CTaskPage1Dlg::kBlockSize)->setText(c.block);
        wizard.OnNext();
        EXPECT_EQ(wizard.result() == QDialog::Accepted, c.accepted) << c.start << " " << c.end << " " << c.block;
        if (c.accepted) {
            // Sector numbers become bytes: with start 0 and end 2048, start is 0 and length is
            // 2048 * 512 = 1048576, while the block size is stored as typed.
            EXPECT_EQ(wizard.Record().start, uint64_t(std::stoll(c.start)) * 512);
            EXPECT_EQ(wizard.Record().length, uint64_t(std::stoll(c.end) - std::stoll(c.start)) * 512);
            EXPECT_EQ(wizard.Record().blockSize, uint32_t(std::stoll(c.block)));
        }
    }
    // Each of the seven rejected cases logs this same line exactly once.
    EXPECT_EQ(CountLogged(Line("Error", "startsec < endsec and blocksize > 0 and blocksize%512 == 0")), 7);
}

TEST_F(CamsalvDialogTest, WizardFolderChecksAndOverwriteQuestion) {
    struct Case {
        QString folder;
        bool accepted;
    } cases[] = {{"", false}, {taskFolder_ + ".", false}, {taskFolder_ + ".v2", true}};
    // An empty folder and a folder ending in "." are rejected with the same error, which is logged
    // twice; the ".v2" folder is accepted and created.
    for (const Case& c : cases) {
        camsalv::CTaskWizardDlg wizard(Camera(), Selected(1), Camera());
        wizard.Page1()->Edit(camsalv::CTaskPage1Dlg::kTaskPath)->setText(c.folder);
        wizard.OnNext();
        EXPECT_EQ(wizard.result() == QDialog::Accepted, c.accepted) << c.folder.toStdString();
    }
    EXPECT_EQ(CountLogged(Line("Error", "Please set task task path")), 2);
    // The folder exists now: Cancel to the question keeps the wizard open.
    answer_ = false;
    // The ".v2" folder now exists, so the wizard asks whether to overwrite it, and answer_ set to
    // false cancels that question.
    camsalv::CTaskWizardDlg again(Camera(), Selected(1), Camera());
    again.Page1()->Edit(camsalv::CTaskPage1Dlg::kTaskPath)->setText(taskFolder_ + ".v2");
    again.OnNext();
    EXPECT_NE(again.result(), QDialog::Accepted);
    EXPECT_TRUE(asked_.contains("System|Do you want to overwrite previous task,ok->overwrite"));
}

TEST_F(CamsalvDialogTest, ReferenceListRowsNamesAndRemoval) {
    camsalv::CTaskWizardDlg wizard(Camera(), Selected(2), Camera());
    EXPECT_EQ(wizard.NextButton()->text(), "Next >>");
    camsalv::qivDragListCtrl* list = wizard.Page2()->List();
    // Each file holds only an 8-byte box header, which is enough for the list to take it; the
    // extensions' letter case varies.
    const std::string movie("\0\0\0\x08wide", 8);
    std::vector<QString> paths;
    for (const char* name : {"a.mp4", "B.MOV", "c.3gp", "d.Mp4"}) {
        const std::string p = work_.File(name);
        std::ofstream(p, std::ios::binary) << movie;
        paths.push_back(QString::fromStdString(p));
    }
    // Five drops of four distinct paths give four rows, because the repeated path is not added
    // twice.
    list->DropPaths({paths[0], paths[1], paths[0], paths[2], paths[3]});
    ASSERT_EQ(list->topLevelItemCount(), 4);
    // Rows 1 and 2 checked alone are removed; the rest keep their numbers.
    wizard.Page2()->OnUnmarkAll();
    list->topLevelItem(1)->setCheckState(0, Qt::Checked);
    list->topLevelItem(2)->setCheckState(0, Qt::Checked);
    wizard.Page2()->OnRemoveFiles();
    ASSERT_EQ(list->topLevelItemCount(), 2);
    // The remaining rows keep their original numbers, 0 and 3, rather than being renumbered.
    EXPECT_EQ(list->topLevelItem(0)->text(0), "0");
    EXPECT_EQ(list->topLevelItem(1)->text(0), "3");
    // Unchecked rows are taken as well.
    wizard.Page1()->Edit(camsalv::CTaskPage1Dlg::kTaskPath)->setText(taskFolder_);
    wizard.OnNext();
    wizard.OnNext();
    ASSERT_EQ(wizard.result(), QDialog::Accepted);
    // After Unmark All, both remaining rows are unchecked, yet both are returned as sample files
    // in row order.
    EXPECT_EQ(wizard.SampleFiles(), (std::vector<std::string>{paths[0].toStdString(), paths[3].toStdString()}));
}

TEST_F(CamsalvDialogTest, SettingsChecksReportTheFirstFailingField) {
    // Each field is tested just inside and just outside its limits. The last case breaks two
    // fields, and only the first field's message is expected.
    struct Case {
        const char* maxLines;
        const char* videoInfo;
        const char* audioInfo;
        const char* metaloop;
        const char* packed;
        const char* error;  // null: accepted
    } cases[] = {
        {"1000", "5", "0", "1", "62914561", nullptr},
        {"100000", "104857600", "10485760", "64", "62914561", nullptr},
        {"999", "5", "0", "1", "62914561", "MaxLine>=1000 and MaxLine<=100000"},
        {"100001", "5", "0", "1", "62914561", "MaxLine>=1000 and MaxLine<=100000"},
        {"1000", "4", "0", "1", "62914561", "Please set videosize >=5 BYTES and <= 100MB"},
        {"1000", "5", "10485761", "1", "62914561", "Please set audiosize <= 10MB"},
        {"1000", "5", "0", "65", "62914561", "Please set metaloop >=1 and <= 64"},
        {"1000", "5", "0", "1", "62914560", "Please set packedsize > 62914560"},
        {"999", "4", "0", "1", "62914561", "MaxLine>=1000 and MaxLine<=100000"},
    };
    for (const Case& c : cases) {
        // Settings are reset to their defaults each time, so a rejected case can check that
        // maxLines still holds its default of 10000.
        Camera()->CameraSettings() = CameraScanSettings();
        camsalv::CSettingDlg dialog(Camera(), Camera());
        dialog.Edit(camsalv::CSettingDlg::kMaxLines)->setText(c.maxLines);
        dialog.Edit(camsalv::CSettingDlg::kVideoInfo)->setText(c.videoInfo);
        dialog.Edit(camsalv::CSettingDlg::kAudioInfo)->setText(c.audioInfo);
        dialog.Edit(camsalv::CSettingDlg::kMetaloop)->setText(c.metaloop);
        dialog.Edit(camsalv::CSettingDlg::kPackedSize)->setText(c.packed);
        // With the packed box unchecked, packedOutput comes back as 0, yet the packed size is
        // still checked: 62914560 is rejected.
        dialog.PackedBox()->setChecked(false);
        // Counting the lines first proves that a rejected case adds exactly one error line, and
        // that it is the first failing field's line.
        const int before = int(LogLines(*frame_).size());
        dialog.OnOk();
        if (c.error) {
            EXPECT_NE(dialog.result(), QDialog::Accepted) << c.error;
            EXPECT_EQ(int(LogLines(*frame_).size()), before + 1);
            EXPECT_EQ(LogLines(*frame_).back().text, Line("Error", c.error));
            EXPECT_EQ(Camera()->CameraSettings().maxLines, 10000u);
        } else {
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
            EXPECT_EQ(Camera()->CameraSettings().maxLines, uint32_t(std::stoul(c.maxLines)));
            EXPECT_EQ(Camera()->CameraSettings().packedOutput, 0);
        }
    }
}

TEST_F(CamsalvDialogTest, MethodListFollowsTheSystem) {
    struct Case {
        int system;
        int rows;
        const char* firstRow;  // prefix of row 0
        int selected;
    } cases[] = {{0, 2, "[1]", 1},  {1, 13, "[3]", -1}, {7, 1, "[42]", 0}, {9, 2, "[1]", 1},
                 {28, 5, "[43]", -1}, {41, 1, "[48]", 0}};
    // Choosing a system rebuilds the method list; the expected selection varies by system, with -1
    // meaning no row is selected.
    camsalv::qivListBox* methods = Camera()->MethodListBox();
    for (const Case& c : cases) {
        Camera()->SystemListBox()->SetCurSel(c.system);
        ASSERT_EQ(methods->count(), c.rows) << c.system;
        EXPECT_TRUE(methods->item(0)->text().startsWith(c.firstRow)) << c.system;
        EXPECT_EQ(methods->CurSel(), c.selected) << c.system;
    }
    // The system list has 42 rows.
    EXPECT_EQ(Camera()->SystemListBox()->count(), 42);
}

TEST(CamsalvRowNumber, ReadsTheNumberInTheFirstBrackets) {
    struct Case {
        const char* text;
        int number;
    } cases[] = {{"[7]  [ BlackMagic ] Digital Cameras System", 7}, {"[42]  BlackMagic(MP4)", 42},
                 {"[ 12]x", 12}, {"[x] y", 0}, {"no brackets", 0}, {"[-3]", -3}, {"[99999999999]", 0x7FFFFFFF}};
    // Blanks inside the brackets are skipped, a non-number or missing brackets gives 0, a minus
    // sign is kept, and a value too large for an int gives 0x7FFFFFFF.
    for (const Case& c : cases) EXPECT_EQ(camsalv::RowNumber(QString::fromLatin1(c.text)), c.number) << c.text;
}

}  // namespace
