/*
 * Builds three Qt dialogs of the camera frame: a File Mask picker, a settings editor and a
 * read-only task information view. The mask dialog shows one box for each completeness-class bit
 * and rebuilds the mask when OK is pressed. The settings dialog checks every number before it
 * writes anything into the frame's camera settings. If a check fails, it logs the first failed
 * rule in red instead. The information dialog reads the engine's task record and its source device
 * once, when it is built.
 */
#include "camera/frame/camera_dialogs.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTabWidget>
#include <QVBoxLayout>

#include "camera/frame/camera_main_frame.h"
#include "frame/command_ids.h"
#include "frame/dialog_buttons.h"
#include "frame/new_task_dlg.h"
#include "frame/setting_dlg.h"

namespace camsalv {

CFileMaskDlg::CFileMaskDlg(CCameraMainFrame* frame, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("FileMask"));
    auto* layout = new QVBoxLayout(this);
    auto* group = new QGroupBox(QStringLiteral("State"), this);
    auto* boxes = new QVBoxLayout(group);
    const uint8_t mask = frame->cameraEngine.fileStateMask;
    // Box i stands for bit 1 << i, so the box labels follow FileClassName. For example, a mask of
    // 5 checks "0-100%" and "20-50%".
    for (int i = 0; i < 6; ++i) {
        boxes_[i] = new QCheckBox(QString::fromLatin1(FileClassName(uint8_t(1u << i))), group);
        boxes_[i]->setObjectName(QStringLiteral("box%1").arg(kFirstBox + i));
        boxes_[i]->setChecked(mask & (1u << i));
        boxes->addWidget(boxes_[i]);
    }
    layout->addWidget(group);
    QPushButton* ok = nullptr;
    layout->addLayout(MakeOkCancelRow(this, &ok));
    connect(ok, &QPushButton::clicked, this, &CFileMaskDlg::OnOk);
}

// The mask is rebuilt from the boxes alone, and no box checked gives 0. The result stays in mask_;
// the engine's fileStateMask is not changed here.
void CFileMaskDlg::OnOk() {
    mask_ = 0;
    for (int i = 0; i < 6; ++i)
        if (boxes_[i]->isChecked()) mask_ |= uint8_t(1u << i);
    accept();
}

CSettingDlg::CSettingDlg(CCameraMainFrame* frame, QWidget* parent) : QDialog(parent), frame_(frame) {
    setWindowTitle(QStringLiteral("Setting"));
    const CameraScanSettings& s = frame->CameraSettings();
    auto* layout = new QVBoxLayout(this);
    tabs_ = new QTabWidget(this);
    auto* normal = new QWidget;
    auto* form = new QFormLayout(normal);
    // Only digits pass the validator, so no field can hold a sign. An empty field fails toLongLong
    // and reads as -1 in OnOk.
    auto* digits = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this);
    auto addEdit = [&](int id, const QString& text, bool numeric) {
        auto* edit = new QLineEdit(text, normal);
        edit->setObjectName(QStringLiteral("edit%1").arg(id));
        if (numeric) edit->setValidator(digits);
        edits_[id] = edit;
        return edit;
    };
    auto* tmp = addEdit(kTmpPath, QString::fromStdString(s.taskRoot), false);
    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(tmp, 1);
    auto* browse = new QPushButton(QStringLiteral("..."), normal);
    pathRow->addWidget(browse);
    form->addRow(QStringLiteral("TmpPath:"), pathRow);
    form->addRow(QStringLiteral("MaxLines:"), addEdit(kMaxLines, QString::number(s.maxLines), true));
    form->addRow(QStringLiteral("Metaloop:"), addEdit(kMetaloop, QString::number(s.metaloop), true));
    form->addRow(QStringLiteral("VideoInfo:"), addEdit(kVideoInfo, QString::number(s.videoInfo), true));
    packed_ = new QCheckBox(QStringLiteral("PackedSize:"), normal);
    packed_->setChecked(s.packedOutput == 1);
    form->addRow(packed_, addEdit(kPackedSize, QString::number(s.packedSize), true));
    form->addRow(QStringLiteral("AudioInfo:"), addEdit(kAudioInfo, QString::number(s.audioInfo), true));
    tabs_->addTab(normal, QStringLiteral("Normal"));
    // Only the checksum flags go into a fresh ScanSettings for the shared checksum page; its other
    // fields keep their defaults.
    ScanSettings shared;
    shared.checksumFlags = s.checksumFlags;
    checkSum_ = new CSetCheckSumDlg(shared);
    tabs_->addTab(checkSum_, QStringLiteral("CheckSum"));
    layout->addWidget(tabs_);
    QPushButton* ok = nullptr;
    layout->addLayout(MakeOkCancelRow(this, &ok));
    connect(ok, &QPushButton::clicked, this, &CSettingDlg::OnOk);
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString path = BrowseForFolder(*frame_, this);
        // An empty result from the folder picker leaves the TmpPath text as it was.
        if (!path.isEmpty()) edits_[kTmpPath]->setText(path);
    });
}

