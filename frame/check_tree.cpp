/*
 * Implements the three-state check tree. The box state is kept in kStateImageRole and copied into
 * Qt::CheckStateRole only so the style draws it. A left press records the node and hit flags; the
 * release then calls OnClick. OnClick flips the box, pushes the new state down to every
 * descendant, and recomputes each ancestor from its children.
 */
#include "frame/check_tree.h"

#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionViewItem>

namespace {

constexpr int kHitNowhere = 0x1;
constexpr int kHitOnLabel = 0x4;

QVariant CheckRoleValue(int image) {
    switch (image) {
    // Images outside 1..3 give an empty value, so no box is drawn.
    case 1: return int(Qt::Unchecked);
    case 2: return int(Qt::Checked);
    case 3: return int(Qt::PartiallyChecked);
    default: return {};
    }
}

}  // namespace

CThriTreeCtrl::CThriTreeCtrl(QWidget* parent) : QTreeWidget(parent) {
    setHeaderHidden(true);
    setColumnCount(1);
    setRootIsDecorated(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
}

int CThriTreeCtrl::StateImage(const QTreeWidgetItem* item) {
    return item ? item->data(0, kStateImageRole).toInt() : 0;
}

void CThriTreeCtrl::SetStateImage(QTreeWidgetItem* item, int image) {
    if (!item) return;
    // The box is ours to toggle: the view must not toggle it by itself.
    item->setFlags(item->flags() & ~(Qt::ItemIsUserCheckable | Qt::ItemIsAutoTristate | Qt::ItemIsUserTristate));
    item->setData(0, kStateImageRole, image);
    item->setData(0, Qt::CheckStateRole, CheckRoleValue(image));
}

void CThriTreeCtrl::WriteCheck(QTreeWidgetItem* item, int state) {
    // For example, WriteCheck(item, 5) writes image 3 (partly checked).
    if (state < 0 || state > 2) state = 2;
    SetStateImage(item, state + 1);
}

QRect CThriTreeCtrl::StateIconRect(const QTreeWidgetItem* item) const {
    const QModelIndex index = indexFromItem(item, 0);
    if (!index.isValid()) return {};
    QStyleOptionViewItem opt;
    // Builds the same style option the view paints with, including the check indicator, so the
    // style's indicator rectangle matches the drawn box.
    initViewItemOption(&opt);
    opt.rect = visualRect(index);
    opt.index = index;
    opt.features |= QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
    opt.text = item->text(0);
    return style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, this);
}

QTreeWidgetItem* CThriTreeCtrl::HitTest(const QPoint& pt, int* flags) const {
    QTreeWidgetItem* item = itemAt(pt);
    int f = kHitNowhere;
    // A node with image 0 has no box, so a press on it counts as a press on its label.
    if (item) f = StateImage(item) != 0 && StateIconRect(item).contains(pt) ? kOnItemStateIcon : kHitOnLabel;
    if (flags) *flags = f;
    return item;
}

void CThriTreeCtrl::OnLButtonDown(const QPoint& pt) {
    QTreeWidgetItem* item = HitTest(pt, &hitFlags_);
    // A persistent index turns invalid if the node is removed before the release, and OnClick then
    // does nothing.
    hitItem_ = item ? QPersistentModelIndex(indexFromItem(item, 0)) : QPersistentModelIndex();
}

bool CThriTreeCtrl::OnClick() {
    QTreeWidgetItem* item = hitItem_.isValid() ? itemFromIndex(hitItem_) : nullptr;
    const bool onBox = (hitFlags_ & kOnItemStateIcon) != 0;
    // Clears the press record first, so a later release with no press on a box toggles nothing.
    hitItem_ = QPersistentModelIndex();
    hitFlags_ = 0;
    if (!item || !onBox) return false;
    const int image = StateImage(item);
    // Unchecked (1) and partly checked (3) become checked (state 1); checked (2) becomes unchecked
    // (state 0).
    const int state = image == 1 || image == 3 ? 1 : 0;
    WriteCheck(item, state);
    SetChildrenCheck(item, state);
    UpdateParentCheck(item, state);
    return true;
}

void CThriTreeCtrl::SetChildrenCheck(QTreeWidgetItem* node, int state) {
    // Only the plain states 0 and 1 are pushed down; a partly checked state is never copied to
    // children.
    if (!node || (state != 0 && state != 1)) return;
    for (int i = 0; i < node->childCount(); ++i) {
        QTreeWidgetItem* child = node->child(i);
        WriteCheck(child, state);
        SetChildrenCheck(child, state);
    }
}

void CThriTreeCtrl::UpdateParentCheck(QTreeWidgetItem* node, int state) {
    for (QTreeWidgetItem* n = node; n && n->parent(); n = n->parent()) {
        QTreeWidgetItem* p = n->parent();
        // Once a level becomes partly checked (2), every higher ancestor is written as partly
        // checked without comparing siblings. A sibling without a box reads as -1, so it too makes
        // the parent partly checked. Example: toggling the last of three unchecked children to
        // checked makes their parent partly checked.
        if (state != 2) {
            const int at = p->indexOfChild(n);
            // Nearest sibling first, the earlier ones before the later ones.
            for (int i = at - 1; i >= 0 && state != 2; --i)
                if (CheckState(p->child(i)) != state) state = 2;
            for (int i = at + 1; i < p->childCount() && state != 2; ++i)
                if (CheckState(p->child(i)) != state) state = 2;
        }
        WriteCheck(p, state);
    }
}

void CThriTreeCtrl::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        OnLButtonDown(event->position().toPoint());
        // A press on a box only marks; it does not select the node.
        if (hitFlags_ & kOnItemStateIcon) {
            // The base handler is skipped, so neither the selection nor the current node changes.
            event->accept();
            return;
        }
    }
    QTreeWidget::mousePressEvent(event);
}

void CThriTreeCtrl::mouseReleaseEvent(QMouseEvent* event) {
    QTreeWidget::mouseReleaseEvent(event);
    // Runs after the base handling for every left release; OnClick acts only if the recorded press
    // hit a box.
    if (event->button() == Qt::LeftButton) OnClick();
}
