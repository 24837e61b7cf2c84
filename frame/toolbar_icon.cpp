/*
 * Draws toolbar tiles on a transparent 32 x 32 pixmap: an anti-aliased rounded square of the given
 * colour, an outline from QColor::darker(140), and the glyph centred in bold white.
 */
#include "frame/toolbar_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

QIcon ToolBarIcon(QRgb colour, const QString& glyph) {
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(1.5, 1.5, 29, 29), 6, 6);
    p.fillPath(path, QColor::fromRgb(colour));
    p.setPen(QPen(QColor::fromRgb(colour).darker(140), 1));
    p.drawPath(path);
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setBold(true);
    // A one-unit glyph is drawn at 18 pixels and anything longer at 10. size counts UTF-16 units,
    // so a glyph outside the basic plane also gets 10.
    f.setPixelSize(glyph.size() > 1 ? 10 : 18);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, glyph);
    return QIcon(pm);
}

QIcon ToolBarIcon(const ButtonDef& button) { return ToolBarIcon(button.colour, QString::fromUtf8(button.glyph)); }
