/*
 * Shows a frameless launcher window with a strip of full-width tile pictures, one per program,
 * that slides sideways when a tile button is clicked or the strip is dragged. Hot zones (the close
 * button and one start button per tile) keep home rectangles laid out as if all tiles sat side by
 * side. UpdateZoneRects shifts every zone but the first by the current tile and slide offset, so
 * the buttons move with the strip. OnCreate must succeed before painting or mouse handling,
 * because it sizes the window from the frame picture and builds the tiles and zones. A release on
 * a pressed zone queues its command to OnCommand, which hides the window, starts a program from
 * the module folder without waiting for it, or closes the launcher, while a tray icon toggles
 * visibility and offers Close.
 */
#include "launcher/dlg_preview.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWindow>
#include <algorithm>
#include <cstdlib>

namespace {

const QString kWindowText = QStringLiteral("Korvane Video Forensics");
// The tray tooltip keeps only this many leading characters of the window title.
constexpr int kTrayTipLength = 8;

// A tile caption plus two image cache ids: the icon drawn on the tile's button and the picture
// shown in the strip.
struct TileRow {
    const char* caption;
    uint32_t icon;
    uint32_t picture;
};
// Row order fixes the tile index, and OnCreate places the start zone of tile i at i window widths
// to the right, so rows and start zones must keep the same order.
constexpr TileRow kTileRows[] = {
    {"CCTV DVR", 167, 152},
    {"CAMERAS", 150, 155},
    {"RECORDERS", 151, 156},
    {"REPAIR", 168, 153},
};

struct Program {
    int command;
    const char* name;
};
// Maps launch commands to executable names in the module folder; OnCommand treats a command as a
// launch exactly when ProgramName finds it here.
constexpr Program kPrograms[] = {
    {launcher_cmd::StartDvr, "dvrsalv"},
    {launcher_cmd::StartCamera, "camsalv"},
    {launcher_cmd::StartRecorder, "recsalv"},
    {launcher_cmd::StartRepair, "fixsalv"},
};

const char* ProgramName(int command) {
    for (const Program& p : kPrograms)
        if (p.command == command) return p.name;
    return nullptr;
}

// Cell c of a picture made of n cells side by side.
QRect CellRect(const QImage& image, int cells, int cell) {
    // Integer division, with a cell count of zero or less taken as one: a 300-wide image in 3
    // cells gives cell 2 as x 200 to 299.
    const int width = image.width() / std::max(cells, 1);
    return QRect(cell * width, 0, width, image.height());
}

// A rectangle given by its edges, right and bottom outside it.
QRect Edges(int left, int top, int right, int bottom) { return QRect(left, top, right - left, bottom - top); }

// QRegion cannot take a path, so the rounded rectangle is flattened to a polygon for the window
// mask.
QRegion RoundedRegion(const QRect& rect, qreal radius) {
    QPainterPath path;
    path.addRoundedRect(QRectF(rect), radius, radius);
    return QRegion(path.toFillPolygon().toPolygon());
}

}  // namespace

