#pragma once
#include <QWidget>

class QSplitter;
class CMainFrame;
class CVantorForVideoView;

// One of the three child windows, built for the frame's view mode at creation:
// 0 Device (three panes), 1 Directory (two panes), 2 Log (the log view).
class CChildFrame : public QWidget {
    Q_OBJECT
public:
    explicit CChildFrame(CMainFrame* frame, QWidget* parent = nullptr);

    int WindowMode() const { return windowMode_; }
    QSplitter* Splitter() const { return splitter_; }
    CVantorForVideoView* LogView() const { return logView_; }
    // Panes of the Device window (0..2) and the Directory window (3 the tree,
    // 4 the file list).
    QWidget* Pane(int index) const { return index >= 0 && index < 5 ? panes_[index] : nullptr; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void EqualDeviceColumns();

    CMainFrame* frame_;
    QWidget* panes_[5] = {};
    CVantorForVideoView* logView_ = nullptr;
    QSplitter* splitter_ = nullptr;
    int windowMode_ = -1;
};
