/*
 * Builds the preview bar and its two helper widgets and connects them to a CPreviewPlayer that
 * runs on the main frame's task worker. StartFilePreview fills the information edits from the file
 * list's current row and calls StartPreview. StartPreview sets the player's reader, codec and
 * surface, then hands Play to the worker. The worker reports through Send, which queues each
 * status record to OnPlayerMessage on the UI thread, where the seek bar's range and position are
 * kept in MiB. Pictures come back through OnPicture, and a click on the seek bar writes the shared
 * PreviewCursor directly. Pause and Stop only change the player's atomic flags.
 */
#include "frame/preview_dlg.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "frame/commands.h"
#include "frame/file_list_view.h"
#include "frame/main_frame.h"

namespace {

// The seek bar counts in MiB so that byte sizes fit its int range: a 3 GiB recording (3221225472
// bytes) gives a range of 3072.
constexpr int64_t kMiB = 1048576;
constexpr int kSurfaceWidth = 400;
constexpr int kSurfaceHeight = 300;

// The background of the bar and its picture control: a dark woven tile.
QBrush PatternBrush() {
    QPixmap tile(16, 16);
    tile.fill(QColor(0x26, 0x2b, 0x33));
    QPainter p(&tile);
    p.setPen(QColor(0x31, 0x38, 0x42));
    p.drawLine(0, 15, 15, 0);
    p.drawLine(0, 0, 7, 7);
    p.drawLine(8, 8, 15, 15);
    return QBrush(tile);
}

// SDL can adopt the picture control's window only where it is a real X window.
bool NativeSurfaces() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

}  // namespace

qivProgressCtrl::qivProgressCtrl(PreviewCursor& cursor, QWidget* parent) : QProgressBar(parent), cursor_(cursor) {
    setTextVisible(false);
}

// upper_ keeps the real upper end, clamped to at least 0, because OnLButtonUp scales by it. Qt's
// range gets at least 1, so with upper 0 the bar stays at value 0 and is drawn empty.
void qivProgressCtrl::SetRange32(int upper) {
    upper_ = std::max(upper, 0);
    // A range of 0 .. 0 would make Qt's bar a busy indicator.
    setRange(0, std::max(upper_, 1));
}

// A zero width would divide by zero. For width 400, x = 100 and upper 3072, the fraction is 0.25,
// the bar shows 768 and the cursor moves to a quarter of the total. The next kPlayerPlaying
// message then overwrites the bar's value.
void qivProgressCtrl::OnLButtonUp(int x) {
    if (width() <= 0) return;
    // A release dragged past either end counts as that end.
    const double fraction = std::clamp(double(x) / double(width()), 0.0, 1.0);
    setValue(int(double(upper_) * fraction));
    cursor_.SeekFraction(fraction);
}

void qivProgressCtrl::mouseReleaseEvent(QMouseEvent* event) {
    // Only a left-button release seeks; the base class still gets every release.
    if (event->button() == Qt::LeftButton) OnLButtonUp(qRound(event->position().x()));
    QProgressBar::mouseReleaseEvent(event);
}

CPreviewSurface::CPreviewSurface(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("previewSurface"));
    setFixedSize(kSurfaceWidth, kSurfaceHeight);
    // WA_DontCreateNativeAncestors keeps the parents non-native, so only this control gets its own
    // window.
    if (NativeSurfaces()) {
        // Its own X window, which SDL draws into; Qt leaves the drawing to SDL.
        setAttribute(Qt::WA_DontCreateNativeAncestors);
        setAttribute(Qt::WA_NativeWindow);
    }
}

// Called from the worker through OnPicture. The mutex guards picture_ against paintEvent, and
// update is queued so that it runs on the widget's thread instead of the caller's.
void CPreviewSurface::SetPicture(const QImage& picture) {
    {
        std::lock_guard<std::mutex> lock(m_);
        picture_ = picture;
    }
    QMetaObject::invokeMethod(this, qOverload<>(&QWidget::update), Qt::QueuedConnection);
}

QImage CPreviewSurface::Picture() const {
    std::lock_guard<std::mutex> lock(m_);
    return picture_;
}

void CPreviewSurface::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // A copy is taken under the lock, so painting happens without holding it.
    const QImage picture = Picture();
    // A null image, as StartPreview sets before each run, shows the pattern instead of a stale
    // picture.
    if (picture.isNull())
        p.fillRect(rect(), PatternBrush());
    else
        p.drawImage(rect(), picture);
}

