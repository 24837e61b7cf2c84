// Draws the launcher's pictures into the folder given as the only argument.
// The PNG files beside this file were made with it; after a change, rebuild
// and rerun it by hand:
//   g++ -std=c++20 -fPIC draw_pictures.cpp -o /tmp/draw_pictures $(pkg-config --cflags --libs Qt6Gui)
//   QT_QPA_PLATFORM=offscreen /tmp/draw_pictures resources/salvhub
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cstdio>
#include <functional>

namespace {

// kAccent and kAccentDark are used together as the two stops of the blue gradients below (the
// third tile-button cell, the start button and the tray icon); kLine is the thin outline colour
// shared by the frame border and the indicator line.
const QColor kAccent(0x1e, 0x88, 0xe5);
const QColor kAccentDark(0x12, 0x5a, 0xa8);
const QColor kLine(0x2f, 0x4a, 0x66);

// The output folder, set once from argv[1] in main before the first Save; Save puts it in front of
// every file name.
QString g_dir;

// Writes the image as FOLDER/id.png with quality argument 9. On failure it prints the path and
// returns false instead of stopping, so main still draws the rest and reports one combined result.
bool Save(const QImage& image, int id) {
    const QString path = g_dir + QStringLiteral("/%1.png").arg(id);
    if (image.save(path, "PNG", 9)) return true;
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
}

// Every picture starts fully transparent in premultiplied ARGB, so anything the drawing leaves
// uncovered, such as the corners outside rounded rectangles, stays see-through in the PNG.
QImage Blank(int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// Sizes are set in pixels rather than points, so text takes the same area of the image whatever
// the screen resolution of the platform in use.
QFont Font(int pixels, bool bold) {
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

void Background(QPainter& p, int w, int h, QColor top, QColor bottom) {
    // The gradient axis runs from the top-left corner to (0.35 w, h), mostly downward with a lean
    // to the right; on a 680 x 370 tile it ends at (238, 370).
    QLinearGradient g(0, 0, w * 0.35, h);
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    p.fillRect(0, 0, w, h, g);
    // A soft light behind the drawing and a faint grid, the same on every tile.
    QRadialGradient glow(w * 0.78, h * 0.32, w * 0.45);
    // On a 680 x 370 tile the glow centres at (530.4, 118.4) with radius 306, fading from alpha 38
    // to nothing.
    glow.setColorAt(0, QColor(255, 255, 255, 38));
    glow.setColorAt(1, QColor(255, 255, 255, 0));
    p.fillRect(0, 0, w, h, glow);
    p.setPen(QPen(QColor(255, 255, 255, 10), 1));
    // Grid lines every 34 pixels: on 680 x 370 that is 20 vertical lines (x = 0 to 646) and 11
    // horizontal ones (y = 0 to 340).
    for (int x = 0; x < w; x += 34) p.drawLine(x, 0, x, h);
    for (int y = 0; y < h; y += 34) p.drawLine(0, y, w, y);
}

// Title in a 330 x 48 box at (40, 58), a 60-pixel accent underline at y = 114, then one 24-pixel
// row per line, so the text stays left of the drawing box, which starts at x = 420.
void Texts(QPainter& p, const QString& title, const QStringList& lines) {
    p.setPen(Qt::white);
    p.setFont(Font(36, true));
    p.drawText(QRect(40, 58, 330, 48), Qt::AlignLeft | Qt::AlignVCenter, title);
    p.setPen(QPen(kAccent, 3));
    p.drawLine(42, 114, 102, 114);
    p.setPen(QColor(255, 255, 255, 200));
    p.setFont(Font(15, false));
    // Rows follow one another: three lines fill y = 130 to 154, 154 to 178 and 178 to 202.
    int y = 130;
    for (const QString& line : lines) {
        p.drawText(QRect(40, y, 330, 24), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += 24;
    }
}

// One 680 x 370 tile picture: background, texts and a drawing in a 200 x 170 box.
QImage Tile(QColor top, QColor bottom, const QString& title, const QStringList& lines,
            const std::function<void(QPainter&)>& drawing) {
    QImage image = Blank(680, 370);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    Background(p, 680, 370, top, bottom);
    Texts(p, title, lines);
    p.save();
    // Moves the origin to the drawing box, so a drawing's coordinates (0..200, 0..170) land at x
    // 420 to 620 and y 28 to 198; save and restore keep this shift inside the callback.
    p.translate(420, 28);
    drawing(p);
    p.restore();
    return image;
}

// A filled triangle pointing right, in the box (x, y, w, h).
void PlayMark(QPainter& p, qreal x, qreal y, qreal w, qreal h) {
    // Vertices are (x, y), (x + w, y + h/2) and (x, y + h); PlayMark(p, 16, 14, 9, 12) gives (16,
    // 14), (25, 20), (16, 26). It uses whatever pen and brush are already set.
    QPainterPath play;
    play.moveTo(x, y);
    play.lineTo(x + w, y + h / 2);
    play.lineTo(x, y + h);
    play.closeSubpath();
    p.drawPath(play);
}

QPen Outline(int width = 4, int alpha = 235) {
    // Round caps and joins keep the thick white strokes soft at line ends and corners.
    return QPen(QColor(255, 255, 255, alpha), width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

void Lens(QPainter& p, QPointF c, qreal r) {
    p.setPen(Outline(4));
    p.setBrush(QColor(10, 20, 30, 200));
    p.drawEllipse(c, r, r);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 60));
    p.drawEllipse(c, r * 0.55, r * 0.55);
    p.setBrush(QColor(255, 255, 255, 200));
    p.drawEllipse(c + QPointF(-r * 0.25, -r * 0.25), r * 0.15, r * 0.15);
}

// A wall camera on its arm, looking down to the left.
void DrawCctv(QPainter& p) {
    p.setPen(Outline(5));
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(180, 20), QPointF(180, 70));
    p.drawLine(QPointF(180, 70), QPointF(140, 95));
    p.setBrush(QColor(255, 255, 255, 40));
    p.drawRoundedRect(QRectF(165, 10, 30, 14), 3, 3);
    p.save();
    // The camera body is drawn in a frame turned 18 degrees about (100, 105), so the lens at (-77,
    // 0) sits at the body's lower left end.
    p.translate(100, 105);
    p.rotate(18);
    p.setPen(Outline(4));
    p.setBrush(QColor(255, 255, 255, 55));
    p.drawRoundedRect(QRectF(-80, -28, 150, 56), 12, 12);
    p.drawRoundedRect(QRectF(-92, -34, 30, 68), 6, 6);
    Lens(p, QPointF(-77, 0), 16);
    p.restore();
    // A pen width of 0 is Qt's cosmetic one-pixel pen.
    p.setPen(QPen(QColor(255, 80, 80), 0));
    p.setBrush(QColor(255, 80, 80));
    p.drawEllipse(QPointF(150, 126), 4, 4);
}

// A compact camera and a drone above it.
void DrawCamera(QPainter& p) {
    p.setPen(Outline(4));
    p.setBrush(QColor(255, 255, 255, 55));
    p.drawRoundedRect(QRectF(20, 70, 160, 96), 14, 14);
    p.drawRoundedRect(QRectF(40, 56, 44, 18), 5, 5);
    Lens(p, QPointF(100, 118), 32);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 200));
    p.drawEllipse(QPointF(158, 88), 5, 5);
    // Drone.
    p.setPen(Outline(3, 200));
    p.setBrush(Qt::NoBrush);
    const QPointF c(150, 22);
    // Four arms reach ±30, ±12 from the centre (150, 22); a flat 12 x 4 rotor sits at each arm
    // end, the top-left one centred at (120, 10).
    for (QPointF arm : {QPointF(-30, -12), QPointF(30, -12), QPointF(-30, 12), QPointF(30, 12)}) {
        p.drawLine(c, c + arm);
        p.drawEllipse(c + arm, 12, 4);
    }
    p.setBrush(QColor(255, 255, 255, 120));
    p.drawRoundedRect(QRectF(c.x() - 10, c.y() - 6, 20, 12), 4, 4);
}

// A drive recorder behind the windscreen over a road.
void DrawRecorder(QPainter& p) {
    p.setPen(QPen(QColor(255, 255, 255, 90), 3));
    p.drawLine(QPointF(20, 168), QPointF(88, 80));
    p.drawLine(QPointF(200, 168), QPointF(120, 80));
    p.setPen(QPen(QColor(255, 255, 255, 90), 3, Qt::DashLine));
    p.drawLine(QPointF(110, 168), QPointF(104, 84));
    p.setPen(Outline(4, 150));
    p.setBrush(Qt::NoBrush);
    QPainterPath screen;
    // The quadratic's midpoint is (104.5, 30), so the mount line drawn from (104, 30) hangs from
    // the top of the windscreen arc.
    screen.moveTo(0, 60);
    screen.quadTo(104, 0, 210, 60);
    p.drawPath(screen);
    p.setPen(Outline(4));
    p.drawLine(QPointF(104, 30), QPointF(104, 48));
    p.setBrush(QColor(255, 255, 255, 60));
    p.drawRoundedRect(QRectF(64, 46, 80, 46), 9, 9);
    Lens(p, QPointF(104, 69), 14);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 80, 80));
    p.drawEllipse(QPointF(134, 56), 3.5, 3.5);
}

