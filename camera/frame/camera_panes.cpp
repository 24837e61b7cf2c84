/*
 * Builds the four camera panes. Selecting in the system list refills the method list, and
 * double-clicking the method list starts a new task. The directory tree holds one date node per
 * loaded-file key; choosing a node with no children fills the file list. The file list has check
 * boxes, completeness icons and a hidden handle column that MarkedHandles reads back. Panes reach
 * each other only through the frame's accessors, so a missing pane just ends the chain.
 */
#include "camera/frame/camera_panes.h"

#include <QHeaderView>
#include <QMenu>
#include <QPainter>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "camera/engine/camera_tables.h"
#include "camera/frame/camera_main_frame.h"
#include "camera/frame/camera_task_commands.h"
#include "camera/frame/choice_list.h"
#include "common/text_utils.h"
#include "frame/command_ids.h"
#include "frame/check_tree.h"

namespace camsalv {

namespace {

QVBoxLayout* FillLayout(QWidget* w) {
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    return layout;
}

// The list takes the whole pane with no margins and uses a 10-point font.
qivListBox* MakeChoiceList(QWidget* pane, const char* name) {
    auto* list = new qivListBox(pane);
    list->setObjectName(QString::fromLatin1(name));
    QFont f(QStringLiteral("微软雅黑"));
    f.setPointSize(10);
    list->setFont(f);
    FillLayout(pane)->addWidget(list);
    return list;
}

// One picture per completeness class, from red (nothing known) to green (whole).
QIcon ClassIcon(int image) {
    // image must be 0 to 5; AddRow turns any other value into 0 before calling.
    static const QRgb colours[] = {0x9e9e9e, 0xc62828, 0xef6c00, 0xf9a825, 0x7cb342, 0x2e7d32};
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setBrush(QColor::fromRgb(colours[image]));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRect(2, 2, 12, 12), 3, 3);
    return QIcon(pm);
}

}  // namespace

void EmptyChoiceList(qivListBox* list) { list->ResetItems(); }

// Reads the signed integer between the first '[' and the first ']', skipping leading spaces and
// stopping at the first non-digit. No brackets, or a ']' before the '[', gives 0. Digits stop once
// the value reaches 0x7FFFFFFF and the result is capped there, so "[ -42x]" gives -42 and a
// twelve-digit number gives 2147483647.
int RowNumber(const QString& text) {
    const int open = text.indexOf(QLatin1Char('['));
    const int close = text.indexOf(QLatin1Char(']'));
    if (open < 0 || close <= open) return 0;
    const QString inner = text.mid(open + 1, close - open - 1);
    int i = 0;
    while (i < inner.size() && inner[i] == QLatin1Char(' ')) ++i;
    bool negative = false;
    if (i < inner.size() && (inner[i] == QLatin1Char('-') || inner[i] == QLatin1Char('+')))
        negative = inner[i++] == QLatin1Char('-');
    int64_t v = 0;
    for (; i < inner.size() && inner[i].isDigit() && v < 0x7FFFFFFF; ++i) v = v * 10 + inner[i].digitValue();
    v = std::min<int64_t>(v, 0x7FFFFFFF);
    return static_cast<int>(negative ? -v : v);
}

QivView2::QivView2(CCameraMainFrame* frame, QWidget* parent)
    : QWidget(parent), frame_(frame), list_(MakeChoiceList(this, "systemList")) {
    FillSystemList();
    connect(list_, &QListWidget::itemSelectionChanged, this, [this] { OnSelChange(); });
}

void QivView2::FillSystemList() {
    // Signals are blocked, so emptying the list and selecting row 0 do not reach OnSelChange, and
    // the method list is not refilled by this call.
    const QSignalBlocker block(list_);
    EmptyChoiceList(list_);
    const CameraProgramProfile& p = frame_->cameraEngine.Profile();
    for (int i = 0; i < p.systemRows; ++i) list_->InsertItem(i, QString::fromStdString(p.deviceTypeName(uint8_t(i))), -1);
    list_->SetCurSel(0);
}

