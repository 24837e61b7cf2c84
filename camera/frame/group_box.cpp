/*
 * Draws a group box itself from stored colours, font, style and alignment. Each setter stores one
 * value and ends in Repaint, which counts the change and schedules a redraw. CaptionRect and
 * BodyRect are worked out at call time from the inner rectangle, one pixel in from each edge, and
 * from the shown caption, so they follow the current size and font. paintEvent uses both: it draws
 * either a frame through the caption or a filled box with a second-colour body, then the caption
 * text.
 */
#include "camera/frame/group_box.h"

#include <QPainter>
#include <QPainterPath>

namespace {
constexpr int kMaxFaceName = 31;
}

// Colours are read from the palette once, here; a later palette change reaches them only through a
// setter.
CXPGroupBox::CXPGroupBox(const QString& windowText, QWidget* parent)
    : QWidget(parent),
      border_(palette().color(QPalette::Dark)),
      fill1_(palette().color(QPalette::Button)),
      fill2_(palette().color(QPalette::Button)),
      captionColour_(palette().color(QPalette::WindowText)),
      font_(font()) {
    setWindowTitle(windowText);
}

// The counter is what Repaints reports. The parent's area under the box is scheduled too, so
// anything showing outside the rounded frame is redrawn along with it.
CXPGroupBox& CXPGroupBox::Repaint() {
    ++repaints_;
    update();
    if (parentWidget()) parentWidget()->update(geometry());
    return *this;
}

CXPGroupBox& CXPGroupBox::SetBorderColor(QColor colour) {
    border_ = colour;
    return Repaint();
}
CXPGroupBox& CXPGroupBox::SetCaptionTextColor(QColor colour) {
    captionColour_ = colour;
    return Repaint();
}
CXPGroupBox& CXPGroupBox::SetBackgroundColor(QColor first, QColor second) {
    fill1_ = first;
    fill2_ = second;
    return Repaint();
}
CXPGroupBox& CXPGroupBox::SetBackgroundColor(QColor colour) { return SetBackgroundColor(colour, colour); }
CXPGroupBox& CXPGroupBox::SetGroupStyle(int style) {
    style_ = style;
    return Repaint();
}
CXPGroupBox& CXPGroupBox::SetText(const QString& text) {
    // The padding spaces leave a gap between the text and the frame line that style 0 blanks
    // behind it.
    caption_ = QLatin1Char(' ') + text + QLatin1Char(' ');
    return Repaint();
}
CXPGroupBox& CXPGroupBox::SetFontBold(bool bold) {
    font_.setWeight(bold ? QFont::Bold : QFont::Normal);
    return Repaint();
}
CXPGroupBox& CXPGroupBox::SetFontName(const QString& face) {
    // The face name field holds 31 characters; a longer name is cut there.
    font_.setFamily(face.left(kMaxFaceName));
    return Repaint();
}
CXPGroupBox& CXPGroupBox::SetFontUnderline(bool underline) {
    font_.setUnderline(underline);
    return Repaint();
}
CXPGroupBox& CXPGroupBox::SetFontItalic(bool italic) {
    font_.setItalic(italic);
    return Repaint();
}
CXPGroupBox& CXPGroupBox::SetFontSize(int points) {
    // A size of zero or less is ignored, but the box still repaints.
    if (points > 0) font_.setPointSize(points);
    return Repaint();
}
CXPGroupBox& CXPGroupBox::SetFont(const QFont& font) {
    font_ = font;
    return Repaint();
}
CXPGroupBox& CXPGroupBox::SetAlignment(int alignment) {
    alignment_ = alignment == 1 || alignment == 2 ? alignment : 0;
    return Repaint();
}

QString CXPGroupBox::ShownCaption() const {
    // Text set through SetText takes precedence. Otherwise the window title is padded the same
    // way, and an empty title gives an empty caption, so CaptionRect has no size and BodyRect
    // starts 4 pixels below the inner top.
    if (!caption_.isEmpty()) return caption_;
    const QString text = windowTitle();
    return text.isEmpty() ? QString() : QLatin1Char(' ') + text + QLatin1Char(' ');
}

QRect CXPGroupBox::CaptionRect() const {
    const QRect r = Inner();
    const QString text = ShownCaption();
    const QFontMetrics fm(font_);
    const int cx = text.isEmpty() ? 0 : fm.horizontalAdvance(text);
    const int cy = text.isEmpty() ? 0 : fm.height();
    // Example: in a 202-pixel-wide box with a 60-pixel caption in style 0, the inner left is 1 and
    // the width 200, so left gives 11, centred gives 1 + 140 / 2 = 71, and right gives 1 + 200 -
    // 10 - 60 = 131.
    const int margin = style_ == 0 ? 10 : 2;
    int left = r.left() + margin;
    if (alignment_ == 1) left = r.left() + (r.width() - cx) / 2;
    if (alignment_ == 2) left = r.left() + r.width() - margin - cx;
    const int top = style_ == 0 ? r.top() : r.top() + 2;
    return QRect(left, top, cx, cy);
}

QRect CXPGroupBox::BodyRect() const {
    const QRect r = Inner();
    const QString text = ShownCaption();
    const int cy = text.isEmpty() ? 0 : QFontMetrics(font_).height();
    return QRect(QPoint(r.left(), r.top() + cy + 4), r.bottomRight());
}

void CXPGroupBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect r = Inner();
    const QString text = ShownCaption();
    const QRect cap = CaptionRect();
    p.setFont(font_);
    p.setPen(QPen(border_, 1));
    if (style_ == 0) {
        p.setBrush(Qt::NoBrush);
        // The frame's top edge runs through the caption's middle; filling the caption rectangle
        // afterwards blanks the line behind the text.
        p.drawRoundedRect(QRect(QPoint(r.left(), r.top() + cap.height() / 2), r.bottomRight()), 5, 5);
        if (!text.isEmpty()) p.fillRect(cap, fill1_);
    } else {
        p.setBrush(fill1_);
        p.drawRoundedRect(r, 5, 5);
        p.setBrush(fill2_);
        p.drawRect(BodyRect());
    }
    if (!text.isEmpty()) {
        p.setPen(captionColour_);
        p.drawText(cap, Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextDontClip, text);
    }
}