// A strip of film with a spanner across it.
void DrawRepair(QPainter& p) {
    p.save();
    // The film strip is drawn in a frame turned -14 degrees about (100, 92).
    p.translate(100, 92);
    p.rotate(-14);
    p.setPen(Outline(4));
    p.setBrush(QColor(255, 255, 255, 45));
    p.drawRect(QRectF(-95, -46, 190, 92));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 170));
    // Eight holes per edge, 23 pixels apart, from x = -88 to -77 + 7·23 = 84, inside the strip's
    // ±95.
    for (int i = 0; i < 8; ++i) {
        p.drawRect(QRectF(-88 + i * 23, -40, 11, 8));
        p.drawRect(QRectF(-88 + i * 23, 32, 11, 8));
    }
    p.setPen(Outline(2, 160));
    p.setBrush(Qt::NoBrush);
    // Three frames at x = -86, -26 and 34, each 52 wide, the last ending at 86.
    for (int i = 0; i < 3; ++i) p.drawRect(QRectF(-86 + i * 60, -24, 52, 48));
    p.restore();
    p.save();
    p.translate(110, 95);
    p.rotate(40);
    p.setPen(Outline(4));
    p.setBrush(QColor(0xff, 0xb3, 0x47));
    QPainterPath spanner;
    spanner.addRoundedRect(QRectF(-12, -8, 110, 16), 8, 8);
    QPainterPath head;
    head.addEllipse(QPointF(-18, 0), 26, 26);
    QPainterPath jaw;
    jaw.addRect(QRectF(-48, -9, 32, 18));
    // The handle joined with a round head, minus a rectangle that opens the head on the left: the
    // jaw spans x -48 to -16, from outside the head's edge at -44 to just past its centre at -18.
    p.drawPath(spanner.united(head).subtracted(jaw));
    p.restore();
}

