#pragma once
#include <QPersistentModelIndex>
#include <QTreeWidget>

// A tree whose nodes carry a three-state check box held as the node's state
// image: 0 none, 1 unchecked, 2 checked, 3 partly checked (check state = image - 1).
// A click on a box toggles it, gives every descendant the same state and
// recomputes the ancestors from their children.
class CThriTreeCtrl : public QTreeWidget {
    Q_OBJECT
public:
    // Hit-test flag of a press on the state image.
    static constexpr int kOnItemStateIcon = 0x40;
    static constexpr int kStateImageRole = Qt::UserRole + 1;

    explicit CThriTreeCtrl(QWidget* parent = nullptr);

    static int StateImage(const QTreeWidgetItem* item);
    static void SetStateImage(QTreeWidgetItem* item, int image);
    static int CheckState(const QTreeWidgetItem* item) { return StateImage(item) - 1; }
    // Writes state image s + 1; a state below 0 or above 2 is written as 2.
    static void WriteCheck(QTreeWidgetItem* item, int state);

    // The node under pt (viewport coordinates) and the hit flags.
    QTreeWidgetItem* HitTest(const QPoint& pt, int* flags) const;
    // Where the node's box is drawn, in viewport coordinates.
    QRect StateIconRect(const QTreeWidgetItem* item) const;

    void OnLButtonDown(const QPoint& pt);
    // Toggles the box of the last press when it hit the box; true when toggled.
    bool OnClick();
    void SetChildrenCheck(QTreeWidgetItem* node, int state);
    void UpdateParentCheck(QTreeWidgetItem* node, int state);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    int hitFlags_ = 0;
    QPersistentModelIndex hitItem_;
};