void QivView2::OnSelChange() {
    const int row = list_->CurSel();
    if (row >= 0) FillMethodList(static_cast<uint8_t>(row));
}

// selected starts at -1 and stays so unless methodsFor sets the row to pick.
void QivView2::FillMethodList(uint8_t system) {
    qivListBox* methods = frame_->MethodListBox();
    if (!methods) return;
    EmptyChoiceList(methods);
    const CameraProgramProfile& p = frame_->cameraEngine.Profile();
    int selected = -1;
    for (int m : p.methodsFor(system, &selected)) methods->AddItem(QString::fromStdString(p.parseMethodName(uint8_t(m))), -1);
    methods->SetCurSel(selected);
}

QivView3::QivView3(CCameraMainFrame* frame, QWidget* parent)
    : QWidget(parent), frame_(frame), list_(MakeChoiceList(this, "methodList")) {
    FillDefaultMethods();
    connect(list_, &qivListBox::RowDoubleClicked, this, [this](int) { OnDblClk(); });
}

// Methods 1 and 2 are listed, and the second row is selected.
void QivView3::FillDefaultMethods() {
    EmptyChoiceList(list_);
    for (int m : {1, 2})
        list_->AddItem(QString::fromStdString(frame_->cameraEngine.Profile().parseMethodName(uint8_t(m))), -1);
    list_->SetCurSel(1);
}

void QivView3::OnDblClk() { RunNewTask(frame_->CommandHost()); }

// Reads the year from characters 0-3, the month from 5-6 and the day from 8-9, and packs them as
// year*16384 + month*1024 + day*32; month 3 adds 3072 and day 15 adds 480. Text shorter than 10
// characters gives 0, and a field that is not a number counts as 0.
uint32_t DateNodeKey(const QString& text) {
    if (text.size() < 10) return 0;
    return uint32_t(text.mid(0, 4).toUInt()) * 0x4000 + uint32_t(text.mid(5, 2).toUInt()) * 1024 +
           uint32_t(text.mid(8, 2).toUInt()) * 32;
}

QivView4::QivView4(CCameraMainFrame* frame, QWidget* parent) : QWidget(parent), frame_(frame) {
    setObjectName(QStringLiteral("treePane"));
    tree_ = new CThriTreeCtrl(this);
    tree_->setObjectName(QStringLiteral("directoryTree"));
    FillLayout(this)->addWidget(tree_);
    connect(tree_, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* current, QTreeWidgetItem*) { OnSelchangedTree(current); });
}

// Only a node with no children starts a file-list fill; the root, which has children, does
// nothing.
void QivView4::OnSelchangedTree(QTreeWidgetItem* item) {
    if (item && item->childCount() == 0) StartFillFileList(frame_->CommandHost(), item);
}

void QivView4::DeleteAllItems() {
    const QSignalBlocker block(tree_);
    tree_->clear();
}

// With no loaded files, the old tree is kept. upper_bound skips every entry that shares the
// current key, so each key gets one node under the single root, however many files it holds.
void QivView4::Build() {
    const LoadedFileMap& files = frame_->cameraEngine.loadedFiles;
    if (files.empty()) return;
    DeleteAllItems();
    const QSignalBlocker block(tree_);
    auto* root = new QTreeWidgetItem(tree_);
    root->setText(0, QStringLiteral("File Directory"));
    CThriTreeCtrl::SetStateImage(root, 1);
    for (auto it = files.begin(); it != files.end(); it = files.upper_bound(it->first)) {
        auto* node = new QTreeWidgetItem(root);
        node->setText(0, QString::fromStdString(CCameraTaskEngine::FormatDateKey(it->first)));
        CThriTreeCtrl::SetStateImage(node, 1);
    }
    root->setExpanded(true);
}

// Collects every checked date node (state 1) under each top-level item, and parses its key back
// from the node text.
std::vector<uint32_t> QivView4::CheckedDateKeys() const {
    std::vector<uint32_t> keys;
    for (int r = 0; r < tree_->topLevelItemCount(); ++r) {
        const QTreeWidgetItem* root = tree_->topLevelItem(r);
        for (int i = 0; i < root->childCount(); ++i)
            if (CThriTreeCtrl::CheckState(root->child(i)) == 1) keys.push_back(DateNodeKey(root->child(i)->text(0)));
    }
    return keys;
}