void DrawDefault(QImage& image) {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Uses the same background as the tiles in darker colours, with no picture box and no text
    // block.
    Background(p, 680, 370, QColor(0x14, 0x2a, 0x44), QColor(0x08, 0x12, 0x1e));
    // The tab shows the top-left corner: a small mark and the name.
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    p.drawRoundedRect(QRectF(8, 9, 22, 22), 5, 5);
    p.setBrush(Qt::white);
    PlayMark(p, 16, 14, 9, 12);
    p.setPen(Qt::white);
    p.setFont(Font(13, true));
    p.drawText(QRect(36, 8, 84, 24), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Korvane"));
    p.setPen(QColor(255, 255, 255, 60));
    p.setFont(Font(34, true));
    // Both centred lines use alpha 60, so they show only faintly over the background.
    p.drawText(QRect(0, 120, 680, 50), Qt::AlignCenter, QStringLiteral("Korvane Video Forensics"));
    p.setFont(Font(15, false));
    p.drawText(QRect(0, 172, 680, 30), Qt::AlignCenter,
               QStringLiteral("Find, rebuild, check and export recorded video"));
}

// Window frame: a border, a shade behind the close button and the panel of the tile buttons.
QImage Frame() {
    // Two rows taller than the tiles. The half-pixel offsets below put the one-pixel outline on
    // pixel centres so it draws crisp.
    QImage image = Blank(680, 372);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient band(0, 2, 0, 30);
    band.setColorAt(0, QColor(0, 0, 0, 110));
    band.setColorAt(1, QColor(0, 0, 0, 0));
    p.fillRect(QRect(0, 2, 680, 28), band);
    // The panel behind the tile buttons fills y = 296 to 372, with a faint dividing line on its
    // top edge.
    p.fillRect(QRect(0, 296, 680, 76), QColor(0x0b, 0x15, 0x21, 240));
    p.setPen(QPen(QColor(255, 255, 255, 25), 1));
    p.drawLine(0, 296, 680, 296);
    // One outline round the window's shape: the picture area and the tab above it.
    QPainterPath body;
    body.addRoundedRect(QRectF(0.5, 2.5, 679, 369), 3.5, 3.5);
    QPainterPath tab;
    tab.addRoundedRect(QRectF(19.5, 0.5, 101, 40), 1.5, 1.5);
    p.setPen(QPen(kLine, 1));
    p.setBrush(Qt::NoBrush);
    // Stroking the union draws a single outer contour, so the edge where tab and body overlap is
    // not drawn.
    p.drawPath(body.united(tab));
    return image;
}

// Cells side by side, each drawn by the given function.
QImage Cells(int cellWidth, int height, int count, const std::function<void(QPainter&, int)>& cell) {
    // A strip of count cells, e.g. 157 x 3 = 471 wide. Each cell gets its own origin and a clip,
    // so one cell's drawing cannot spill into its neighbour; the index tells the callback which
    // cell it is drawing.
    QImage image = Blank(cellWidth * count, height);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < count; ++i) {
        p.save();
        p.translate(i * cellWidth, 0);
        p.setClipRect(0, 0, cellWidth, height);
        cell(p, i);
        p.restore();
    }
    return image;
}

