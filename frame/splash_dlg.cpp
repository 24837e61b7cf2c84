/*
 * Runs the start-up splash. exec shows the dialog modally and spins a local event loop. On the
 * first show, showEvent starts one worker through the frame. The worker enumerates the sources
 * with the frame marked busy, waits the hooks' splash time, and then, on the UI thread, sets
 * finished_, accepts, hides and quits the loop. finished_ is the state shared between the worker
 * and the UI thread: reject refuses to close the splash until it is set, and exec skips its loop
 * when it is already set. paintEvent draws a fixed gradient card with two centred lines of text.
 */
#include "frame/splash_dlg.h"

#include <QLinearGradient>
#include <QPainter>
#include <chrono>
#include <thread>

#include "frame/main_frame.h"

CSplashDlg::CSplashDlg(CMainFrame* frame, QWidget* parent)
    : QDialog(parent, Qt::SplashScreen | Qt::FramelessWindowHint), frame_(frame) {
    setObjectName(QStringLiteral("splash"));
    setFixedSize(500, 280);
}

void CSplashDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // started_ keeps a later show, after a hide, from starting a second worker.
    if (started_) return;
    started_ = true;
    frame_->StartThread([this] { SplashThreadProc(); });
}

int CSplashDlg::exec() {
    setModal(true);
    show();
    // The worker may close the splash while it is being shown (events can be
    // handled inside show()); the loop runs only when that has not happened yet.
    if (!finished_.load()) {
        QEventLoop loop;
        loop_ = &loop;
        loop.exec(QEventLoop::DialogExec);
        loop_ = nullptr;
    }
    hide();
    return result();
}

void CSplashDlg::reject() {
    // Escape and the window manager cannot end the splash while its worker runs.
    if (finished_.load()) QDialog::reject();
}

void CSplashDlg::SplashThreadProc() {
    frame_->SetBusy(true);
    frame_->EnumerateSources();
    frame_->SetBusy(false);
    // The wait comes after SetBusy(false), so the frame is no longer busy during the extra display
    // time.
    std::this_thread::sleep_for(std::chrono::milliseconds(frame_->Hooks().splashMilliseconds));
    frame_->RunOnUiThread([this] {
        finished_.store(true);
        setResult(QDialog::Accepted);
        hide();
        // loop_ is null when exec skipped its loop or has not reached it yet; in that case
        // finished_ alone makes exec return at once.
        if (loop_) loop_->quit();
    });
}

void CSplashDlg::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0, QColor(0x0d, 0x2b, 0x4e));
    g.setColorAt(1, QColor(0x1b, 0x5e, 0x95));
    p.fillRect(rect(), g);
    p.setPen(QColor(0xff, 0xff, 0xff));
    QFont title(QStringLiteral("DejaVu Sans"));
    title.setPixelSize(34);
    title.setBold(true);
    p.setFont(title);
    p.drawText(QRect(0, 70, width(), 60), Qt::AlignCenter, QStringLiteral("Korvane DVR Pro"));
    QFont sub(QStringLiteral("DejaVu Sans"));
    sub.setPixelSize(14);
    p.setFont(sub);
    p.setPen(QColor(0xc8, 0xdc, 0xf0));
    p.drawText(QRect(0, 135, width(), 30), Qt::AlignCenter, QStringLiteral("Video recovery for DVR and NVR disks"));
    p.setPen(QColor(0x5f, 0x8f, 0xbf));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}
