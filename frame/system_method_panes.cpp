/*
 * Builds the two left-hand choice panes. Each widget creates one list the size of the pane in
 * OnInitialUpdate, which its constructor calls, fills it, selects row 0, and keeps the list sized
 * to the pane on every resize. The systems list shows DvrSystemName for rows 0 to kSystemRows - 1,
 * so a row index is the system type. The methods list holds two fixed rows and passes a double
 * click on to the frame as the New Task command.
 */
#include "frame/system_method_panes.h"

#include <QResizeEvent>

#include "engine/settings.h"
#include "frame/commands.h"
#include "frame/main_frame.h"

namespace {

QFont ListFont() {
    QFont f;
    // The first family listed is tried first; DejaVu Sans is the fallback when it is not
    // installed.
    f.setFamilies({QStringLiteral("\u5FAE\u8F6F\u96C5\u9ED1"), QStringLiteral("DejaVu Sans")});
    f.setPointSize(10);
    return f;
}

dvrsalv::qivListBox* MakeList(QWidget* pane, int id, bool notify, const char* name) {
    auto* list = new dvrsalv::qivListBox(id, notify, pane);
    list->setObjectName(QString::fromLatin1(name));
    list->setGeometry(pane->rect());
    list->setFont(ListFont());
    return list;
}

}  // namespace

QivView2::QivView2(CMainFrame* frame, QWidget* parent) : QWidget(parent), frame_(frame) { OnInitialUpdate(); }

void QivView2::OnInitialUpdate() {
    list_ = MakeList(this, kSystemListId, false, "systemList");
    FillSystemList();
}

void QivView2::FillSystemList() {
    list_->ResetContent();
    for (int t = 0; t < kSystemRows; ++t) list_->AddRow(QString::fromStdString(DvrSystemName(t)));
    list_->SetCurSel(0);
}

void QivView2::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The guard covers a resize arriving before OnInitialUpdate has made the list.
    if (list_) list_->resize(event->size());
}

QivView3::QivView3(CMainFrame* frame, QWidget* parent) : QWidget(parent), frame_(frame) { OnInitialUpdate(); }

void QivView3::OnInitialUpdate() {
    list_ = MakeList(this, kMethodListId, true, "methodList");
    connect(list_, &dvrsalv::qivListBox::rowDoubleClicked, this, [this] { OnDblclkMethodList(); });
    FillMethodList();
}

void QivView3::FillMethodList() {
    list_->ResetContent();
    list_->AddRow(QStringLiteral("[0]  Fast Analysis (Fast)"));
    list_->AddRow(QStringLiteral("[1]  Deep Analysis (Slow)"));
    list_->SetCurSel(0);
}

void QivView3::OnDblclkMethodList() { frame_->OnCommand(cmd::NewTask); }

void QivView3::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (list_) list_->resize(event->size());
}
