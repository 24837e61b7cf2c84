#pragma once
#include <QString>
#include <QWidget>
#include <cstdint>
#include <vector>

class QTreeWidgetItem;
class CMainFrame;
class CThriTreeCtrl;

// The tree pane of the Directory window: "File Directory", one node per channel,
// under each one node per day with recordings.
class QivView4 : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTreeId = 15010;

    explicit QivView4(CMainFrame* frame, QWidget* parent = nullptr);

    CThriTreeCtrl* Tree() const { return tree_; }
    // Selection change: a node without children fills the file list.
    void OnSelchangedTree(QTreeWidgetItem* item);
    // Removes every node, root included, without starting a fill.
    void DeleteAllItems();
    // Rebuilds the tree from the engine's loaded file map (UI thread).
    void Build();
    // Day nodes whose box is checked, each with its parent's text.
    std::vector<std::pair<QString, QString>> CheckedDays() const;

private:
    QTreeWidgetItem* InsertNode(QTreeWidgetItem* parent, const QString& text);

    CMainFrame* frame_;
    CThriTreeCtrl* tree_;
};

// The Directory window's tree view; null while that window does not exist.
QivView4* DirectoryTreeView(const CMainFrame& frame);
// Rebuilds the tree from the loaded file map; callable from a worker.
void BuildDirectoryTree(CMainFrame& frame);
// The FileDateKey a day node stands for: "Channel%d" and "%04d-%02d-%02d" (or "Date").
uint64_t ParseDateNodeText(const QString& channelText, const QString& dayText);