CDlgPreview::CDlgPreview(LauncherHooks hooks, PngImageCache& cache, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint), hooks_(std::move(hooks)), cache_(cache) {
    setObjectName(QStringLiteral("launcher"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Tracking is needed so OnMouseMove also sees moves with no button held, which drive the hover
    // states.
    setMouseTracking(true);
    slideTimer_.setInterval(kSlideMilliseconds);
    connect(&slideTimer_, &QTimer::timeout, this, &CDlgPreview::OnTimer);
}

CDlgPreview::~CDlgPreview() = default;

// Returns false when there is no usable frame picture; the window takes the frame's size, and the
// picture area takes the default picture's height, or the whole height without it.
bool CDlgPreview::OnCreate() {
    const QImage* frame = cache_.GetImage(pic::Frame);
    if (!frame || frame->width() <= 0 || frame->height() <= 0) return false;
    const QImage* picture = cache_.GetImage(pic::Default);
    const int W = frame->width();
    const int H = frame->height();
    pictureHeight_ = picture ? picture->height() : H;

    setWindowTitle(kWindowText);
    CreateTrayIcon();

    setFixedSize(W, H);
    if (QScreen* s = screen()) {
        const QRect area = s->availableGeometry();
        // Centres the window in the screen's available area.
        move(area.x() + (area.width() - W) / 2, area.y() + (area.height() - H) / 2);
    }
    // The picture area starts below the top edge; a small tab reaches it.
    setMask(RoundedRegion(QRect(0, H - pictureHeight_, W, pictureHeight_), 3.5) +
            RoundedRegion(Edges(19, 0, 121, 41), 1.5));

    tiles_.clear();
    for (const TileRow& row : kTileRows) AddTile(QString::fromLatin1(row.caption), row.icon, row.picture);

    // zones_ and zoneHomes_ stay parallel by index; zone 0, the close button, is never shifted, so
    // it stays put while the strip slides.
    zones_.clear();
    zoneHomes_.clear();
    const int top = H - pictureHeight_;
    AddZone(launcher_cmd::HideWindow, pic::Close, 4, Edges(W - 51, top, W - 4, top + 22));
    AddZone(launcher_cmd::StartDvr, pic::Start, 3, Edges(374, 222, 532, 274));
    // Example with W 600 and tile 1 current at offset 0: the shift is -600, so this home left edge
    // of 985 lands at 385.
    AddZone(launcher_cmd::StartCamera, pic::Start, 3, Edges(W + 385, 202, W + 543, 254));
    AddZone(launcher_cmd::StartRecorder, pic::Start, 3, Edges(2 * W + 385, 202, 2 * W + 543, 254));
    AddZone(launcher_cmd::StartRepair, pic::Start, 3, Edges(3 * W + 372, 202, 3 * W + 530, 254));

    currentTile_ = 0;
    slideOffset_ = 0;
    UpdateZoneRects();
    return true;
}

void CDlgPreview::CreateTrayIcon() {
    trayMenu_ = std::make_unique<QMenu>();
    QAction* close = trayMenu_->addAction(QStringLiteral("Close"));
    close->setData(launcher_cmd::TrayClose);
    connect(close, &QAction::triggered, this, [this] { OnCommand(launcher_cmd::TrayClose); });

    tray_ = std::make_unique<QSystemTrayIcon>();
    if (const QImage* icon = cache_.GetImage(pic::TrayIcon)) tray_->setIcon(QIcon(QPixmap::fromImage(*icon)));
    tray_->setToolTip(windowTitle().left(kTrayTipLength));
    tray_->setContextMenu(trayMenu_.get());
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) OnTrayClick();
    });
    tray_->show();
}

// Returns the new tile's index.
int CDlgPreview::AddTile(const QString& caption, uint32_t icon, uint32_t picture) {
    tiles_.push_back({caption, icon, picture});
    return static_cast<int>(tiles_.size()) - 1;
}

void CDlgPreview::AddZone(int command, uint32_t picture, int cells, const QRect& home) {
    HotZone zone;
    zone.rect = home;
    zone.picture = picture;
    zone.cells = cells;
    zone.command = command;
    zones_.push_back(zone);
    zoneHomes_.push_back(home);
}

// The first matching zone in insertion order wins, so the close zone takes precedence over any
// zone that overlaps it.
int CDlgPreview::HitTestZone(const QPoint& point, QRect* rect) const {
    for (size_t i = 0; i < zones_.size(); ++i) {
        if (!zones_[i].rect.contains(point)) continue;
        if (rect) *rect = zones_[i].rect;
        return static_cast<int>(i);
    }
    return -1;
}

int CDlgPreview::TileButtonAt(const QPoint& point) const {
    // Buttons sit kTilePitch apart in one row; points in the margin of each pitch (below 6 or
    // above 162 into it) and past the last tile give -1.
    if (point.y() < kTileButtonTop || point.y() > kTileButtonBottom || point.x() < 0) return -1;
    const int within = point.x() % kTilePitch;
    if (within < 6 || within > 162) return -1;
    const int tile = point.x() / kTilePitch;
    return tile < static_cast<int>(tiles_.size()) ? tile : -1;
}

QRect CDlgPreview::TileButtonRect(int tile) {
    return Edges(7 + kTilePitch * tile, kTileButtonTop, 164 + kTilePitch * tile, kTileButtonBottom);
}

// Starts one tile pitch per tile of distance away and reaches tile * kTilePitch as the offset
// falls to 0: jumping from tile 1 to 2 gives offset W, so the position is (2W - W) * pitch / W =
// one pitch, then it moves to two pitches.
int CDlgPreview::IndicatorPosition(int tile, int slideOffset, int width) {
    if (width <= 0) return 0;
    return (tile * width - slideOffset) * kTilePitch / width;
}

void CDlgPreview::UpdateZoneRects() {
    // Shift is the slide offset minus the current tile's distance from the first tile.
    const int shift = slideOffset_ - currentTile_ * width();
    for (size_t k = 1; k < zones_.size(); ++k) zones_[k].rect = zoneHomes_[k].translated(shift, 0);
}