void TileButtonCell(QPainter& p, int cell) {
    const QRectF r(0.5, 0.5, 156, 44);
    // Cell 2 gets the accent gradient; cells 0 and 1 differ only in opacity, fill 12 against 38
    // and outline 40 against 90.
    if (cell == 2) {
        QLinearGradient g(0, 0, 0, 45);
        g.setColorAt(0, kAccent);
        g.setColorAt(1, kAccentDark);
        p.setBrush(g);
        p.setPen(QPen(QColor(255, 255, 255, 90), 1));
    } else {
        p.setBrush(QColor(255, 255, 255, cell == 1 ? 38 : 12));
        p.setPen(QPen(QColor(255, 255, 255, cell == 1 ? 90 : 40), 1));
    }
    p.drawRoundedRect(r, 4, 4);
}

void CloseCell(QPainter& p, int cell) {
    // One fill per cell, so cell must be 0 to 3; main calls Cells with a count of 4. Cell 2 moves
    // the cross half a pixel down-right, and cell 3 dims it to alpha 70.
    const QColor fills[] = {QColor(0, 0, 0, 0), QColor(0xd3, 0x2f, 0x2f, 200), QColor(0x9a, 0x1c, 0x1c, 230),
                            QColor(0, 0, 0, 0)};
    p.setPen(Qt::NoPen);
    p.setBrush(fills[cell]);
    p.drawRoundedRect(QRectF(0, 0, 47, 22), 3, 3);
    p.setPen(QPen(QColor(255, 255, 255, cell == 3 ? 70 : 230), 2, Qt::SolidLine, Qt::RoundCap));
    const QPointF c(23.5 + (cell == 2 ? 0.5 : 0), 11 + (cell == 2 ? 0.5 : 0));
    p.drawLine(c + QPointF(-5, -5), c + QPointF(5, 5));
    p.drawLine(c + QPointF(-5, 5), c + QPointF(5, -5));
}

