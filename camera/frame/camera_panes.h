#pragma once
#include <QWidget>
#include <cstdint>
#include <vector>

#include "camera/engine/camera_task_types.h"

class QMenu;
class QTreeWidget;
class QTreeWidgetItem;
class CCameraMainFrame;
class CThriTreeCtrl;

namespace camsalv {

class qivListBox;

// The systems pane: the systems of the program's table; a choice refills the
// method pane with the methods the program offers for it.
class QivView2 : public QWidget {
    Q_OBJECT
public:
    explicit QivView2(CCameraMainFrame* frame, QWidget* parent = nullptr);
    void FillSystemList();
    void OnSelChange();
    void FillMethodList(uint8_t system);
    qivListBox* List() const { return list_; }

private:
    CCameraMainFrame* frame_;
    qivListBox* list_;
};

// The methods pane: methods and models; a double click starts New Task.
class QivView3 : public QWidget {
    Q_OBJECT
public:
    explicit QivView3(CCameraMainFrame* frame, QWidget* parent = nullptr);
    void FillDefaultMethods();
    void OnDblClk();
    qivListBox* List() const { return list_; }

private:
    CCameraMainFrame* frame_;
    qivListBox* list_;
};

// Empties a choice list, records first.
void EmptyChoiceList(qivListBox* list);
// The number between the first "[" and the first "]" of a row text (0 without digits).
int RowNumber(const QString& text);

// The Directory tree: "File Directory" and one node per start date.
class QivView4 : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTreeId = 15010;
    explicit QivView4(CCameraMainFrame* frame, QWidget* parent = nullptr);
    CThriTreeCtrl* Tree() const { return tree_; }
    void OnSelchangedTree(QTreeWidgetItem* item);
    void DeleteAllItems();
    // From the task's loaded file map (UI thread).
    void Build();
    // Date keys of the checked date nodes.
    std::vector<uint32_t> CheckedDateKeys() const;

private:
    CCameraMainFrame* frame_;
    CThriTreeCtrl* tree_;
};

// The file list of one date: index, size, start and end, with a check box and
// the completeness class as the row's picture.
class QivView5 : public QWidget {
    Q_OBJECT
public:
    static constexpr int kListId = 15011;
    static constexpr int kHandleColumn = 4;
    explicit QivView5(CCameraMainFrame* frame, QWidget* parent = nullptr);
    QTreeWidget* List() const { return list_; }
    void OnCommand(int id);
    void OnMarkAll();
    void OnUnmarkAll();
    QMenu* MenuAt(const QPoint& pos);
    void DeleteAllItems();
    void AddRow(const QStringList& texts, int image);
    // Handles (column 4) of the checked rows, in row order.
    std::vector<uint64_t> MarkedHandles() const;
    // Image of a completeness class bit: 1 → 0, 2 → 1, ... 32 → 5, others 0.
    static int ClassImage(uint8_t fileClass);

private:
    void SetAllChecks(bool checked);
    CCameraMainFrame* frame_;
    QTreeWidget* list_;
};

// The date key of a "yyyy-mm-dd" node text.
uint32_t DateNodeKey(const QString& text);

}  // namespace camsalv