void CDlgPreview::StartSlide() {
    // The step is a tenth of the starting distance, at least kMinSlideStep, and stays fixed for
    // the whole slide, so a slide takes about ten ticks.
    slideStep_ = std::max(std::abs(slideOffset_) / 10, kMinSlideStep);
    slideTimer_.start();
    animating_ = true;
}

void CDlgPreview::StopSlide() {
    slideTimer_.stop();
    animating_ = false;
}

void CDlgPreview::OnTimer() {
    // Moves the offset toward zero by one step; when the next step would reach or cross zero it
    // snaps to 0 and stops, as in 25, 15, 5, 0 with step 10.
    if (slideOffset_ > 0 && slideOffset_ - slideStep_ > 0) {
        slideOffset_ -= slideStep_;
    } else if (slideOffset_ <= 0 && slideOffset_ + slideStep_ < 0) {
        slideOffset_ += slideStep_;
    } else {
        slideOffset_ = 0;
        StopSlide();
    }
    UpdateZoneRects();
    update();
}

void CDlgPreview::DrawPicture(QPainter& painter, uint32_t id, int x, int y) {
    if (const QImage* image = cache_.GetImage(id)) painter.drawImage(x, y, *image);
}

// Painting order matters: the top tab, then the strip, then the frame over it, then the indicator,
// tile buttons and zones on top.
void CDlgPreview::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const QRect clip = event->rect();
    const int W = width();
    const int H = height();

    if (const QImage* def = cache_.GetImage(pic::Default))
        painter.drawImage(QRect(19, 0, 120, 40), *def, QRect(0, 0, 120, 40));

    const int count = static_cast<int>(tiles_.size());
    // Indices -1 and count draw the default picture beyond both ends, so a drag past the first or
    // last tile shows it rather than nothing.
    for (int i = -1; i <= count; ++i) {
        const uint32_t id = (i < 0 || i >= count) ? pic::Default : tiles_[i].picture;
        const QImage* image = cache_.GetImage(id);
        if (!image) continue;
        // Each tile sits one window width from its neighbour, shifted by the slide; tiles wholly
        // outside the window are skipped.
        const int x = (i - currentTile_) * W + slideOffset_;
        if (x >= W || x + image->width() <= 0) continue;
        painter.drawImage(x, H - image->height(), *image);
    }

    DrawPicture(painter, pic::Frame, 0, 0);

    if (const QImage* indicator = cache_.GetImage(pic::Indicator)) {
        const int p = IndicatorPosition(currentTile_, slideOffset_, W);
        const int h = indicator->height();
        const QRect line(0, 0, 1, h);
        // The indicator bar is the indicator image at p, with its first pixel column stretched to
        // fill the width to its left and right.
        if (p >= 0) painter.drawImage(QRect(0, kIndicatorTop, p, h), *indicator, line);
        painter.drawImage(p, kIndicatorTop, *indicator);
        const int after = p + indicator->width();
        if (after < W) painter.drawImage(QRect(after, kIndicatorTop, W - after, h), *indicator, line);
    }

    QFont caption = font();
    caption.setPixelSize(15);
    caption.setBold(true);
    painter.setFont(caption);
    painter.setPen(QColor(0xFF, 0xFF, 0xFF));
    const QImage* button = cache_.GetImage(pic::TileButton);
    for (int j = 0; j < count; ++j) {
        const QRect rect = TileButtonRect(j);
        if (!rect.intersects(clip)) continue;
        // Button cell 2 marks the current tile, cell 1 the hovered one, and cell 0 any other.
        const int cell = j == currentTile_ ? 2 : j == hoverTile_ ? 1 : 0;
        if (button) painter.drawImage(rect.topLeft(), *button, CellRect(*button, 3, cell));
        DrawPicture(painter, tiles_[j].icon, 17 + kTilePitch * j, 323);
        painter.drawText(QRect(56 + kTilePitch * j, 332, 105, 30), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                         tiles_[j].caption);
    }

    // Zone rectangles are refreshed here so they match the offset being painted.
    UpdateZoneRects();
    for (const HotZone& zone : zones_)
        if (zone.rect.intersects(clip)) DrawHotZone(zone, painter);
}