void StartCell(QPainter& p, int cell) {
    // Three colour pairs, so cell must be 0 to 2, matching the count of 3 in main. Cell 2 shifts
    // every part by one pixel down and right.
    const QColor tops[] = {kAccent, QColor(0x42, 0xa5, 0xf5), kAccentDark};
    const QColor bottoms[] = {kAccentDark, kAccent, QColor(0x0d, 0x47, 0xa1)};
    const qreal shift = cell == 2 ? 1 : 0;
    QLinearGradient g(0, 4, 0, 48);
    g.setColorAt(0, tops[cell]);
    g.setColorAt(1, bottoms[cell]);
    p.setPen(QPen(QColor(255, 255, 255, 110), 1));
    p.setBrush(g);
    p.drawRoundedRect(QRectF(2.5 + shift, 4.5 + shift, 152, 43), 6, 6);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    PlayMark(p, 34 + shift, 17 + shift, 14, 18);
    p.setPen(Qt::white);
    p.setFont(Font(18, true));
    p.drawText(QRectF(56 + shift, 4 + shift, 96, 44), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("START"));
}

QImage Indicator() {
    // A 2-pixel line across rows 5 and 6, an accent bar from x = 8 to 160, and a notch whose tip
    // is at (84, 0), the centre of the 168-pixel width.
    QImage image = Blank(168, 12);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Column 0 is the line the window stretches to either side.
    p.fillRect(QRect(0, 5, 168, 2), kLine);
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    p.drawRoundedRect(QRectF(8, 4, 152, 4), 2, 2);
    QPainterPath notch;
    notch.moveTo(78, 5);
    notch.lineTo(84, 0);
    notch.lineTo(90, 5);
    notch.closeSubpath();
    p.drawPath(notch);
    return image;
}

// Glyphs are drawn on a 32-unit grid and scaled by size / 32; every call in main passes 32, so the
// scale is 1.
QImage Icon(int size, const std::function<void(QPainter&)>& glyph) {
    QImage image = Blank(size, size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 32.0, size / 32.0);
    p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    glyph(p);
    return image;
}

void CctvGlyph(QPainter& p) {
    p.save();
    // The camera body is turned 15 degrees about (15, 13), with its post and foot drawn unturned
    // at the right.
    p.translate(15, 13);
    p.rotate(15);
    p.drawRoundedRect(QRectF(-11, -5, 22, 10), 2, 2);
    p.drawLine(QPointF(-13, -6), QPointF(-13, 6));
    p.restore();
    p.drawLine(QPointF(24, 18), QPointF(24, 27));
    p.drawLine(QPointF(19, 27), QPointF(29, 27));
}

void CameraGlyph(QPainter& p) {
    p.drawRoundedRect(QRectF(4, 10, 24, 16), 3, 3);
    p.drawRect(QRectF(9, 7, 7, 3));
    p.drawEllipse(QPointF(16, 18), 5, 5);
}

void RecorderGlyph(QPainter& p) {
    QPainterPath car;
    car.moveTo(4, 22);
    car.lineTo(4, 17);
    car.lineTo(9, 10);
    car.lineTo(23, 10);
    car.lineTo(28, 17);
    car.lineTo(28, 22);
    car.closeSubpath();
    p.drawPath(car);
    p.drawLine(QPointF(6, 17), QPointF(26, 17));
    p.drawEllipse(QPointF(10, 24), 2.5, 2.5);
    p.drawEllipse(QPointF(22, 24), 2.5, 2.5);
}

