#include "frame/choice_list.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>

namespace dvrsalv {

namespace {

// Draws a row: white with black text, or, when selected, the blue fill inside a
// one-pixel white edge with white text. The text starts 4 pixels from the left
// and 12 below the top, on one line.
class RowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QRect r = option.rect;
        const bool selected = option.state & QStyle::State_Selected;
        p->save();
        p->fillRect(r, qivListBox::NormalFill());
        QColor text = Qt::black;
        if (selected) {
            p->fillRect(r.adjusted(1, 1, -1, -1), qivListBox::SelectedFill());
            text = qivListBox::SelectedText();
        }
        const QVariant data = index.data(Qt::UserRole);
        if (data.isValid()) {
            p->setPen(text);
            p->setFont(option.font);
            p->drawText(r.adjusted(4, 12, 0, 8), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, data.toString());
        }
        p->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        return QSize(100, qivListBox::kRowHeight);
    }
};

}  // namespace

qivListBox::qivListBox(int controlId, bool notify, QWidget* parent)
    : QListWidget(parent), controlId_(controlId), notify_(notify) {
    setProperty("controlId", controlId);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setUniformItemSizes(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setItemDelegate(new RowDelegate(this));
}

void qivListBox::AddRow(const QString& text) {
    auto* item = new QListWidgetItem;
    // The row keeps its text as data; the delegate draws it.
    item->setData(Qt::UserRole, text.left(kMaxTextLength));
    addItem(item);
}

void qivListBox::ResetContent() {
    clear();
    currentRow_ = -1;
}

QString qivListBox::RowText(int row) const {
    const QListWidgetItem* it = item(row);
    return it ? it->data(Qt::UserRole).toString() : QString();
}

void qivListBox::SetCurSel(int row) {
    currentRow_ = row;
    if (row >= 0 && row < count())
        setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
    else
        clearSelection();
}

int qivListBox::NearestRow(const QPoint& pos) const {
    if (count() == 0) return -1;
    const QModelIndex index = indexAt(pos);
    if (index.isValid()) return index.row();
    // Below the last row the nearest row is the last one.
    return pos.y() < visualRect(model()->index(0, 0)).top() ? 0 : count() - 1;
}

void qivListBox::mousePressEvent(QMouseEvent* event) {
    const int row = NearestRow(event->position().toPoint());
    if (event->button() != Qt::LeftButton || row < 0) {
        QListWidget::mousePressEvent(event);
        return;
    }
    currentRow_ = row;
    pressed_ = true;
    QListWidget::mousePressEvent(event);
    // A press off the rows still selects the nearest one, as the current row says.
    setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
}

void qivListBox::mouseReleaseEvent(QMouseEvent* event) {
    QListWidget::mouseReleaseEvent(event);
    // Releasing off the rows must not drop the selection that the press made.
    if (pressed_ && event->button() == Qt::LeftButton && selectedIndexes().isEmpty() && currentRow_ >= 0 &&
        currentRow_ < count())
        setCurrentRow(currentRow_, QItemSelectionModel::ClearAndSelect);
    pressed_ = false;
}

void qivListBox::mouseDoubleClickEvent(QMouseEvent* event) {
    QListWidget::mouseDoubleClickEvent(event);
    if (!notify_ || event->button() != Qt::LeftButton) return;
    const int row = NearestRow(event->position().toPoint());
    if (row >= 0) emit rowDoubleClicked(row);
}

void qivListBox::keyPressEvent(QKeyEvent* event) {
    if ((event->key() != Qt::Key_Up && event->key() != Qt::Key_Down) || count() == 0) {
        QListWidget::keyPressEvent(event);
        return;
    }
    const int selected = currentIndex().isValid() ? currentIndex().row() : 0;
    const int row = std::clamp(selected + (event->key() == Qt::Key_Up ? -1 : 1), 0, count() - 1);
    SetCurSel(row);
    event->accept();
}

}  // namespace dvrsalv