void CDlgPreview::DrawHotZone(const HotZone& zone, QPainter& painter) {
    // Only kind 0 zones are drawn; a checked zone uses its alternate picture when it has one.
    if (zone.kind != 0) return;
    const bool alternate = zone.checked && zone.checkPicture != 0;
    const QImage* image = cache_.GetImage(alternate ? zone.checkPicture : zone.picture);
    if (!image) return;
    const int cells = alternate ? zone.checkCells : zone.cells;
    int cell = 0;
    // Disabled beats pressed beats hover, each only if the picture has enough cells for it.
    if (zone.disabled && cells >= 4)
        cell = 3;
    else if (zone.pressed && cells >= 3)
        cell = 2;
    else if (zone.hover && cells >= 2)
        cell = 1;
    painter.drawImage(zone.rect, *image, CellRect(*image, cells, cell));
}

// Tests run in order: tile buttons, then zones, then the move band, then the strip; tile and zone
// presses are ignored while a slide runs.
void CDlgPreview::OnLButtonDown(const QPoint& point) {
    if (dragging_) return;
    const int tile = TileButtonAt(point);
    if (tile >= 0) {
        if (animating_) return;
        // Setting the offset to the jump's distance keeps the picture where it was, and the slide
        // then brings it back to 0: from tile 0 to 3 with W 600 the offset starts at 1800.
        slideOffset_ = (tile - currentTile_) * width();
        currentTile_ = tile;
        UpdateZoneRects();
        StartSlide();
        update();
        return;
    }
    const int zone = HitTestZone(point);
    if (zone >= 0) {
        if (animating_ || zones_[zone].disabled) return;
        zones_[zone].pressed = true;
        update(zones_[zone].rect);
        return;
    }
    if (point.y() < kMoveBand) {
        if (hooks_.moveWindow)
            hooks_.moveWindow(*this);
        else if (QWindow* window = windowHandle())
            window->startSystemMove();
        return;
    }
    // A press on the strip drags it; one that interrupts a slide carries on
    // from where the strip is.
    if (animating_) StopSlide();
    // Storing the anchor makes later moves set the offset to pointer x minus the anchor, so the
    // strip follows the pointer.
    dragAnchor_ = point.x() - slideOffset_;
    dragging_ = true;
}

void CDlgPreview::OnMouseMove(const QPoint& point) {
    // While a slide runs, moves change neither the drag nor any hover state.
    if (animating_) return;
    if (dragging_) {
        slideOffset_ = point.x() - dragAnchor_;
        // The first and last tiles can be dragged at most one window width outward, onto the
        // default pictures drawn beyond the ends.
        if (currentTile_ == 0) slideOffset_ = std::min(slideOffset_, width());
        if (currentTile_ == static_cast<int>(tiles_.size()) - 1) slideOffset_ = std::max(slideOffset_, -width());
        UpdateZoneRects();
        update();
        return;
    }
    const int tile = TileButtonAt(point);
    // Repaints both the old and the new hovered button so their cells change.
    if (tile != hoverTile_) {
        if (hoverTile_ >= 0) update(TileButtonRect(hoverTile_));
        hoverTile_ = tile;
        if (tile >= 0) update(TileButtonRect(tile));
    }
    const int zone = HitTestZone(point);
    if (zone != hoverZone_) {
        // Disabled zones keep their state; leaving a zone also drops its pressed flag, so
        // releasing elsewhere triggers nothing.
        if (hoverZone_ >= 0 && !zones_[hoverZone_].disabled) {
            zones_[hoverZone_].hover = false;
            zones_[hoverZone_].pressed = false;
            update(zones_[hoverZone_].rect);
        }
        hoverZone_ = zone;
        if (zone >= 0 && !zones_[zone].disabled) {
            zones_[zone].hover = true;
            update(zones_[zone].rect);
        }
    }
}

void CDlgPreview::OnLButtonUp(const QPoint& point) {
    if (dragging_) {
        dragging_ = false;
        const int W = width();
        const int last = static_cast<int>(tiles_.size()) - 1;
        // A drag of more than a quarter of the window moves on by one tile.
        if (slideOffset_ > 0) {
            if (currentTile_ > 0 && slideOffset_ > W / 4) {
                --currentTile_;
                slideOffset_ -= W;
            }
        } else if (currentTile_ < last && -slideOffset_ > W / 4) {
            ++currentTile_;
            slideOffset_ += W;
        }
        UpdateZoneRects();
        StartSlide();
        return;
    }
    const int index = HitTestZone(point);
    if (index < 0) return;
    HotZone& zone = zones_[index];
    // Only a zone that is still pressed, meaning the pointer never left it since the press, fires
    // its command.
    if (zone.disabled || !zone.pressed) return;
    zone.pressed = false;
    zone.checked = !zone.checked;
    update(zone.rect);
    const int command = zone.command;
    // The command is queued so that it runs after the mouse event finishes, since it may hide or
    // close this window.
    QMetaObject::invokeMethod(this, [this, command] { OnCommand(command); }, Qt::QueuedConnection);
}

