/*
 * Tests the Setting dialog through the frame's command. A runModal hook stands in for the modal
 * loop: it counts each CSettingDlg it is given, lets the test read or fill the dialog through
 * fill_, and returns the dialog's result. Calling OnOkClicked validates the Normal page and stores
 * into the frame's ScanSettings; a fill that skips it acts as Cancel. The tests cover the defaults
 * shown, each validation rule and its log line, values that come back on the next opening, and the
 * task root that New Task proposes.
 */
#include <QCheckBox>
#include <QDate>
#include <QLineEdit>
#include <QMenu>
#include <QRadioButton>
#include <QTabWidget>

#include "common/text_utils.h"
#include "fixtures/test_support.h"
#include "frame/commands.h"
#include "frame/log_view.h"
#include "frame/new_task_dlg.h"
#include "frame/setting_dlg.h"
#include "frame_fixture.h"
#include "platform/task_file.h"

namespace {

// Drops the last two characters of the formatted line so it matches the text stored for a log
// line.
QString Line(const QString& category, const QString& text) { return LogLineFormat(category, text).chopped(2); }

// The Setting command opens the dialog; the test fills it and presses Ok.
class SettingTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        FrameHooks hooks;
        hooks.runModal = [this](QDialog& dialog) {
            auto* s = qobject_cast<CSettingDlg*>(&dialog);
            // Any other dialog is rejected without being shown to the test.
            if (!s) return int(QDialog::Rejected);
            ++opened_;
            if (fill_) fill_(*s);
            // If fill_ never called OnOkClicked, this is the result the dialog already had, which
            // the Cancel case relies on.
            return s->result();
        };
        Start(std::move(hooks));
    }
    QString Text(CSettingDlg& s, int id) { return s.Normal()->Edit(id)->text(); }
    void Set(CSettingDlg& s, int id, const QString& text) { s.Normal()->Edit(id)->setText(text); }

    int opened_ = 0;
    std::function<void(CSettingDlg&)> fill_;
};

}  // namespace

TEST_F(SettingTest, DefaultsAreShownOnBothPages) {
    std::map<int, QString> shown;
    // Each flag starts as the opposite of what is expected, so a fill_ that never runs fails every
    // check.
    bool readOnly = false, exception = true, add = true, subtract = true, anyChecksum = true;
    QStringList tabs;
    fill_ = [&](CSettingDlg& s) {
        for (int id : {CSetNormalDlg::kTaskPath, CSetNormalDlg::kYearStart, CSetNormalDlg::kYearEnd,
                       CSetNormalDlg::kExceptionValue, CSetNormalDlg::kMaxLines, CSetNormalDlg::kFileSize})
            shown[id] = Text(s, id);
        readOnly = s.Normal()->Box(CSetNormalDlg::kReadOnly)->isChecked();
        exception = s.Normal()->Box(CSetNormalDlg::kException)->isChecked();
        add = s.Normal()->Radio(CSetNormalDlg::kAdd)->isChecked();
        subtract = s.Normal()->Radio(CSetNormalDlg::kSubtract)->isChecked();
        anyChecksum = false;
        for (int i = 0; i < kChecksumCount; ++i) anyChecksum |= s.CheckSum()->Box(i)->isChecked();
        for (int i = 0; i < s.Tabs()->count(); ++i) tabs << s.Tabs()->tabText(i);
    };
    ASSERT_TRUE(frame_->Menu("Setting")->actions().contains(frame_->Action(cmd::Setting)));
    frame_->Action(cmd::Setting)->trigger();
    ASSERT_EQ(opened_, 1);
    // The current year is read again here, so the expected end year is the one the dialog showed.
    const std::map<int, QString> want = {
        {CSetNormalDlg::kTaskPath, QString::fromStdString(platform::DefaultTaskRoot())},
        {CSetNormalDlg::kYearStart, "2010"},
        {CSetNormalDlg::kYearEnd, QString::number(QDate::currentDate().year())},
        {CSetNormalDlg::kExceptionValue, "0"},
        {CSetNormalDlg::kMaxLines, "10000"},
        {CSetNormalDlg::kFileSize, "524288"},
    };
    EXPECT_EQ(shown, want);
    EXPECT_TRUE(readOnly);
    EXPECT_FALSE(exception || add || subtract || anyChecksum);
    EXPECT_EQ(tabs, (QStringList{"Normal", "CheckSum"}));
}

