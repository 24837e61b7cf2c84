/*
 * Builds one child window from the frame's current view mode, so the frame must set that mode
 * before creating each window. Device mode puts frame panes 0..2 in a three-way splitter, and
 * Directory mode puts panes 3 and 4 in a two-way splitter. Any other mode builds the log view.
 * Each window registers itself with the frame under its mode, and only the Device window keeps its
 * columns equal on resize.
 */
#include "frame/child_window.h"

#include <QFrame>
#include <QResizeEvent>
#include <QSplitter>
#include <QVBoxLayout>

#include "frame/commands.h"
#include "frame/directory_tree_view.h"
#include "frame/file_list_view.h"
#include "frame/log_view.h"
#include "frame/main_frame.h"
#include "frame/device_pane.h"
#include "frame/system_method_panes.h"

namespace {

constexpr int kMinColumnWidth = 50;

}  // namespace

CChildFrame::CChildFrame(CMainFrame* frame, QWidget* parent) : QWidget(parent), frame_(frame) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    const int mode = frame->ViewMode();
    if (mode == kViewDevice) {
        splitter_ = new QSplitter(Qt::Horizontal, this);
        splitter_->setChildrenCollapsible(false);
        // CreatePane gets the splitter as parent, so each pane belongs to this window's splitter.
        for (int i = 0; i < 3; ++i) panes_[i] = frame->CreatePane(i, splitter_);
        static const char* names[] = {"devicePane", "systemsPane", "methodsPane"};
        for (int i = 0; i < 3; ++i) {
            panes_[i]->setObjectName(QString::fromLatin1(names[i]));
            panes_[i]->setMinimumWidth(kMinColumnWidth);
            splitter_->addWidget(panes_[i]);
        }
        splitter_->setSizes({100, 100, 100});
        layout->addWidget(splitter_);
        windowMode_ = kViewDevice;
        frame->SetChild(kViewDevice, this);
    } else if (mode == kViewDirectory) {
        splitter_ = new QSplitter(Qt::Horizontal, this);
        splitter_->setChildrenCollapsible(false);
        panes_[3] = frame->CreatePane(3, splitter_);
        panes_[4] = frame->CreatePane(4, splitter_);
        splitter_->addWidget(panes_[3]);
        splitter_->addWidget(panes_[4]);
        // The stretch factor sends any extra width to the file list (pane 4) rather than the tree.
        splitter_->setSizes({375, 100});
        splitter_->setStretchFactor(1, 1);
        layout->addWidget(splitter_);
        windowMode_ = kViewDirectory;
        frame->SetChild(kViewDirectory, this);
    } else {
        // Any mode other than Device or Directory, kViewNone included, gets the log view.
        logView_ = new CVantorForVideoView(frame, this);
        layout->addWidget(logView_);
        windowMode_ = kViewLog;
        frame->SetChild(kViewLog, this);
    }
}

void CChildFrame::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Only the Device window, and only while it is the one shown.
    if (windowMode_ == kViewDevice && frame_->ViewMode() == kViewDevice) EqualDeviceColumns();
}

void CChildFrame::EqualDeviceColumns() {
    // Each column is a third of the window but never under 50 pixels; for example, a width of 120
    // gives 40, which is raised to 50.
    const int w = std::max(width() / 3, kMinColumnWidth);
    // The last column takes what the others and the two splitter bars leave.
    const int rest = splitter_->width() - 2 * splitter_->handleWidth() - 2 * w;
    // For example, a 600-pixel splitter with 5-pixel handles gives 200, 200 and 600 − 10 − 400 =
    // 190.
    splitter_->setSizes({w, w, std::max(rest, kMinColumnWidth)});
}
