/*
 * Edits the engine's file mask, a list of start and end date-time pairs, as rows of a two-column
 * tree. The constructor shows each stored range through FormatRangeTime. Add appends the pickers'
 * range as row text, and a right click on a row offers to remove the checked rows. Ok parses every
 * row back through ParseRangeTime into frame_->engine.fileMask and then accepts. Rows hold only
 * text, so the layout written on the way in must match the separators ParseRangeTime splits on.
 */
#include "frame/mask_dlg.h"

#include <QDateTimeEdit>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "frame/commands.h"
#include "frame/dialog_buttons.h"
#include "frame/main_frame.h"

namespace {

constexpr int kRemoveMarked = 16508;
// Row text written by Add. Its dash, space and colon separators are the ones ParseRangeTime splits
// on, unlike the pickers' display format, which puts dashes in the time.
const QString kRowFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

// The digits at the start of a text; wraps on absurd lengths rather than trapping.
uint64_t LeadingDigits(const QString& text) {
    // Example: "12ab" gives 12, while "" or "x1" gives 0; only the digits before the first other
    // character count.
    uint64_t v = 0;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) break;
        v = v * 10 + uint64_t(c.unicode() - '0');
    }
    return v;
}

// The number before the separator, and the text after it; false when the
// separator is missing or opens the text.
bool TakeField(QString& rest, QChar separator, uint64_t& value) {
    // Example: rest "2024-03-05 ..." with '-' finds the separator at 4, sets value 2024 and leaves
    // "03-05 ...". An index of -1 (missing) or 0 (nothing before it) both fail.
    const qsizetype at = rest.indexOf(separator);
    if (at <= 0) return false;
    value = LeadingDigits(rest.left(at));
    rest = rest.mid(at + 1);
    return true;
}

}  // namespace

CMaskDlg::CMaskDlg(CMainFrame* frame, QWidget* parent) : QDialog(parent), frame_(frame) {
    setWindowTitle(QStringLiteral("FileMask"));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    list_ = new QTreeWidget(this);
    list_->setObjectName(QStringLiteral("list16502"));
    list_->setRootIsDecorated(false);
    list_->setItemsExpandable(false);
    list_->setAllColumnsShowFocus(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setHeaderLabels({QStringLiteral("Start DateTime"), QStringLiteral("End DateTime")});
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->setMinimumWidth(440);
    layout->addWidget(list_, 1);

    auto* pickers = new QGridLayout;
    start_ = new QDateTimeEdit(QDateTime::currentDateTime(), this);
    end_ = new QDateTimeEdit(QDateTime::currentDateTime(), this);
    for (QDateTimeEdit* picker : {start_, end_}) picker->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH-mm-ss"));
    pickers->addWidget(new QLabel(QStringLiteral("Start:"), this), 0, 0);
    pickers->addWidget(start_, 0, 1);
    pickers->addWidget(new QLabel(QStringLiteral("End:"), this), 1, 0);
    pickers->addWidget(end_, 1, 1);
    auto* add = new QPushButton(QStringLiteral("Add"), this);
    add->setAutoDefault(false);
    pickers->addWidget(add, 0, 2, 2, 1);
    layout->addLayout(pickers);
    QPushButton* ok = nullptr;
    layout->addLayout(MakeOkCancelRow(this, &ok));

    connect(add, &QPushButton::clicked, this, &CMaskDlg::OnAddRange);
    connect(ok, &QPushButton::clicked, this, &CMaskDlg::OnOkClicked);
    connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        if (QMenu* menu = MenuAt(pos)) {
            menu->exec(list_->viewport()->mapToGlobal(pos));
            menu->deleteLater();
        }
    });

    // Before the dialog is shown the viewport may not have its final size, so column 0 gets at
    // least 200 pixels.
    const int half = list_->viewport()->width() / 2;
    list_->setColumnWidth(0, std::max(half, 200));
    for (const MaskRange& r : frame_->engine.fileMask) AppendRow(FormatRangeTime(r.start), FormatRangeTime(r.end));
}

void CMaskDlg::AppendRow(const QString& start, const QString& end) {
    auto* row = new QTreeWidgetItem(list_, {start, end});
    row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
    row->setCheckState(0, Qt::Unchecked);
}