TEST_F(SettingTest, EachNormalPageRuleRefusesItsBadValueAndStoresNothing) {
    const QString year = "Please set year frame ->  start <= end";
    const QString lines = "MaxLine>=1000 and MaxLine<=100000";
    const QString path = "Please set Mempath";
    fixtures::TempDir root;
    const QString good = QString::fromStdString(root.File("cases"));
    // The rules run in order: years, then MaxLine in 1000..100000, then a non-empty task path.
    // Only the first failing rule is logged, and "99999999999" and "" are refused as max lines.
    const struct {
        const char* start;
        const char* end;
        const char* maxLines;
        QString taskRoot;
        QString refusal;  // "" accepted
    } cases[] = {
        {"2015", "2012", "10000", good, year},
        {"2015", "2012", "999", "", year},  // the first failing rule is the one logged
        {"2010", "2022", "999", good, lines},
        {"2010", "2022", "100001", good, lines},
        {"2010", "2022", "99999999999", good, lines},
        {"2010", "2022", "", good, lines},
        {"2010", "2022", "100001", "", lines},
        {"2010", "2022", "1000", "", path},
        {"2010", "2022", "1000", good, ""},
        {"2012", "2012", "100000", good, ""},
        {"0", "2021", "5000", good, ""},
    };
    for (const auto& c : cases) {
        // A copy taken before the dialog, so a refused case can prove that every field was left
        // alone.
        const ScanSettings before = frame_->Settings();
        frame_->OnClearLog();
        int result = -1;
        fill_ = [&](CSettingDlg& s) {
            Set(s, CSetNormalDlg::kYearStart, c.start);
            Set(s, CSetNormalDlg::kYearEnd, c.end);
            Set(s, CSetNormalDlg::kMaxLines, c.maxLines);
            Set(s, CSetNormalDlg::kFileSize, "4096");
            Set(s, CSetNormalDlg::kTaskPath, c.taskRoot);
            // Box 11 is checked in every case, so a refusal must also leave the checksum flags
            // untouched.
            s.CheckSum()->Box(11)->setChecked(true);
            s.OnOkClicked();
            result = s.result();
        };
        frame_->OnCommand(cmd::Setting);
        const ScanSettings& after = frame_->Settings();
        const std::string label = std::string(c.start) + "/" + c.end + "/" + c.maxLines + "/" + c.taskRoot.toStdString();
        if (!c.refusal.isEmpty()) {
            EXPECT_NE(result, int(QDialog::Accepted)) << label;
            const auto logged = LogLines(*frame_);
            ASSERT_EQ(logged.size(), 1u) << label;
            EXPECT_EQ(logged[0].text, Line("Error", c.refusal)) << label;
            EXPECT_EQ(logged[0].colour, ColourFromRef(kColourRed));
            EXPECT_EQ(after.yearStart, before.yearStart) << label;
            EXPECT_EQ(after.yearEnd, before.yearEnd) << label;
            EXPECT_EQ(after.maxLines, before.maxLines) << label;
            EXPECT_EQ(after.minFileSize, before.minFileSize) << label;
            EXPECT_EQ(after.taskRoot, before.taskRoot) << label;
            EXPECT_EQ(after.checksumFlags, before.checksumFlags) << label;
        } else {
            EXPECT_EQ(result, int(QDialog::Accepted)) << label;
            EXPECT_EQ(after.yearStart, std::atoi(c.start)) << label;
            EXPECT_EQ(after.yearEnd, std::atoi(c.end)) << label;
            EXPECT_EQ(after.maxLines, std::atoi(c.maxLines)) << label;
            EXPECT_EQ(after.minFileSize, 4096) << label;
            EXPECT_EQ(after.taskRoot, good.toStdString()) << label;
            EXPECT_EQ(after.checksumFlags[11], 1) << label;
            // An accepted task root is created as a folder on disk.
            EXPECT_TRUE(std::filesystem::is_directory(good.toStdString()));
        }
    }
    // Start 0 is shown as 2000 the next time.
    QString shownStart;
    // Reads only, so this opening stores nothing.
    fill_ = [&](CSettingDlg& s) { shownStart = Text(s, CSetNormalDlg::kYearStart); };
    frame_->OnCommand(cmd::Setting);
    // The start year 0 stored by the last case is shown as 2000.
    EXPECT_EQ(shownStart, "2000");
}

