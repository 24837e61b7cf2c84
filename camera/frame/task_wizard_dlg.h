#pragma once
#include <QDialog>
#include <QTreeWidget>
#include <map>
#include <string>
#include <vector>

#include "camera/engine/camera_task_types.h"

class QComboBox;
class QLineEdit;
class QMenu;
class QPushButton;
class CCameraMainFrame;

namespace camsalv {

// The reference-file list: rows of number, path and a check box; files dropped
// from the desktop are taken when they are new, readable MP4, MOV or 3GP files.
class qivDragListCtrl : public QTreeWidget {
    Q_OBJECT
public:
    explicit qivDragListCtrl(CCameraMainFrame* frame, QWidget* parent = nullptr);
    // Whether a path may be added; a refused readable-named file is logged
    // unless quiet is set for a wrong extension.
    bool AcceptFile(const QString& path, bool quietOnExtension = false);
    // Appends an accepted path as a checked row; false when refused.
    bool AddPath(const QString& path, bool quietOnExtension = false);
    void DropPaths(const QStringList& paths);
    QStringList Paths() const;

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    CCameraMainFrame* frame_;
};

// Page 1: the chosen device, system and method, range, block size, file type,
// stream code and task folder.
class CTaskPage1Dlg : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDeviceName = 16103;
    static constexpr int kDeviceType = 16104;
    static constexpr int kParseType = 16105;
    static constexpr int kStartSector = 16106;
    static constexpr int kEndSector = 16107;
    static constexpr int kTaskPath = 16108;
    static constexpr int kBlockSize = 16112;

    CTaskPage1Dlg(CCameraMainFrame* frame, const CameraTaskRecord& record, QWidget* parent);
    QLineEdit* Edit(int id) const;
    QComboBox* FileType() const { return fileType_; }
    QComboBox* CodeType() const { return codeType_; }
    void OnBrowse();

private:
    CCameraMainFrame* frame_;
    std::map<int, QLineEdit*> edits_;
    QComboBox* fileType_;
    QComboBox* codeType_;
};

// Page 2: the reference videos of the deep method.
class CTaskPage2Dlg : public QWidget {
    Q_OBJECT
public:
    CTaskPage2Dlg(CCameraMainFrame* frame, QWidget* parent);
    qivDragListCtrl* List() const { return list_; }
    QMenu* MenuAt(const QPoint& pos);
    void OnAddFiles();
    void AddFolderFiles(const QString& folder);
    void OnRemoveFiles();
    void OnMarkAll();
    void OnUnmarkAll();

private:
    CCameraMainFrame* frame_;
    qivDragListCtrl* list_;
};

// New Task's wizard: page 1, and page 2 for the deep method; OK fills the record.
class CTaskWizardDlg : public QDialog {
    Q_OBJECT
public:
    CTaskWizardDlg(CCameraMainFrame* frame, const CameraTaskRecord& record, QWidget* parent = nullptr);

    void OnNext();
    void OnFront();
    CTaskPage1Dlg* Page1() const { return page1_; }
    CTaskPage2Dlg* Page2() const { return page2_; }
    QPushButton* NextButton() const { return next_; }
    QPushButton* FrontButton() const { return front_; }
    const CameraTaskRecord& Record() const { return record_; }
    const std::vector<std::string>& SampleFiles() const { return samples_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool CheckFolder();
    bool CheckRange(int64_t& start, int64_t& end, int64_t& block);
    void LogError(const QString& text);

    CCameraMainFrame* frame_;
    CameraTaskRecord record_;
    std::vector<std::string> samples_;
    CTaskPage1Dlg* page1_;
    CTaskPage2Dlg* page2_;
    QPushButton* next_;
    QPushButton* front_;
};

}  // namespace camsalv
