/*
 * Shows the loaded recordings as a three-level tree and turns tree nodes back into file-map keys.
 * Build walks the engine's file map, whose keys carry the channel above bit 32 and the day in the
 * low 32 bits. It adds a channel node whenever the channel changes and a day node whenever the day
 * changes. ParseDateNodeText rebuilds the same key from a node's texts. Selecting a leaf hands it
 * to the file list, and CheckedDays gathers the checked leaves for Recover Dir.
 */
#include "frame/directory_tree_view.h"

#include <QResizeEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "frame/child_window.h"
#include "frame/commands.h"
#include "frame/file_list_view.h"
#include "frame/main_frame.h"
#include "frame/check_tree.h"

namespace {

// Leading decimal digits as a number; a text that starts with anything else reads 0.
uint64_t LeadingNumber(const QString& text) {
    uint64_t v = 0;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) break;
        v = v * 10 + uint64_t(c.unicode() - '0');  // wraps on absurd lengths, never traps
    }
    return v;
}

// Only leaves are collected, each paired with its direct parent's text; a node with children is
// descended into instead, whatever its own check state.
void CollectCheckedDays(const QTreeWidgetItem* node, std::vector<std::pair<QString, QString>>& out) {
    for (int i = 0; i < node->childCount(); ++i) {
        const QTreeWidgetItem* child = node->child(i);
        if (child->childCount() == 0) {
            if (CThriTreeCtrl::CheckState(child) == 1) out.emplace_back(node->text(0), child->text(0));
        } else {
            CollectCheckedDays(child, out);
        }
    }
}

}  // namespace

QivView4::QivView4(CMainFrame* frame, QWidget* parent) : QWidget(parent), frame_(frame) {
    setObjectName(QStringLiteral("treePane"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    tree_ = new CThriTreeCtrl(this);
    tree_->setObjectName(QStringLiteral("directoryTree"));
    layout->addWidget(tree_);
    // Before any task the tree shows its root alone.
    InsertNode(nullptr, QStringLiteral("File Directory"));
    connect(tree_, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* current, QTreeWidgetItem*) { OnSelchangedTree(current); });
}

QTreeWidgetItem* QivView4::InsertNode(QTreeWidgetItem* parent, const QString& text) {
    auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree_);
    item->setText(0, text);
    CThriTreeCtrl::SetStateImage(item, 1);
    return item;
}

void QivView4::OnSelchangedTree(QTreeWidgetItem* item) {
    // The lone root of an empty tree is a leaf too, so selecting it also starts a fill, which then
    // only clears the list.
    if (item && item->childCount() == 0) StartFillFileList(*frame_, item);
}

void QivView4::DeleteAllItems() {
    // Blocked so that clearing does not emit currentItemChanged and start a fill.
    const QSignalBlocker block(tree_);
    tree_->clear();
}

void QivView4::Build() {
    const auto& files = frame_->engine.files;
    // An empty map leaves the current tree as it is.
    if (files.empty()) return;
    const QSignalBlocker block(tree_);
    tree_->clear();
    QTreeWidgetItem* root = InsertNode(nullptr, QStringLiteral("File Directory"));
    QTreeWidgetItem* channelNode = nullptr;
    uint8_t channel = 0;
    uint32_t day = 0;
    for (const auto& entry : files) {
        const uint64_t key = entry.first;
        const uint8_t c = uint8_t(key >> 32);
        const uint32_t d = uint32_t(key);
        const QString dayText = QString::fromStdString(CTaskEngine::FormatDateKey(key));
        // A new channel always gets its first day node, even when that day equals the previous
        // channel's day.
        if (!channelNode || c != channel) {
            channelNode = InsertNode(root, QStringLiteral("Channel%1").arg(int(c)));
            InsertNode(channelNode, dayText);
        } else if (d != day) {
            InsertNode(channelNode, dayText);
        }
        channel = c;
        day = d;
    }
    root->setExpanded(true);
}

std::vector<std::pair<QString, QString>> QivView4::CheckedDays() const {
    std::vector<std::pair<QString, QString>> out;
    for (int i = 0; i < tree_->topLevelItemCount(); ++i) CollectCheckedDays(tree_->topLevelItem(i), out);
    return out;
}

QivView4* DirectoryTreeView(const CMainFrame& frame) {
    CChildFrame* child = frame.Child(kViewDirectory);
    return child ? qobject_cast<QivView4*>(child->Pane(3)) : nullptr;
}

void BuildDirectoryTree(CMainFrame& frame) {
    // The view is looked up when the call runs on the UI thread, so a Directory window closed in
    // the meantime is skipped.
    frame.RunOnUiThread([&frame] {
        if (QivView4* view = DirectoryTreeView(frame)) view->Build();
    });
}

// Example: "Channel3" gives channel 3, since mid(7) skips the seven letters of "Channel"; month 12
// and day 31 give 12<<10 = 12288 and 31<<5 = 992, added to year<<14, with the channel placed at
// 3<<32. A position that holds no digits reads 0.
uint64_t ParseDateNodeText(const QString& channelText, const QString& dayText) {
    const uint64_t channel = LeadingNumber(channelText.mid(7));
    const uint32_t year = uint32_t(LeadingNumber(dayText.mid(0, 4)));
    const uint32_t month = uint32_t(LeadingNumber(dayText.mid(5, 2)));
    const uint32_t day = uint32_t(LeadingNumber(dayText.mid(8, 2)));
    return (channel << 32) + uint64_t(uint32_t((year << 14) + (month << 10) + (day << 5)));
}