void CDlgPreview::OnMouseLeave() {
    if (hoverTile_ >= 0) update(TileButtonRect(hoverTile_));
    hoverTile_ = -1;
    if (hoverZone_ >= 0 && !zones_[hoverZone_].disabled) {
        zones_[hoverZone_].hover = false;
        zones_[hoverZone_].pressed = false;
        update(zones_[hoverZone_].rect);
    }
    hoverZone_ = -1;
}

void CDlgPreview::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) OnLButtonDown(event->position().toPoint());
}

// A double-click is treated as a second press, so quick repeated clicks on tiles or zones are not
// lost.
void CDlgPreview::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) OnLButtonDown(event->position().toPoint());
}

void CDlgPreview::mouseMoveEvent(QMouseEvent* event) { OnMouseMove(event->position().toPoint()); }

void CDlgPreview::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) OnLButtonUp(event->position().toPoint());
}

// The base handler runs first, then hover and pressed states are cleared as the pointer leaves.
void CDlgPreview::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    OnMouseLeave();
}

// Ids matching none of these are ignored.
void CDlgPreview::OnCommand(int id) {
    if (id == launcher_cmd::HideWindow)
        OnHideWindow();
    else if (ProgramName(id))
        LaunchModule(id);
    else if (id == launcher_cmd::TrayClose)
        OnTrayClose();
}

void CDlgPreview::OnHideWindow() {
    if (isVisible()) hide();
}

void CDlgPreview::GetModuleDirectory() {
    // A program folder set in the hooks overrides the application's own folder.
    moduleFolder_ = hooks_.programFolder.isEmpty() ? QCoreApplication::applicationDirPath() : hooks_.programFolder;
}

QString CDlgPreview::ProgramPath(int command) {
    const char* name = ProgramName(command);
    if (!name) return {};
    GetModuleDirectory();
    return moduleFolder_ + QLatin1Char('/') + QLatin1String(name);
}

void CDlgPreview::LaunchModule(int command) {
    const QString path = ProgramPath(command);
    // An empty path means the command is not a launch command.
    if (path.isEmpty()) return;
    const QString name = QFileInfo(path).fileName();
    if (!QFileInfo::exists(path)) {
        ShowMessage(tr("Cannot start %1: %2 was not found.").arg(name, QDir::toNativeSeparators(path)));
        return;
    }
    // No command line; the program gets the launcher's environment and folder,
    // and the launcher does not wait for it.
    QProcess process;
    process.setProgram(path);
    process.setWorkingDirectory(QDir::currentPath());
    // On failure the message gives Qt's error text, or a generic reason when that text is empty.
    if (!process.startDetached()) {
        const QString reason = process.errorString().isEmpty() ? tr("it could not be run") : process.errorString();
        ShowMessage(tr("Cannot start %1 (%2): %3.").arg(name, QDir::toNativeSeparators(path), reason));
    }
}

void CDlgPreview::ShowMessage(const QString& text) {
    const QString caption = QCoreApplication::applicationName();
    // A message hook, when set, replaces the warning box, which has no parent while the window is
    // hidden.
    if (hooks_.showMessage)
        hooks_.showMessage(caption, text);
    else
        QMessageBox::warning(isVisible() ? this : nullptr, caption, text);
}

void CDlgPreview::OnTrayClick() {
    if (isVisible()) {
        hide();
        return;
    }
    // Brought back from the tray, the window stays above the others.
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    show();
    raise();
}

void CDlgPreview::OnTrayClose() {
    // The tray icon is hidden before closing so it does not stay in the tray; close() then reaches
    // closeEvent, which quits.
    if (tray_) tray_->hide();
    close();
}

void CDlgPreview::RestoreWindow() {
    // Clears only the minimized flag and keeps any other window state before showing and raising.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void CDlgPreview::closeEvent(QCloseEvent* event) {
    event->accept();
    // The slide timer is stopped so no tick runs after the window closes.
    StopSlide();
    // Whoever closes the window ends the launcher; the programs it started run on.
    if (hooks_.quit)
        hooks_.quit();
    else
        QCoreApplication::quit();
}
