#pragma once
#include <QWidget>

#include "frame/choice_list.h"

class CMainFrame;

constexpr int kSystemListId = 15008;
constexpr int kMethodListId = 15009;

// The systems pane: one row per DVR system type, the row number is the type.
class QivView2 : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSystemRows = 98;

    explicit QivView2(CMainFrame* frame, QWidget* parent = nullptr);
    void OnInitialUpdate();
    void FillSystemList();
    dvrsalv::qivListBox* List() const { return list_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    CMainFrame* frame_;
    dvrsalv::qivListBox* list_ = nullptr;
};

// The methods pane: fast and deep analysis; a double click starts New Task.
class QivView3 : public QWidget {
    Q_OBJECT
public:
    explicit QivView3(CMainFrame* frame, QWidget* parent = nullptr);
    void OnInitialUpdate();
    void FillMethodList();
    void OnDblclkMethodList();
    dvrsalv::qivListBox* List() const { return list_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    CMainFrame* frame_;
    dvrsalv::qivListBox* list_ = nullptr;
};
