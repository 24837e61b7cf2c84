#pragma once
#include <QRect>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "launcher/png_image_cache.h"

class QMenu;
class QSystemTrayIcon;

// Picture numbers of the launcher window.
namespace pic {
constexpr uint32_t Frame = 162;
constexpr uint32_t Default = 160;
constexpr uint32_t TileButton = 163;  // three cells: normal, hover, current
constexpr uint32_t Indicator = 161;
constexpr uint32_t Close = 157;  // four cells: normal, hover, pressed, disabled
constexpr uint32_t Start = 165;  // three cells: normal, hover, pressed
constexpr uint32_t TrayIcon = 170;
}  // namespace pic

// Command ids of the launcher window.
namespace launcher_cmd {
constexpr int HideWindow = 4002;
constexpr int StartDvr = 4003;
constexpr int StartCamera = 4004;
constexpr int StartRecorder = 4005;
constexpr int StartRepair = 4006;
constexpr int TrayClose = 32251;
}  // namespace launcher_cmd

// What the launcher window asks of the outside world; tests replace these.
struct LauncherHooks {
    // Folder of the four programs; empty means the launcher's own folder.
    QString programFolder;
    // Tells the user something went wrong. Default: a warning box.
    std::function<void(const QString& caption, const QString& text)> showMessage;
    // Lets the window manager move the window, as a drag of a caption would.
    std::function<void(QWidget& window)> moveWindow;
    // Ends the launcher once its window is closed. Default: quits the event loop.
    std::function<void()> quit;
};

struct LauncherTile {
    QString caption;
    uint32_t icon = 0;
    uint32_t picture = 0;
};

// A clickable picture button: cells side by side in one picture.
struct HotZone {
    int kind = 0;  // 0: picture button, the only kind
    QString caption, checkCaption;
    uint32_t captionColour = 0xFF000000, checkCaptionColour = 0xFF000000;
    QRect rect;  // where the zone is now
    bool hover = false, pressed = false, disabled = false;
    bool checked = false;
    uint32_t picture = 0, checkPicture = 0;
    int cells = 1, checkCells = 1;
    int command = 0;
};

// The launcher's window: a borderless, shaped window with a strip of four
// program pictures that slides between them, four tile buttons that choose the
// picture, a start button on each picture and a close button that hides the
// window to the tray.
class CDlgPreview : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTileButtonTop = 317;
    static constexpr int kTileButtonBottom = 362;
    static constexpr int kTilePitch = 170;
    static constexpr int kIndicatorTop = 299;
    static constexpr int kMoveBand = 28;  // presses above this move the window
    static constexpr int kSlideMilliseconds = 30;
    static constexpr int kMinSlideStep = 20;

    explicit CDlgPreview(LauncherHooks hooks = {}, PngImageCache& cache = PngImageCache::Instance(),
                         QWidget* parent = nullptr);
    ~CDlgPreview() override;

    // Text, tray icon, size, place, shape, tiles and zones. False when the
    // frame picture, which gives the window its size, cannot be loaded.
    bool OnCreate();

    int AddTile(const QString& caption, uint32_t icon, uint32_t picture);

    // Index of the first zone holding the point, or -1.
    int HitTestZone(const QPoint& point, QRect* rect = nullptr) const;
    // Tile button under the point, or -1.
    int TileButtonAt(const QPoint& point) const;
    static QRect TileButtonRect(int tile);
    // Left edge of the current-tile indicator for a tile and a slide offset.
    static int IndicatorPosition(int tile, int slideOffset, int width);

    void OnLButtonDown(const QPoint& point);
    void OnMouseMove(const QPoint& point);
    void OnLButtonUp(const QPoint& point);
    void OnMouseLeave();
    // One step of a slide.
    void OnTimer();
    void OnCommand(int id);
    // The tray icon was clicked.
    void OnTrayClick();
    // A later start of the launcher asked for the window.
    void RestoreWindow();

    // The launcher's folder, as used for the last start of a program.
    const QString& ModuleFolder() const { return moduleFolder_; }
    // Path of the program a start command runs, "" for other ids.
    QString ProgramPath(int command);

    int CurrentTile() const { return currentTile_; }
    int SlideOffset() const { return slideOffset_; }
    int SlideStep() const { return slideStep_; }
    bool IsAnimating() const { return animating_; }
    bool IsDragging() const { return dragging_; }
    int HoverTile() const { return hoverTile_; }
    int HoverZone() const { return hoverZone_; }
    const std::vector<LauncherTile>& Tiles() const { return tiles_; }
    const std::vector<HotZone>& Zones() const { return zones_; }
    const std::vector<QRect>& ZoneHomes() const { return zoneHomes_; }
    const QTimer& SlideTimer() const { return slideTimer_; }
    QSystemTrayIcon* TrayIcon() const { return tray_.get(); }
    QMenu* TrayMenu() const { return trayMenu_.get(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateTrayIcon();
    void AddZone(int command, uint32_t picture, int cells, const QRect& home);
    void StartSlide();
    void StopSlide();
    // Moves the start buttons with the strip.
    void UpdateZoneRects();
    void DrawHotZone(const HotZone& zone, QPainter& painter);
    void DrawPicture(QPainter& painter, uint32_t id, int x, int y);
    void OnHideWindow();
    void LaunchModule(int command);
    void OnTrayClose();
    void GetModuleDirectory();
    void ShowMessage(const QString& text);

    LauncherHooks hooks_;
    PngImageCache& cache_;
    // The menu outlives the icon that shows it.
    std::unique_ptr<QMenu> trayMenu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    bool animating_ = false;
    int hoverTile_ = -1;
    int currentTile_ = -1;
    bool dragging_ = false;
    int dragAnchor_ = 0;
    int slideOffset_ = 0;
    int slideStep_ = 0;
    std::vector<LauncherTile> tiles_;
    int hoverZone_ = -1;
    std::vector<QRect> zoneHomes_;
    std::vector<HotZone> zones_;
    QString moduleFolder_;
    QTimer slideTimer_;
    int pictureHeight_ = 0;  // height of the default picture
};
