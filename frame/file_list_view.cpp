/*
 * Fills and drives the Directory window's file list. A day-node selection reaches
 * StartFillFileList, which copies the node texts and starts a worker. The worker clears the list,
 * builds the row texts of every map entry under the node's key and adds them, with both list
 * updates going through the UI thread. Each row's hidden fifth column holds its entry's address as
 * decimal text. MarkedRecordings and LoadedFileOfHandle accept that text only when it equals the
 * address of an entry in the map as it stands. The pop-up menu routes to Recover Marked, Preview
 * and the two mark commands.
 */
#include "frame/file_list_view.h"

#include <QHeaderView>
#include <QMenu>
#include <QResizeEvent>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <unordered_map>

#include "common/text_utils.h"
#include "frame/child_window.h"
#include "frame/commands.h"
#include "frame/directory_tree_view.h"
#include "frame/export_dlg.h"
#include "frame/main_frame.h"
#include "frame/preview_dlg.h"
#include "frame/report_list_style.h"

namespace {

const QString kBusyText = QStringLiteral("Other tasks are in progress, please wait for other tasks to completed");

void FillFileListThread(CMainFrame& frame, bool hasParent, const QString& channelText, const QString& dayText) {
    frame.RunOnUiThread([&frame] {
        if (QivView5* view = FileListView(frame)) view->DeleteAllItems();
    });
    // The lone root of an empty tree lists nothing.
    if (!hasParent) return;
    // The day node's texts become the same key the tree was built from, so the rows are exactly
    // the map entries of that channel and day.
    const uint64_t key = ParseDateNodeText(channelText, dayText);
    std::vector<QStringList> rows;
    const auto range = frame.engine.files.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) rows.push_back(FileRowTexts(frame, it->second));
    frame.RunOnUiThread([&frame, &rows] {
        if (QivView5* view = FileListView(frame)) view->AddRows(rows);
    });
}

}  // namespace

QivView5::QivView5(CMainFrame* frame, QWidget* parent) : QWidget(parent), frame_(frame) {
    setObjectName(QStringLiteral("filePane"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    list_ = new QTreeWidget(this);
    list_->setObjectName(QStringLiteral("fileList"));
    list_->setRootIsDecorated(false);
    list_->setItemsExpandable(false);
    list_->setAllColumnsShowFocus(true);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setHeaderLabels({QStringLiteral("Channel"), QStringLiteral("Size"), QStringLiteral("Start Date"),
                            QStringLiteral("End Date"), QStringLiteral("Check")});
    list_->setStyleSheet(ReportListStyle());
    // The check column gets no width and stays hidden; it only carries the handle.
    const int widths[] = {100, 150, 300, 300, 0};
    for (int c = 0; c < 5; ++c) list_->setColumnWidth(c, widths[c]);
    list_->header()->setStretchLastSection(false);
    list_->setColumnHidden(kCheckColumn, true);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    layout->addWidget(list_);

    connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        if (QMenu* menu = MenuAt(pos)) {
            menu->exec(list_->viewport()->mapToGlobal(pos));
            // exec returns when the menu closes, after which the menu built for this click is
            // released.
            menu->deleteLater();
        }
    });
    // A double click on a row previews it.
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem*, int) { OnPreview(); });
}

QMenu* QivView5::MenuAt(const QPoint& pos) {
    if (!list_->itemAt(pos)) return nullptr;
    auto* menu = new QMenu(QStringLiteral("file"), this);
    // Each action carries its command id and sends it to OnCommand, so this list and OnCommand's
    // switch must agree on the ids.
    for (auto [id, text] : {std::pair{cmd::RecoverMarked, "Recover Marked"}, std::pair{cmd::Preview, "Preview"},
                            std::pair{cmd::MarkAll, "Mark All"}, std::pair{cmd::UnmarkAll, "Unmark All"}}) {
        QAction* a = menu->addAction(QString::fromLatin1(text));
        a->setData(id);
        connect(a, &QAction::triggered, this, [this, id = id] { OnCommand(id); });
    }
    return menu;
}

void QivView5::OnCommand(int id) {
    switch (id) {
    case cmd::RecoverMarked: OnRecoverMarked(); break;
    case cmd::MarkAll: OnMarkAll(); break;
    case cmd::UnmarkAll: OnUnmarkAll(); break;
    case cmd::Preview: OnPreview(); break;
    default: break;
    }
}

void QivView5::OnRecoverMarked() {
    // Only the task is checked here; RunRecover itself refuses while the frame is busy.
    if (!frame_->TaskOpen()) {
        frame_->WriteLog(QStringLiteral("Waring"), QStringLiteral("Please create a new task first"), kColourBlue);
        return;
    }
    RunRecover(*frame_, RecoverSelection::MarkedRows);
}