CPreviewDlg::CPreviewDlg(CMainFrame* frame, QWidget* parent)
    : QWidget(parent), frame_(frame), background_(PatternBrush()) {
    setObjectName(QStringLiteral("previewBar"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);

    codec_ = new QComboBox(this);
    codec_->addItems({QStringLiteral("Default"), QStringLiteral("H264"), QStringLiteral("H265")});
    codec_->setCurrentIndex(0);
    layout->addWidget(codec_);

    surface_ = new CPreviewSurface(this);
    layout->addWidget(surface_);
    // Pictures are drawn scaled into the centre half of the surface.
    surfaceWidth_ = surface_->width();
    surfaceHeight_ = surface_->height();
    // With the 400x300 control this gives {100, 75, 200, 150}.
    player_.destination = {surfaceWidth_ / 4, surfaceHeight_ / 4, surfaceWidth_ / 2, surfaceHeight_ / 2};
    player_.surfaceWidth = surfaceWidth_;
    player_.surfaceHeight = surfaceHeight_;
    player_.barWindow = this;
    // Runs on the worker, once per presented picture.
    player_.onPicture = [this](const PreviewPicture& picture) { OnPicture(picture); };

    auto* info = new QGroupBox(QStringLiteral("Information"), this);
    auto* grid = new QGridLayout(info);
    // The ids double as keys of edits_, which Edit looks them up by.
    const std::pair<int, const char*> fields[] = {
        {kChannel, "Channel:"}, {kStartDate, "StartDate:"}, {kEndDate, "EndDate:"}, {kSize, "Size:"}};
    int row = 0;
    for (auto [id, caption] : fields) {
        auto* edit = new QLineEdit(info);
        edit->setReadOnly(true);
        grid->addWidget(new QLabel(QString::fromLatin1(caption), info), row, 0);
        grid->addWidget(edit, row++, 1);
        edits_[id] = edit;
    }
    layout->addWidget(info);

    auto* status = new QLineEdit(this);
    status->setReadOnly(true);
    edits_[kStatus] = status;
    layout->addWidget(status);

    auto* buttons = new QHBoxLayout;
    pause_ = new QPushButton(QStringLiteral("Pause"), this);
    stop_ = new QPushButton(QStringLiteral("Stop"), this);
    buttons->addWidget(pause_);
    buttons->addWidget(stop_);
    layout->addLayout(buttons);
    // Both buttons go through the main frame's command handler with the bar's command ids.
    connect(pause_, &QPushButton::clicked, this, [this] { frame_->OnCommand(kPause); });
    connect(stop_, &QPushButton::clicked, this, [this] { frame_->OnCommand(kStop); });

    seek_ = new qivProgressCtrl(player_.cursor, this);
    // Starts empty until a kPlayerStart message sets the recording's size.
    seek_->SetRange32(0);
    seek_->setFixedWidth(kSurfaceWidth);
    layout->addWidget(seek_);
    layout->addStretch(1);
}

// The main frame waits for the worker before its children go.
CPreviewDlg::~CPreviewDlg() = default;

// Returns null for any id without an edit, such as kSurface or kPause.
QLineEdit* CPreviewDlg::Edit(int id) const {
    auto it = edits_.find(id);
    return it == edits_.end() ? nullptr : it->second;
}

// kStatus is always inserted by the constructor, so at() finds it.
void CPreviewDlg::SetStatusText(const QString& text) { edits_.at(kStatus)->setText(text); }

// Fills only the top-left area the size of the picture control.
void CPreviewDlg::paintEvent(QPaintEvent*) {
    if (surfaceWidth_ <= 0 || surfaceHeight_ <= 0) return;
    QPainter p(this);
    p.fillRect(QRect(0, 0, surfaceWidth_, surfaceHeight_), background_);
}

void CPreviewDlg::StartPreview(const ClipFileRecord& file) {
    // The index is negative only when the combo box has no current item.
    if (codec_->currentIndex() < 0) {
        frame_->WriteLog(QStringLiteral("Error"), QStringLiteral("Please select the code information"), kColourRed);
        return;
    }
    file_ = file;
    // Runs on the worker. It reads through the engine into buffer, and the result is false when
    // the engine's source status is kSourceFailed after the read. The reader points at the member
    // copy file_, which each StartPreview replaces.
    player_.reader = [this](uint64_t position, uint8_t* buffer, int32_t length) {
        CTaskEngine& engine = frame_->engine;
        engine.ReadPreviewStream(&file_, position, buffer, length);
        return engine.source.status != kSourceFailed;
    };
    // Combo box indices 0, 1 and 2 match kCodecDefault, kCodecH264 and kCodecH265.
    player_.codecChoice = codec_->currentIndex();
    player_.surfaceWidth = surfaceWidth_;
    player_.surfaceHeight = surfaceHeight_;
    surface_->SetPicture(QImage());
    surface_->show();
    // The window is made here, on the thread that owns the widget.
    player_.surfaceWindow = NativeSurfaces() ? uintptr_t(surface_->winId()) : 0;
    const int64_t total = file.totalSize;
    frame_->StartTaskWorker([this, total] { PreviewThreadProc(total); });
}

// previewActive_ is 1 while Play blocks. The reset is queued to the UI thread, so PreviewActive
// stays true until that lambda has run and the seek bar is back at 0.
void CPreviewDlg::PreviewThreadProc(int64_t totalSize) {
    previewActive_.store(1);
    player_.Play(totalSize);
    frame_->RunOnUiThread([this] {
        surface_->show();
        seek_->setValue(0);
        previewActive_.store(0);
        SetStatusText(QString());
    });
}

// The pixels belong to the player's surface. copy() gives the QImage its own buffer, because a
// QImage built on outside data does not own it. Each row is surfaceWidth * 4 bytes.
void CPreviewDlg::OnPicture(const PreviewPicture& picture) {
    // Off-screen pictures are shown by the control itself.
    if (picture.pixels)
        surface_->SetPicture(QImage(reinterpret_cast<const uchar*>(picture.pixels), picture.surfaceWidth,
                                    picture.surfaceHeight, picture.surfaceWidth * 4, QImage::Format_RGB32)
                                 .copy());
    if (pictureObserver) pictureObserver(picture);
}

// Toggles the flag while a run is active: with the flag at 0 it stores 1 and the button reads
// Continue. Without a run it only resets the caption.
void CPreviewDlg::OnPause() {
    if (!PreviewActive()) {
        pause_->setText(QStringLiteral("Pause"));
        return;
    }
    const bool pause = player_.pauseFlag.load() == 0;
    player_.pauseFlag.store(pause ? 1 : 0);
    pause_->setText(pause ? QStringLiteral("Continue") : QStringLiteral("Pause"));
}

// Also clears the pause flag and resets the caption, so no pause is left over.
void CPreviewDlg::OnStop() {
    player_.stopFlag.store(1);
    player_.pauseFlag.store(0);
    pause_->setText(QStringLiteral("Pause"));
}

// wParam carries a pointer to a TaskStatusRecord. Handling is deferred to the UI thread, and other
// messages are ignored.
intptr_t CPreviewDlg::Send(uint32_t msg, uintptr_t wParam, intptr_t) {
    if (msg != platform::WM_PLAYER_STATUS) return 0;
    const auto* record = reinterpret_cast<const TaskStatusRecord*>(wParam);
    frame_->RunOnUiThread([this, record] { OnPlayerMessage(record); });
    return 0;
}

intptr_t CPreviewDlg::OnPlayerMessage(const TaskStatusRecord* record) {
    if (!record) return 0;
    const PreviewCursor& cursor = player_.cursor;
    switch (record->kind) {
    case kPlayerError:
        frame_->WriteLog(QStringLiteral("System"), QString::fromStdString(record->text), kColourNormal);
        break;
    // Sizes are truncated to whole MiB: a 524288000-byte recording gives a range of 500, and a
    // read position of 262144000 gives the value 250.
    case kPlayerStart: seek_->SetRange32(int(cursor.Total() / kMiB)); break;
    case kPlayerPlaying: seek_->setValue(int((cursor.Total() - cursor.Remaining()) / kMiB)); break;
    default: break;
    }
    return 0;
}

void StartFilePreview(CMainFrame& frame) {
    CPreviewDlg* bar = frame.PreviewBar();
    if (!bar) return;
    if (!bar->isVisible()) bar->show();
    bar->SetStatusText(QString());
    // The text depends on whether the busy task is a preview.
    if (frame.IsBusy()) {
        bar->SetStatusText(bar->PreviewActive() ? QStringLiteral("Stop current preview,select other file to preview")
                                                : QStringLiteral("Please wait for other tasks to complete"));
        return;
    }
    QivView5* view = FileListView(frame);
    const QTreeWidgetItem* row = view ? view->List()->currentItem() : nullptr;
    // With no current row, the status text stays cleared.
    if (!row) return;
    bar->SetStatusText(QStringLiteral("Reading and Please wait ..."));
    // A handle is trusted only when it names an entry of the loaded file map.
    const ClipFileRecord* file = LoadedFileOfHandle(frame, row->text(QivView5::kCheckColumn));
    if (!file) {
        bar->SetStatusText(QString());
        return;
    }
    // List columns: 0 is the channel, 1 the size, 2 the start date and 3 the end date.
    bar->Edit(CPreviewDlg::kChannel)->setText(row->text(0));
    bar->Edit(CPreviewDlg::kStartDate)->setText(row->text(2));
    bar->Edit(CPreviewDlg::kEndDate)->setText(row->text(3));
    bar->Edit(CPreviewDlg::kSize)->setText(row->text(1));
    bar->StartPreview(*file);
}