void RepairGlyph(QPainter& p) {
    p.save();
    p.translate(16, 16);
    p.rotate(45);
    QPainterPath spanner;
    // The same handle, head and jaw construction as the spanner in DrawRepair, shrunk and turned
    // 45 degrees about the icon's centre.
    spanner.addRoundedRect(QRectF(-2.5, -4, 5, 17), 2, 2);
    QPainterPath head;
    head.addEllipse(QPointF(0, -8), 6.5, 6.5);
    QPainterPath jaw;
    jaw.addRect(QRectF(-2.5, -16, 5, 8));
    p.drawPath(spanner.united(head).subtracted(jaw));
    p.restore();
}

QImage TrayIcon() {
    QImage image = Blank(64, 64);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, 64);
    g.setColorAt(0, kAccent);
    g.setColorAt(1, kAccentDark);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 14, 14);
    p.setPen(QPen(Qt::white, 5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(32, 32), 19, 19);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    // The triangle's box spans x 27 to 42 and y 22 to 42, so its centroid, at x = 32 and y = 32,
    // sits on the ring's centre.
    PlayMark(p, 27, 22, 15, 20);
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    // The application object has to exist before fonts are set up and QPainter draws text.
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw_pictures FOLDER\n");
        return 2;
    }
    // Arguments are decoded with the local 8-bit encoding so folder names outside ASCII survive.
    g_dir = QString::fromLocal8Bit(argv[1]);

    QImage def = Blank(680, 370);
    DrawDefault(def);
    // ok &= keeps every later picture drawing even after a failed save; the exit code is 2 for
    // wrong usage, 1 if any save failed and 0 otherwise. The second argument of each Save is the
    // number used as the file name.
    bool ok = Save(def, 160);
    ok &= Save(Tile(QColor(0x13, 0x4e, 0x6f), QColor(0x06, 0x18, 0x29), QStringLiteral("CCTV DVR"),
                    {QStringLiteral("Recorder and NVR disks of 97 systems:"),
                     QStringLiteral("channels and recordings rebuilt"),
                     QStringLiteral("from the raw sectors.")},
                    DrawCctv),
               152);
    ok &= Save(Tile(QColor(0x4a, 0x2a, 0x72), QColor(0x14, 0x0a, 0x26), QStringLiteral("CAMERAS"),
                    {QStringLiteral("Cameras and drones: MP4, MOV and"), QStringLiteral("raw H.264/H.265 streams rebuilt"),
                     QStringLiteral("into playable files.")},
                    DrawCamera),
               155);
    ok &= Save(Tile(QColor(0x17, 0x5c, 0x47), QColor(0x06, 0x20, 0x19), QStringLiteral("RECORDERS"),
                    {QStringLiteral("Car drive recorders and body"), QStringLiteral("recorders of law enforcement.")},
                    DrawRecorder),
               156);
    ok &= Save(Tile(QColor(0x6e, 0x33, 0x15), QColor(0x22, 0x0e, 0x06), QStringLiteral("REPAIR"),
                    {QStringLiteral("Damaged MP4, MOV and 3GP files"), QStringLiteral("and raw streams repaired with"),
                     QStringLiteral("reference files.")},
                    DrawRepair),
               153);
    ok &= Save(Frame(), 162);
    ok &= Save(Cells(157, 45, 3, TileButtonCell), 163);
    ok &= Save(Indicator(), 161);
    ok &= Save(Cells(47, 22, 4, CloseCell), 157);
    ok &= Save(Cells(158, 52, 3, StartCell), 165);
    ok &= Save(Icon(32, CctvGlyph), 167);
    ok &= Save(Icon(32, CameraGlyph), 150);
    ok &= Save(Icon(32, RecorderGlyph), 151);
    ok &= Save(Icon(32, RepairGlyph), 168);
    ok &= Save(TrayIcon(), 170);
    return ok ? 0 : 1;
}