TEST_F(SettingTest, OffsetExceptionAndChecksumsComeBackAsStored) {
    fill_ = [&](CSettingDlg& s) {
        s.Normal()->Radio(CSetNormalDlg::kSubtract)->click();
        Set(s, CSetNormalDlg::kSubtractSeconds, "3600");
        s.Normal()->Box(CSetNormalDlg::kException)->setChecked(true);
        Set(s, CSetNormalDlg::kExceptionValue, "77");
        for (int i : {0, 16}) s.CheckSum()->Box(i)->setChecked(true);
        s.OnOkClicked();
    };
    frame_->OnCommand(cmd::Setting);
    // s refers to the frame's stored settings, so after each later dialog it holds the new values.
    const ScanSettings& s = frame_->Settings();
    // Subtract stores its seconds as a negative offset.
    EXPECT_EQ(s.dateTimeOffset, -3600);
    EXPECT_EQ(s.exceptionFlag, 1);
    EXPECT_EQ(s.exceptionValue, 77);
    EXPECT_EQ(s.checksumFlags[0] + s.checksumFlags[16], 2);
    EXPECT_EQ(s.yearEnd, QDate::currentDate().year());  // the shown year, not 0

    bool subtract = false, addEnabled = true, subtractEnabled = false;
    QString seconds;
    std::vector<bool> boxes;
    fill_ = [&](CSettingDlg& d) {
        subtract = d.Normal()->Radio(CSetNormalDlg::kSubtract)->isChecked();
        // With Subtract chosen on reopening, the Add seconds field is disabled and the Subtract
        // field is enabled.
        addEnabled = d.Normal()->Edit(CSetNormalDlg::kAddSeconds)->isEnabled();
        subtractEnabled = d.Normal()->Edit(CSetNormalDlg::kSubtractSeconds)->isEnabled();
        seconds = Text(d, CSetNormalDlg::kSubtractSeconds);
        for (int i = 0; i < kChecksumCount; ++i) boxes.push_back(d.CheckSum()->Box(i)->isChecked());
        // Clearing every box switches the checksums off; Add replaces the offset.
        for (int i = 0; i < kChecksumCount; ++i) d.CheckSum()->Box(i)->setChecked(false);
        d.Normal()->Radio(CSetNormalDlg::kAdd)->click();
        Set(d, CSetNormalDlg::kAddSeconds, "60");
        d.OnOkClicked();
    };
    frame_->OnCommand(cmd::Setting);
    EXPECT_TRUE(subtract);
    EXPECT_FALSE(addEnabled);
    EXPECT_TRUE(subtractEnabled);
    EXPECT_EQ(seconds, "3600");
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), true), 2);
    EXPECT_TRUE(boxes[0] && boxes[16]);
    // All boxes cleared leaves no checksum switched on.
    EXPECT_FALSE(s.AnyChecksum());
    EXPECT_EQ(s.dateTimeOffset, 60);

    // Cancel stores nothing.
    fill_ = [&](CSettingDlg& d) { Set(d, CSetNormalDlg::kMaxLines, "2000"); };
    // The fill changes MaxLine but never presses Ok, so the stored 10000 remains.
    frame_->OnCommand(cmd::Setting);
    EXPECT_EQ(s.maxLines, 10000);
}

TEST_F(SettingTest, NewTaskProposesAFolderUnderTheStoredTaskRoot) {
    fixtures::TempDir root;
    fill_ = [&](CSettingDlg& s) {
        Set(s, CSetNormalDlg::kTaskPath, QString::fromStdString(root.File("cases")));
        s.OnOkClicked();
    };
    frame_->OnCommand(cmd::Setting);
    TaskRecord r;
    auto device = std::make_shared<SourceDevice>();
    device->serial = "WD-9";
    r.sourceDevice = device;
    r.videoType = 45;
    r.length = 100;
    CNewTaskDlg dlg(frame_, r, frame_);
    // The proposed task path is the stored root followed by "/" and the device serial.
    EXPECT_EQ(dlg.Edit(CNewTaskDlg::kTaskPath)->text(), QString::fromStdString(root.File("cases") + "/WD-9"));
}
