#pragma once
#include <QImage>
#include <QProgressBar>
#include <QWidget>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "engine/task_records.h"
#include "frame/player/preview_player.h"
#include "platform/message_target.h"

class QComboBox;
class QLineEdit;
class QPushButton;
class CMainFrame;

// The seek bar: range and position in MiB; a click moves the read position.
class qivProgressCtrl : public QProgressBar {
    Q_OBJECT
public:
    explicit qivProgressCtrl(PreviewCursor& cursor, QWidget* parent = nullptr);
    // Range 0 .. upper; an empty range shows an empty bar.
    void SetRange32(int upper);
    int Upper() const { return upper_; }
    // A left-button release at x pixels from the bar's left edge.
    void OnLButtonUp(int x);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    PreviewCursor& cursor_;
    int upper_ = 0;
};

// The picture control SDL draws into. Without a native window to hand to SDL
// it shows the player's off-screen pictures itself.
class CPreviewSurface : public QWidget {
    Q_OBJECT
public:
    explicit CPreviewSurface(QWidget* parent = nullptr);
    void SetPicture(const QImage& picture);
    QImage Picture() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    mutable std::mutex m_;
    QImage picture_;
};

// The preview bar at the right of the main window: codec choice, the picture,
// the recording's information, the status text, Pause, Stop and the seek bar.
class CPreviewDlg : public QWidget, public platform::MessageTarget {
    Q_OBJECT
public:
    static constexpr int kSurface = 16801;
    static constexpr int kSeekBar = 16802;
    static constexpr int kPause = 16803;
    static constexpr int kStop = 16804;
    static constexpr int kCodec = 16805;
    static constexpr int kChannel = 16808;
    static constexpr int kStartDate = 16810;
    static constexpr int kEndDate = 16812;
    static constexpr int kSize = 16814;
    static constexpr int kStatus = 16817;

    explicit CPreviewDlg(CMainFrame* frame, QWidget* parent = nullptr);
    ~CPreviewDlg() override;

    QComboBox* CodecCombo() const { return codec_; }
    CPreviewSurface* Surface() const { return surface_; }
    qivProgressCtrl* SeekBar() const { return seek_; }
    QPushButton* PauseButton() const { return pause_; }
    QPushButton* StopButton() const { return stop_; }
    // The read-only edits 16808 to 16817.
    QLineEdit* Edit(int id) const;
    void SetStatusText(const QString& text);

    bool PreviewActive() const { return previewActive_.load() != 0; }
    CPreviewPlayer& Player() { return player_; }

    // Starts the worker that plays the recording (UI thread).
    void StartPreview(const ClipFileRecord& file);
    // The Pause and Stop commands.
    void OnPause();
    void OnStop();

    // platform::MessageTarget: WM_PLAYER_STATUS from the worker, handled on the UI thread.
    intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;
    intptr_t OnPlayerMessage(const TaskStatusRecord* record);

    // Called on the worker after every presented picture (tests watch the run).
    std::function<void(const PreviewPicture&)> pictureObserver;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void PreviewThreadProc(int64_t totalSize);
    void OnPicture(const PreviewPicture& picture);

    std::atomic<int> previewActive_{0};
    CMainFrame* frame_;
    QComboBox* codec_;
    CPreviewSurface* surface_;
    std::map<int, QLineEdit*> edits_;
    QPushButton* pause_;
    QPushButton* stop_;
    QBrush background_;
    CPreviewPlayer player_;
    qivProgressCtrl* seek_;
    int surfaceWidth_ = 0;
    int surfaceHeight_ = 0;
    // The recording being previewed; the read callback reads it.
    ClipFileRecord file_;
};

// The Preview command of the file list and its double-click: previews the
// list's current row.
void StartFilePreview(CMainFrame& frame);
