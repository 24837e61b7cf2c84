/*
 * Builds the bottom bar and ties it to the main frame. The File/Log tab bar switches the frame
 * between its Directory and Log child windows. The save/clear buttons send SaveLog and ClearLog to
 * the frame. The frame-facing setters drive the progress bar and the top row of the progress list.
 * Workers add their row with InsertProgressRow before writing its columns, because each text
 * setter writes only to the top row.
 */
#include "frame/bottom_bar.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QProgressBar>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QTabBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "frame/commands.h"
#include "frame/main_frame.h"
#include "frame/report_list_style.h"

namespace {

// Both lists are flat report lists: no expand arrows, whole-row selection, and the shared
// report-list style sheet.
QTreeWidget* MakeReportList(QWidget* parent, const QStringList& headers) {
    auto* list = new QTreeWidget(parent);
    list->setRootIsDecorated(false);
    list->setItemsExpandable(false);
    list->setAllColumnsShowFocus(true);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setHeaderLabels(headers);
    list->setStyleSheet(ReportListStyle());
    return list;
}

// Keeps only the low 32 bits, so 0x100000005 becomes 5. Values from 2^31 upward with bit 31 set
// become negative; for example, 0x80000000 becomes -2147483648.
int32_t Low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

}  // namespace

CBottomDlg::CBottomDlg(CMainFrame* frame, QWidget* parent) : QWidget(parent), frame_(frame) {
    setObjectName(QStringLiteral("bottomBar"));
    tab_ = new QTabBar(this);
    tab_->addTab(QStringLiteral("File"));
    tab_->addTab(QStringLiteral("Log"));
    tab_->setExpanding(false);

    save_ = new QToolButton(this);
    save_->setText(QStringLiteral("V"));
    save_->setAutoRaise(true);
    clear_ = new QToolButton(this);
    clear_->setText(QStringLiteral("X"));
    clear_->setAutoRaise(true);

    progress_ = new QProgressBar(this);
    progress_->setTextVisible(false);
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setFixedHeight(12);

    info_ = MakeReportList(this, {QStringLiteral("Name"), QStringLiteral("Value")});
    // The five rows are fixed and their value column starts empty; callers fill it by row.
    for (const char* name : {"DeviceName", "SerialNumber", "DeviceSize", "VideoType", "ParseType"})
        info_->addTopLevelItem(new QTreeWidgetItem(QStringList{QString::fromLatin1(name), QString()}));
    // Fixes the name column at 100 pixels; resizeEvent gives the value column what remains.
    info_->setColumnWidth(0, 100);
    info_->setFixedWidth(380);

    list_ = MakeReportList(this, {QStringLiteral("Process"), QStringLiteral("Value"), QStringLiteral("Value"),
                                  QStringLiteral("Value"), QStringLiteral("Value"), QStringLiteral("Value")});

    auto* top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->addWidget(tab_);
    top->addStretch(1);
    top->addWidget(save_);
    top->addWidget(clear_);
    // Leaves one button's width of space to the right of the clear button.
    top->addSpacing(save_->sizeHint().width());
    auto* lists = new QHBoxLayout;
    lists->setContentsMargins(2, 0, 3, 0);
    lists->addWidget(info_);
    lists->addWidget(list_, 1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 2);
    layout->setSpacing(2);
    layout->addLayout(top);
    layout->addWidget(progress_);
    layout->addLayout(lists, 1);
    setFixedHeight(170);

    connect(tab_, &QTabBar::currentChanged, this, &CBottomDlg::OnSelchangeTab);
    // The buttons do no work here; the frame's command routing handles saving and clearing the
    // log.
    connect(save_, &QToolButton::clicked, this, [this] { frame_->OnCommand(cmd::SaveLog); });
    connect(clear_, &QToolButton::clicked, this, [this] { frame_->OnCommand(cmd::ClearLog); });
}

void CBottomDlg::ShowLogButtons(bool show) {
    save_->setVisible(show);
    clear_->setVisible(show);
}

void CBottomDlg::SelectTab(int index) {
    // The blocker keeps currentChanged from reaching OnSelchangeTab, so the frame's view mode and
    // active child stay as they are.
    QSignalBlocker block(tab_);
    tab_->setCurrentIndex(index);
}

void CBottomDlg::InsertProgressRow(const QString& verb) {
    auto* item = new QTreeWidgetItem;
    item->setText(0, verb);
    // Row 0 is always the newest row, which is the one SetProgressText and ProgressText use.
    list_->insertTopLevelItem(0, item);
}

void CBottomDlg::SetProgressText(int column, const QString& text) {
    if (QTreeWidgetItem* row = list_->topLevelItem(0)) row->setText(column, text);
}

QString CBottomDlg::ProgressText(int column) const {
    const QTreeWidgetItem* row = list_->topLevelItem(0);
    return row ? row->text(column) : QString();
}

void CBottomDlg::SetBarRange(int64_t max) {
    // An empty range draws an empty bar; Qt would draw its busy animation instead.
    emptyRange_ = Low32(max) <= 0;
    // For example, a max of 2^32 has low bits 0, so the bar is set to 0..1 at 0 instead of 0..0.
    progress_->setRange(0, emptyRange_ ? 1 : Low32(max));
    if (emptyRange_) progress_->setValue(0);
}

void CBottomDlg::SetBarPos(int64_t pos) {
    // While the range is empty, every position shows as 0.
    if (emptyRange_) {
        progress_->setValue(0);
        return;
    }
    // Like a native progress bar, a position outside the range is clamped.
    progress_->setValue(std::clamp(Low32(pos), progress_->minimum(), std::max(progress_->minimum(),
                                                                              progress_->maximum())));
}

void CBottomDlg::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The progress columns share the list width equally after 2 pixels are taken off; a width of
    // 602 gives six columns of 100. A width too small to give each column at least 1 pixel leaves
    // the columns unchanged.
    const int width = (list_->width() - 2) / kProgressColumns;
    if (width > 0)
        for (int c = 0; c < kProgressColumns; ++c) list_->setColumnWidth(c, width);
    // The 105 pixels cover the 100-pixel name column plus a margin; a narrow viewport gives the
    // value column 0 rather than a negative width.
    info_->setColumnWidth(1, std::max(0, info_->viewport()->width() - 105));
}

void CBottomDlg::OnSelchangeTab(int index) {
    // Only index 1 is the Log tab; every other index, including 0 (File), shows the Directory
    // window.
    if (index == 1) {
        frame_->SetViewMode(kViewLog);
        ShowLogButtons(true);
        frame_->ActivateChild(kViewLog);
    } else {
        frame_->SetViewMode(kViewDirectory);
        ShowLogButtons(false);
        frame_->ActivateChild(kViewDirectory);
    }
}