QivView5::QivView5(CCameraMainFrame* frame, QWidget* parent) : QWidget(parent), frame_(frame) {
    setObjectName(QStringLiteral("fileListPane"));
    list_ = new QTreeWidget(this);
    list_->setObjectName(QStringLiteral("fileList"));
    list_->setRootIsDecorated(false);
    list_->setAllColumnsShowFocus(true);
    list_->setColumnCount(5);
    list_->setHeaderLabels({QStringLiteral("Index"), QStringLiteral("Size"), QStringLiteral("Start Date"),
                            QStringLiteral("End Date"), QStringLiteral("Check")});
    // The fifth width is 0; the hidden kHandleColumn holds the text that MarkedHandles parses as a
    // handle.
    const int widths[] = {100, 150, 300, 300, 0};
    for (int c = 0; c < 5; ++c) list_->setColumnWidth(c, widths[c]);
    list_->setColumnHidden(kHandleColumn, true);
    list_->setIconSize(QSize(16, 16));
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        if (QMenu* menu = MenuAt(pos)) menu->popup(list_->viewport()->mapToGlobal(pos));
    });
    FillLayout(this)->addWidget(list_);
}

// Maps the single-bit classes 2, 4, 8, 16 and 32 to icons 1 to 5. Any other value, including a mix
// of bits, gives 0, the grey icon.
int QivView5::ClassImage(uint8_t fileClass) {
    switch (fileClass) {
    case 2: return 1;
    case 4: return 2;
    case 8: return 3;
    case 16: return 4;
    case 32: return 5;
    default: return 0;
    }
}

// No menu is made when the click is not on a row. The menu deletes itself on close, and each
// action passes its id to OnCommand.
QMenu* QivView5::MenuAt(const QPoint& pos) {
    if (!list_->itemAt(pos)) return nullptr;
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (auto [id, text] : {std::pair{cmd::RecoverMarked, "Recover Marked"}, std::pair{cmd::MarkAll, "Mark All"},
                            std::pair{cmd::UnmarkAll, "Unmark All"}}) {
        QAction* a = menu->addAction(QString::fromLatin1(text));
        a->setData(id);
        connect(a, &QAction::triggered, this, [this, id = id] { OnCommand(id); });
    }
    return menu;
}

void QivView5::OnCommand(int id) {
    // Recover Marked goes through the frame, which also rebuilds its menus afterwards.
    if (id == cmd::RecoverMarked) frame_->OnCommand(cmd::RecoverMarked);
    if (id == cmd::MarkAll) OnMarkAll();
    if (id == cmd::UnmarkAll) OnUnmarkAll();
}

void QivView5::OnMarkAll() { SetAllChecks(true); }
void QivView5::OnUnmarkAll() { SetAllChecks(false); }

void QivView5::SetAllChecks(bool checked) {
    for (int i = 0; i < list_->topLevelItemCount(); ++i)
        list_->topLevelItem(i)->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
}

void QivView5::DeleteAllItems() { list_->clear(); }

// Every row starts unchecked, and its image index is kept in the user role of column 0.
void QivView5::AddRow(const QStringList& texts, int image) {
    auto* item = new QTreeWidgetItem(list_, texts);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(0, Qt::Unchecked);
    item->setIcon(0, ClassIcon(image < 0 || image > 5 ? 0 : image));
    item->setData(0, Qt::UserRole, image);
}

// Checked rows whose hidden column does not parse as an unsigned number are skipped, so the result
// can be shorter than the number of checked rows.
std::vector<uint64_t> QivView5::MarkedHandles() const {
    std::vector<uint64_t> out;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = list_->topLevelItem(i);
        if (row->checkState(0) != Qt::Checked) continue;
        bool ok = false;
        const uint64_t handle = row->text(kHandleColumn).toULongLong(&ok);
        if (ok) out.push_back(handle);
    }
    return out;
}

}  // namespace camsalv