// Returns null for an id that has no edit.
QLineEdit* CSettingDlg::Edit(int id) const {
    auto it = edits_.find(id);
    return it == edits_.end() ? nullptr : it->second;
}

void CSettingDlg::OnOk() {
    // Text that does not parse as a whole number gives -1, and each range check below rejects -1.
    auto number = [this](int id) {
        bool ok = false;
        const qint64 v = edits_[id]->text().trimmed().toLongLong(&ok);
        return ok ? v : qint64(-1);
    };
    const qint64 maxLines = number(kMaxLines), videoInfo = number(kVideoInfo), audioInfo = number(kAudioInfo),
                 metaloop = number(kMetaloop), packedSize = number(kPackedSize);
    // The checks run in this order and only the first failure is logged. Nothing is stored and the
    // dialog stays open. For example, MaxLines 500 together with Metaloop 0 logs only the MaxLine
    // text.
    const char* error = nullptr;
    if (maxLines < 1000 || maxLines > 100000)
        error = "MaxLine>=1000 and MaxLine<=100000";
    else if (videoInfo < 5 || videoInfo > 104857600)
        error = "Please set videosize >=5 BYTES and <= 100MB";
    else if (audioInfo < 0 || audioInfo > 10485760)
        error = "Please set audiosize <= 10MB";
    else if (metaloop < 1 || metaloop > 64)
        error = "Please set metaloop >=1 and <= 64";
    else if (packedSize <= 62914560)
        error = "Please set packedsize > 62914560";
    else if (edits_[kTmpPath]->text().isEmpty())
        error = "Please set Mempath";
    if (error) {
        frame_->WriteLog(QStringLiteral("Error"), QString::fromLatin1(error), kColourRed);
        return;
    }
    // This is reached only after every check passed. The packed flag and the checksum boxes are
    // copied without any check.
    CameraScanSettings& s = frame_->CameraSettings();
    s.packedOutput = packed_->isChecked() ? 1 : 0;
    for (int i = 0; i < kChecksumCount; ++i) s.checksumFlags[i] = checkSum_->Box(i)->isChecked() ? 1 : 0;
    s.metaloop = uint32_t(metaloop);
    s.videoInfo = uint32_t(videoInfo);
    s.audioInfo = uint32_t(audioInfo);
    s.maxLines = uint32_t(maxLines);
    s.packedSize = uint64_t(packedSize);
    s.taskRoot = edits_[kTmpPath]->text().toStdString();
    // The log keeps as many lines as the setting says.
    frame_->Settings().maxLines = int(maxLines);
    accept();
}

// With no source device, the name is empty, the number shows #0 and the size shows 0. Sizes and
// sectors are byte counts divided by 512, so a start of 1048576 shows StartSector 2048. EndSector
// uses End(), which holds at the largest offset when start + length would wrap. Stream codes other
// than 2 and 3 show Unknown.
CTaskInfoDlg::CTaskInfoDlg(CCameraMainFrame* frame, QWidget* parent) : CInfoRowsDlg(parent) {
    setWindowTitle(QStringLiteral("TaskInfo"));
    const CCameraTaskEngine& e = frame->cameraEngine;
    const CameraTaskRecord& t = e.task;
    const SourceDevice* d = t.source.get();
    const QString code = t.streamCode == 2 ? QStringLiteral("H264") : t.streamCode == 3 ? QStringLiteral("H265")
                                                                                       : QStringLiteral("Unknown");
    AddRows(
        {
            {kDeviceName, "DeviceName\uFF1A", d ? DeviceFieldText(d->name) : QString()},
            {kSerialNumber, "SerialNumber\uFF1A", DeviceSerialText(d)},
            {kDeviceNumber, "DeviceNumber\uFF1A", QStringLiteral("#%1").arg(d ? d->number : 0)},
            {kDeviceSize, "DeviceSize\uFF1A", QString::number(d ? d->size / 512 : 0)},
            {kDeviceType, "DeviceType\uFF1A", QString::fromStdString(e.Profile().deviceTypeName(t.deviceType))},
            {kParseType, "ParseType\uFF1A", QString::fromStdString(e.Profile().parseMethodName(t.parseMethod))},
            {kStartSector, "StartSector\uFF1A", QString::number(t.start / 512)},
            {kEndSector, "EndSector\uFF1A", QString::number(t.End() / 512)},
            {kTaskPath, "TaskPath\uFF1A", QString::fromStdString(t.taskFolder)},
            {kBlockSize, "BlockSize\uFF1A", QString::number(t.blockSize)},
            {kCodeType, "CodeType\uFF1A", code},
        },
        360);
}

}  // namespace camsalv
