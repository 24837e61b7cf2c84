// Opens the dvrsalv window with a task over a synthetic SXCCTV image and its
// first recording paused in the preview bar, for scripts/screenshot.sh.
#include <QApplication>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <memory>

#include "fixtures/sxcctv_image.h"
#include "frame/app.h"
#include "frame/commands.h"
#include "frame/directory_tree_view.h"
#include "frame/file_list_view.h"
#include "frame/new_task_dlg.h"
#include "frame/preview_dlg.h"
#include "frame/check_tree.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("dvrsalv"));
    fixtures::SxcctvImage image;
    // If the synthetic image fixture cannot be built, exit with 1 before any window opens.
    if (!image.ok()) return 1;
    auto device = std::make_shared<SourceDevice>();
    device->kind = kSourceKindImage;
    device->name = image.image->Path();
    device->serial = "sxcctv";
    device->size = image.size;
    const TaskSelection selection{device, 0, image.size / 512, 0x100000, 0, 45, 1};

    CVantorForVideoApp::Options options;
    options.title = "dvrsalv-preview-shot";
    // The hook returns this fixed selection; it captures by reference, which holds because
    // selection lives in main alongside theApp.
    options.hooks.selectionProvider = [&] { return selection; };
    // Dialogs are not shown: a new-task dialog is accepted at once, and any other dialog just
    // reports its current result.
    options.hooks.runModal = [](QDialog& dialog) {
        if (auto* task = qobject_cast<CNewTaskDlg*>(&dialog)) task->OnOkClicked();
        return dialog.result();
    };
    CVantorForVideoApp theApp(std::move(options));
    if (!theApp.InitInstance()) return 1;
    CMainFrame* frame = theApp.MainFrame();
    // These settings are set after InitInstance and before NewTask, so the task goes under the
    // fixture directory and no file is dropped for size.
    frame->Settings().taskRoot = image.dir.File("tasks");
    frame->Settings().minFileSize = 0;
    frame->OnCommand(cmd::NewTask);

    // The road a user takes, one step per tick: the day node, the first row, Preview.
    int step = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        // Every tick waits out a busy frame, so each step runs only once scanning is idle.
        if (frame->IsBusy()) return;
        CPreviewDlg* bar = frame->PreviewBar();
        // Step 0 waits until the engine has found files before selecting a tree node.
        if (step == 0 && !frame->engine.files.empty()) {
            CThriTreeCtrl* tree = DirectoryTreeView(*frame)->Tree();
            tree->topLevelItem(0)->child(0)->setExpanded(true);
            tree->setCurrentItem(tree->topLevelItem(0)->child(0)->child(0));
            step = 1;
        } else if (step == 1) {
            QTreeWidget* list = FileListView(*frame)->List();
            // Step 1 keeps polling until the list has rows.
            if (list->topLevelItemCount() == 0) return;
            list->setCurrentItem(list->topLevelItem(0));
            // The observer is set before Preview so the first picture pauses the player, leaving a
            // still frame.
            bar->pictureObserver = [bar](const PreviewPicture&) { bar->Player().pauseFlag.store(1); };
            FileListView(*frame)->OnCommand(cmd::Preview);
            step = 2;
            // Nothing else is driven; app.exec keeps the window up for the screenshot.
            timer.stop();
        }
    });
    timer.start(100);
    return app.exec();
}