void QivView5::OnMarkAll() { SetAllChecks(Qt::Checked); }

void QivView5::OnUnmarkAll() { SetAllChecks(Qt::Unchecked); }

void QivView5::OnPreview() { StartFilePreview(*frame_); }

void QivView5::SetAllChecks(Qt::CheckState state) {
    // Touches only column 0's check box of each row, the one AddRows makes checkable.
    for (int i = 0; i < list_->topLevelItemCount(); ++i) list_->topLevelItem(i)->setCheckState(0, state);
}

void QivView5::DeleteAllItems() { list_->clear(); }

void QivView5::AddRows(const std::vector<QStringList>& rows) {
    QList<QTreeWidgetItem*> items;
    items.reserve(qsizetype(rows.size()));
    for (const QStringList& texts : rows) {
        auto* item = new QTreeWidgetItem(texts);
        // The box lives in column 0, the same column MarkedRecordings reads.
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, Qt::Unchecked);
        items.append(item);
    }
    list_->addTopLevelItems(items);
}

std::vector<const ClipFileRecord*> QivView5::MarkedRecordings() const {
    // A handle is trusted only when it names an entry of the map as it is now.
    std::unordered_map<qint64, const ClipFileRecord*> entries;
    // Every entry's address is indexed once, so each checked row costs one lookup instead of a
    // walk of the map.
    for (const auto& entry : frame_->engine.files)
        entries.emplace(qint64(reinterpret_cast<intptr_t>(&entry.second)), &entry.second);
    std::vector<const ClipFileRecord*> out;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = list_->topLevelItem(i);
        if (row->checkState(0) != Qt::Checked) continue;
        bool ok = false;
        // Example: text that is not a number, or the address of a record no longer in the map,
        // finds nothing and the row is skipped.
        const qint64 handle = row->text(kCheckColumn).toLongLong(&ok);
        auto it = ok ? entries.find(handle) : entries.end();
        if (it != entries.end()) out.push_back(it->second);
    }
    return out;
}

void QivView5::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The view's new client width: the list inside it is laid out only afterwards.
    const int dateWidth = std::max(0, (event->size().width() - 250) / 2);
    list_->setColumnWidth(0, 100);
    list_->setColumnWidth(1, 150);
    list_->setColumnWidth(2, dateWidth);
    list_->setColumnWidth(3, dateWidth);
}

QivView5* FileListView(const CMainFrame& frame) {
    CChildFrame* child = frame.Child(kViewDirectory);
    // Pane 4 of the Directory window; also null when that pane is not a QivView5.
    return child ? qobject_cast<QivView5*>(child->Pane(4)) : nullptr;
}

const ClipFileRecord* LoadedFileOfHandle(const CMainFrame& frame, const QString& handle) {
    bool ok = false;
    const qint64 value = handle.toLongLong(&ok);
    if (!ok) return nullptr;
    // A linear walk of the map; the first entry whose address equals the number is returned.
    for (const auto& entry : frame.engine.files)
        if (qint64(reinterpret_cast<intptr_t>(&entry.second)) == value) return &entry.second;
    return nullptr;
}

QStringList FileRowTexts(const CMainFrame& frame, const ClipFileRecord& entry) {
    // The last text is the entry's address, which later handle lookups compare against.
    return {QString::number(entry.channel), QString::fromStdString(FormatByteSize(entry.totalSize)),
            QString::fromStdString(frame.engine.FormatFileTime(entry.startTime)),
            QString::fromStdString(frame.engine.FormatFileTime(entry.endTime)),
            QString::number(qint64(reinterpret_cast<intptr_t>(&entry)))};
}

void StartFillFileList(CMainFrame& frame, QTreeWidgetItem* node) {
    if (!node) return;
    // While busy, the list keeps its old rows.
    if (frame.IsBusy()) {
        frame.WriteLog(QStringLiteral("System"), kBusyText, kColourNormal);
        return;
    }
    // The texts are read here, on the UI thread that owns the tree.
    const QTreeWidgetItem* parent = node->parent();
    const QString dayText = node->text(0);
    const QString channelText = parent ? parent->text(0) : QString();
    const bool hasParent = parent != nullptr;
    // The lambda holds copies of the texts, so the worker never touches the tree's items.
    frame.StartTaskWorker([&frame, hasParent, channelText, dayText] {
        FillFileListThread(frame, hasParent, channelText, dayText);
    });
}
