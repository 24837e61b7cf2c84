#pragma once
#include <QDialog>
#include <QString>
#include <array>
#include <map>

#include "frame/task_commands.h"

class QCheckBox;
class QLineEdit;
class QTabWidget;
class CCameraMainFrame;
class CSetCheckSumDlg;

namespace camsalv {

// File Mask: which completeness classes the next load lists.
class CFileMaskDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kFirstBox = 1309;  // 1309 "0-100%" to 1314 "90-100%"
    explicit CFileMaskDlg(CCameraMainFrame* frame, QWidget* parent = nullptr);
    QCheckBox* Box(int i) const { return i >= 0 && i < 6 ? boxes_[i] : nullptr; }
    void OnOk();
    uint8_t Mask() const { return mask_; }

private:
    std::array<QCheckBox*, 6> boxes_{};
    uint8_t mask_ = 0;
};

// The camera form of the Setting dialog: the Normal page of the scan settings
// and the shared CheckSum page; Ok checks the Normal page and stores all or nothing.
class CSettingDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kTmpPath = 1203;
    static constexpr int kMaxLines = 1205;
    static constexpr int kMetaloop = 1208;
    static constexpr int kVideoInfo = 1209;
    static constexpr int kPackedSize = 1210;
    static constexpr int kPackedBox = 1211;
    static constexpr int kAudioInfo = 1212;

    explicit CSettingDlg(CCameraMainFrame* frame, QWidget* parent = nullptr);
    QLineEdit* Edit(int id) const;
    QCheckBox* PackedBox() const { return packed_; }
    CSetCheckSumDlg* CheckSum() const { return checkSum_; }
    QTabWidget* Tabs() const { return tabs_; }
    void OnOk();

private:
    CCameraMainFrame* frame_;
    std::map<int, QLineEdit*> edits_;
    QCheckBox* packed_;
    QTabWidget* tabs_;
    CSetCheckSumDlg* checkSum_;
};

// The open task, read-only.
class CTaskInfoDlg : public CInfoRowsDlg {
    Q_OBJECT
public:
    static constexpr int kDeviceName = 16601;
    static constexpr int kSerialNumber = 16602;
    static constexpr int kDeviceNumber = 16603;
    static constexpr int kDeviceSize = 16604;
    static constexpr int kDeviceType = 16605;
    static constexpr int kParseType = 16606;
    static constexpr int kStartSector = 16607;
    static constexpr int kEndSector = 16608;
    static constexpr int kTaskPath = 16609;
    static constexpr int kBlockSize = 16610;
    static constexpr int kCodeType = 16611;

    explicit CTaskInfoDlg(CCameraMainFrame* frame, QWidget* parent = nullptr);
};

}  // namespace camsalv
