#pragma once
#include <QWidget>
#include <cstdint>

class QProgressBar;
class QTabBar;
class QToolButton;
class QTreeWidget;
class CMainFrame;

// The bottom bar: tabs "File" and "Log", the progress bar, the device
// information list, the progress list and the save/clear log buttons.
class CBottomDlg : public QWidget {
    Q_OBJECT
public:
    explicit CBottomDlg(CMainFrame* frame, QWidget* parent = nullptr);

    static constexpr int kProgressColumns = 6;

    QTabBar* Tab() const { return tab_; }
    QProgressBar* ProgressBar() const { return progress_; }
    QTreeWidget* InfoList() const { return info_; }
    QTreeWidget* ProgressList() const { return list_; }
    QToolButton* SaveButton() const { return save_; }
    QToolButton* ClearButton() const { return clear_; }

    void ShowLogButtons(bool show);
    // Selects a tab without the tab-change handling.
    void SelectTab(int index);
    // A worker's row, at the top of the progress list.
    void InsertProgressRow(const QString& verb);
    // Writes a column of the top row; nothing when the list has no row.
    void SetProgressText(int column, const QString& text);
    QString ProgressText(int column) const;
    // Range 0..max and position, as the low 32 bits of the values.
    void SetBarRange(int64_t max);
    void SetBarPos(int64_t pos);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void OnSelchangeTab(int index);

    CMainFrame* frame_;
    QTabBar* tab_;
    QProgressBar* progress_;
    QTreeWidget* info_;
    QTreeWidget* list_;
    QToolButton* save_;
    QToolButton* clear_;
    bool emptyRange_ = false;
};
