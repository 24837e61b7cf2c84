#pragma once
#include <QStringList>
#include <QWidget>
#include <vector>

#include "engine/task_records.h"

class QMenu;
class QTreeWidget;
class QTreeWidgetItem;
class CMainFrame;

// The list pane of the Directory window: the recordings of one day node, each
// row with a check box that marks it for Recover Marked.
class QivView5 : public QWidget {
    Q_OBJECT
public:
    static constexpr int kListId = 15011;
    static constexpr int kCheckColumn = 4;

    explicit QivView5(CMainFrame* frame, QWidget* parent = nullptr);

    QTreeWidget* List() const { return list_; }
    // Commands of the list's pop-up menu (14101 to 14104).
    void OnCommand(int id);
    void OnRecoverMarked();
    void OnMarkAll();
    void OnUnmarkAll();
    void OnPreview();
    // The pop-up menu for a right click at pos (viewport coordinates); null off the rows.
    QMenu* MenuAt(const QPoint& pos);

    void DeleteAllItems();
    // Appends unchecked rows of five column texts.
    void AddRows(const std::vector<QStringList>& rows);
    // The loaded recordings of the checked rows in row order; a row whose handle
    // names no entry of the loaded file map is left out.
    std::vector<const ClipFileRecord*> MarkedRecordings() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void SetAllChecks(Qt::CheckState state);

    CMainFrame* frame_;
    QTreeWidget* list_;
};

// The Directory window's file list; null while that window does not exist.
QivView5* FileListView(const CMainFrame& frame);
// Refuses while busy, else fills the list for the day node on a worker.
void StartFillFileList(CMainFrame& frame, QTreeWidgetItem* node);
// The entry of the loaded file map that a row's handle text names; null when
// it names none (a row left from an earlier map).
const ClipFileRecord* LoadedFileOfHandle(const CMainFrame& frame, const QString& handle);
// The five column texts of one entry of the loaded file map.
QStringList FileRowTexts(const CMainFrame& frame, const ClipFileRecord& entry);
