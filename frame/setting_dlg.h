#pragma once
#include <QDialog>
#include <QWidget>
#include <array>
#include <map>

#include "engine/settings.h"

class QCheckBox;
class QLineEdit;
class QRadioButton;
class QTabWidget;
class CMainFrame;

// The Normal page: task root, year frame, exception, log lines, minimum file
// size and the date-time offset.
class CSetNormalDlg : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTaskPath = 16305;
    static constexpr int kReadOnly = 16307;
    static constexpr int kYearStartBox = 16308;
    static constexpr int kYearEndBox = 16309;
    static constexpr int kYearStart = 16310;
    static constexpr int kYearEnd = 16311;
    static constexpr int kException = 16312;
    static constexpr int kExceptionValue = 16313;
    static constexpr int kMaxLines = 16314;
    static constexpr int kFileSize = 16315;
    static constexpr int kAdd = 16316;
    static constexpr int kSubtract = 16317;
    static constexpr int kAddSeconds = 16318;
    static constexpr int kSubtractSeconds = 16319;

    CSetNormalDlg(CMainFrame* frame, const ScanSettings& settings, QWidget* parent = nullptr);

    void OnBrowse();
    void OnAddOffset();
    void OnSubtractOffset();

    QLineEdit* Edit(int id) const;
    QCheckBox* Box(int id) const;
    QRadioButton* Radio(int id) const;

private:
    CMainFrame* frame_;
    std::map<int, QLineEdit*> edits_;
    std::map<int, QCheckBox*> boxes_;
    QRadioButton* add_;
    QRadioButton* subtract_;
};

// The CheckSum page: one box per checksum algorithm.
class CSetCheckSumDlg : public QWidget {
    Q_OBJECT
public:
    static constexpr int kFirstBox = 16320;

    CSetCheckSumDlg(const ScanSettings& settings, QWidget* parent = nullptr);
    QCheckBox* Box(int index) const { return index >= 0 && index < kChecksumCount ? boxes_[index] : nullptr; }

private:
    std::array<QCheckBox*, kChecksumCount> boxes_{};
};

// The Setting command's dialog: the two pages over the frame's settings; Ok
// checks the Normal page and stores every value, or nothing.
class CSettingDlg : public QDialog {
    Q_OBJECT
public:
    explicit CSettingDlg(CMainFrame* frame, QWidget* parent = nullptr);

    void OnOkClicked();
    void OnSelchangeTab(int index);
    void StoreCheckSumChoices(ScanSettings& settings) const;

    QTabWidget* Tabs() const { return tabs_; }
    CSetNormalDlg* Normal() const { return normal_; }
    CSetCheckSumDlg* CheckSum() const { return checkSum_; }

private:
    void LogError(const QString& text);

    CMainFrame* frame_;
    QTabWidget* tabs_;
    CSetNormalDlg* normal_;
    CSetCheckSumDlg* checkSum_;
};
