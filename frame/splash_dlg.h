#pragma once
#include <QDialog>
#include <QEventLoop>
#include <atomic>

class CMainFrame;

// The start-up splash: shown modally while its worker enumerates the devices,
// then for a fixed time more; only the worker closes it.
class CSplashDlg : public QDialog {
    Q_OBJECT
public:
    explicit CSplashDlg(CMainFrame* frame, QWidget* parent = nullptr);

    // Shows the splash modally and returns once its worker has closed it.
    int exec() override;
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void SplashThreadProc();

    CMainFrame* frame_;
    bool started_ = false;
    std::atomic<bool> finished_{false};
    QEventLoop* loop_ = nullptr;
};
