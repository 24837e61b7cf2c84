/*
 * Fixture for frame tests that run tasks on an image. SetUp makes an image SourceDevice from the
 * image fixture and a TaskSelection naming system 45 and deep analysis. Restart then starts the
 * program with hooks that return that selection, answer dialogs through Answer and record each
 * document opened. Tests set the answer fields (taskFolder_, exportRoot_, overwrite_, onDialog_,
 * browserStarts_) before a command. They read results through the log helpers, OutputPath and
 * Planted.
 */
#pragma once
#include <QDialog>
#include <QLineEdit>
#include <QRadioButton>
#include <functional>

#include "fixtures/family_task_run.h"
#include "fixtures/sxcctv_image.h"
#include "frame/commands.h"
#include "frame/export_dlg.h"
#include "frame/file_list_view.h"
#include "frame/log_view.h"
#include "frame/new_task_dlg.h"
#include "frame_fixture.h"

namespace fixtures {

// A log line as the Log window shows it.
inline QString Line(const QString& category, const QString& text) {
    // Drops the last two characters of LogLineFormat's result, so the string compares equal to a
    // LogLine's text.
    return LogLineFormat(category, text).chopped(2);
}

// A started program with an SXCCTV image selected in the Device window, system
// 45 and deep analysis chosen; the task and export dialogs answered with OK.
class SxcctvFrameTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        ASSERT_TRUE(image_.ok()) << "ffmpeg could not make the test stream";
        device_ = std::make_shared<SourceDevice>();
        device_->kind = kSourceKindImage;
        device_->name = image_.image->Path();
        device_->serial = "sxcctv";
        device_->number = 10;
        device_->size = image_.size;
        selection_ = {device_, 0, image_.size / 512, 0x100000, 0, 45, 1};

        Restart();
    }

    // Starts the program (again, as a later run would).
    void Restart() {
        // Ends the previous program before starting the next, as a later run would.
        app_.reset();
        FrameHooks hooks;
        hooks.selectionProvider = [this] { return selection_; };
        hooks.runModal = [this](QDialog& dialog) { return Answer(dialog); };
        hooks.openDocument = [this](const QString& path) {
            opened_ << path;
            return browserStarts_;
        };
        Start(std::move(hooks));
        // Set after Start, so start-up itself ran with the settings it loaded; minFileSize 0 keeps
        // any recording from being hidden by size.
        frame_->Settings().taskRoot = work_.File("tasks");
        frame_->Settings().minFileSize = 0;
        frame_->Settings().checksumFlags[11] = 1;  // MD5
    }

    // New Task and Export dialogs are filled and confirmed here, and others go to onDialog_.
    // Returning result() reports what OK did: it stays Rejected when OK refuses, and a dialog
    // nobody answers returns its initial Rejected.
    int Answer(QDialog& dialog) {
        if (auto* task = qobject_cast<CNewTaskDlg*>(&dialog)) {
            dialogs_ << "NewTask";
            proposedFolder_ = task->Edit(CNewTaskDlg::kTaskPath)->text();
            if (!taskFolder_.isEmpty()) task->Edit(CNewTaskDlg::kTaskPath)->setText(taskFolder_);
            task->OnOkClicked();
        } else if (auto* recover = qobject_cast<CExportDlg*>(&dialog)) {
            dialogs_ << "Recover";
            shownFolder_ = recover->PathEdit()->text();
            recover->PathEdit()->setText(QString::fromStdString(exportRoot_));
            (overwrite_ ? recover->OverwriteButton() : recover->SkipButton())->setChecked(true);
            recover->OnOkClicked();
        } else if (onDialog_) {
            return onDialog_(dialog);
        }
        return dialog.result();
    }

    bool Logged(const QString& line) {
        for (const auto& l : LogLines(*frame_))
            if (l.text == line) return true;
        return false;
    }
    int CountLogged(const QString& line) {
        int n = 0;
        for (const auto& l : LogLines(*frame_)) n += l.text == line;
        return n;
    }

    // Where Recover writes a loaded recording, and the bytes the image holds for it.
    std::string OutputPath(const PlantedRecording& want) {
        // Empty when no loaded file has the recording's channel and start time. Otherwise the path
        // is exportRoot_/channelN/<date>/<start>-<end>#<runOffset>.dav, in the engine's own date
        // and time formats.
        for (const auto& [key, file] : frame_->engine.files)
            if (file.channel == want.channel && file.startTime == want.startTime)
                return exportRoot_ + "/channel" + std::to_string(want.channel) + "/" +
                       frame_->engine.FormatFileDate(want.startTime) + "/" +
                       frame_->engine.FormatFileTime(want.startTime) + "-" +
                       frame_->engine.FormatFileTime(want.endTime) + "#" + std::to_string(file.runOffset) + ".dav";
        return {};
    }
    std::vector<uint8_t> Planted(const PlantedRecording& want) { return RecordingBytes(*image_.image, want); }

    void Recover(int command) {
        // Recover Marked goes through the file list view's own handler and other commands through
        // the frame; either way the call returns only once the worker is idle.
        if (command == cmd::RecoverMarked)
            FileListView(*frame_)->OnCommand(cmd::RecoverMarked);
        else
            frame_->OnCommand(command);
        ASSERT_TRUE(WaitUntil([this] { return !frame_->IsBusy(); }));
    }

    SxcctvImage image_;
    TempDir work_;
    std::shared_ptr<SourceDevice> device_;
    TaskSelection selection_;
    QStringList dialogs_;
    QString proposedFolder_;
    QString shownFolder_;
    // Uses work_, declared above it; members are initialized in declaration order.
    std::string exportRoot_ = work_.File("recovered");
    bool overwrite_ = false;
    QString taskFolder_;                          // typed into New Task's path when set
    std::function<int(QDialog&)> onDialog_;       // answers every other dialog
    QStringList opened_;                          // files opened for the user
    bool browserStarts_ = true;                   // whether a program starts for them
};


}  // namespace fixtures