void CMaskDlg::OnAddRange() {
    const qint64 start = start_->dateTime().toSecsSinceEpoch();
    const qint64 end = end_->dateTime().toSecsSinceEpoch();
    // Equal times are refused too, so every added row spans at least one second.
    if (start >= end) {
        frame_->WriteLog(QStringLiteral("System"), QStringLiteral("Start DateTime < End DateTime"), kColourNormal);
        return;
    }
    const QString startText = QDateTime::fromSecsSinceEpoch(start).toString(kRowFormat);
    const QString endText = QDateTime::fromSecsSinceEpoch(end).toString(kRowFormat);
    // Duplicates are found by comparing row texts. Rows loaded from the engine match because
    // FormatRangeTime writes the same zero-padded layout as kRowFormat.
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = list_->topLevelItem(i);
        if (row->text(0) == startText && row->text(1) == endText) {
            frame_->WriteLog(QStringLiteral("System"), QStringLiteral("Date list index[%1] already exists").arg(i),
                             kColourNormal);
            return;
        }
    }
    AppendRow(startText, endText);
}

QMenu* CMaskDlg::MenuAt(const QPoint& pos) {
    // Null when the click is off every row. The caller runs the returned menu and schedules its
    // deletion.
    if (!list_->itemAt(pos)) return nullptr;
    auto* menu = new QMenu(QStringLiteral("mask"), this);
    QAction* remove = menu->addAction(QStringLiteral("Remove Marked"));
    remove->setData(kRemoveMarked);
    connect(remove, &QAction::triggered, this, &CMaskDlg::OnRemoveMarked);
    return menu;
}

void CMaskDlg::OnRemoveMarked() {
    // Walking from the last row keeps the indices of rows not yet visited unchanged when a row is
    // taken out. takeTopLevelItem hands the item over, so it is deleted here.
    for (int i = list_->topLevelItemCount() - 1; i >= 0; --i)
        if (list_->topLevelItem(i)->checkState(0) == Qt::Checked) delete list_->takeTopLevelItem(i);
}

void CMaskDlg::OnOkClicked() {
    std::vector<MaskRange>& mask = frame_->engine.fileMask;
    // The engine's ranges are cleared before the empty check, so Ok on an empty list leaves the
    // engine with no ranges while the dialog stays open.
    mask.clear();
    if (list_->topLevelItemCount() == 0) {
        frame_->WriteLog(QStringLiteral("Error"), QStringLiteral("Please add StartDateTime and EndDateTime to the list "),
                         kColourRed);
        return;
    }
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = list_->topLevelItem(i);
        mask.push_back({ParseRangeTime(row->text(0)), ParseRangeTime(row->text(1))});
    }
    accept();
}

QString CMaskDlg::FormatRangeTime(uint64_t v) {
    // Bit layout: seconds in bits 0-5, minutes 6-11, hours 12-16, day 17-21, month 22-25, year
    // 26-37. Each field is masked to its width before printing.
    return QString::asprintf("%04u-%02u-%02u %02u:%02u:%02u", unsigned((v >> 26) & 0xFFF), unsigned((v >> 22) & 0xF),
                             unsigned((v >> 17) & 0x1F), unsigned((v >> 12) & 0x1F), unsigned((v >> 6) & 0x3F),
                             unsigned(v & 0x3F));
}

uint64_t CMaskDlg::ParseRangeTime(const QString& text) {
    QString rest = text;
    uint64_t year = 0, month = 0, day = 0, hour = 0, minute = 0;
    // Example: "2024-03-05 10:20:30" yields year 2024, month 3, day 5, hour 10 and minute 20,
    // leaving "30" for the seconds. A text lacking any separator returns 0 at once.
    if (!TakeField(rest, QLatin1Char('-'), year) || !TakeField(rest, QLatin1Char('-'), month) ||
        !TakeField(rest, QLatin1Char(' '), day) || !TakeField(rest, QLatin1Char(':'), hour) ||
        !TakeField(rest, QLatin1Char(':'), minute))
        return 0;
    const uint64_t second = LeadingDigits(rest);
    // Fields are shifted into the layout FormatRangeTime reads, so the row text round-trips: 2024
    // << 26 | 3 << 22 | 5 << 17 | 10 << 12 | 20 << 6 | 30.
    return year << 26 | month << 22 | day << 17 | hour << 12 | minute << 6 | second;
}
