/*
 * Implements CLabel, a QFrame that paints its own text. Setters store colour, font, frame,
 * flashing, overlay, rotation and link state, and most visual setters then call Repaint so that
 * both the parent's area and the label redraw. paintEvent uses that state in a fixed order: first
 * the background (a solid colour, or the bands from GradientBands, unless transparent), then the
 * text (rotated about the centre, or laid out with TextFlags plus an optional offset copy), and
 * last the frame. A QTimer toggles flashPhase_ for flashing. Mouse presses become either the
 * notify signal or a call through the shared OpenTarget function.
 */
#include "frame/label.h"

#include <QDesktopServices>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>
#include <algorithm>

// The text colour and the default background are read from the palette here; later, changeEvent
// refreshes only the background. The flash timer is set up but not started; only StartFlashing
// starts it.
CLabel::CLabel(const QString& text, QWidget* parent, int controlId)
    : QFrame(parent), text_(text), controlId_(controlId) {
    textColor_ = palette().color(QPalette::WindowText);
    defaultBack_ = DefaultBackColor();
    flashTimer_.setInterval(kFlashMilliseconds);
    connect(&flashTimer_, &QTimer::timeout, this, [this] { OnTimer(); });
}

// A function-local static, so all labels share one opener, and a replacement stays in force for
// every label until it is put back. QUrl::fromUserInput turns a bare host name into a web URL and
// a local path into a file URL.
std::function<void(const QString&)>& CLabel::OpenTarget() {
    static std::function<void(const QString&)> open = [](const QString& target) {
        QDesktopServices::openUrl(QUrl::fromUserInput(target));
    };
    return open;
}

QColor CLabel::DefaultBackColor() const { return palette().color(QPalette::Button); }

void CLabel::Repaint() {
    // A transparent label shows what lies under it: the parent repaints that area too.
    if (parentWidget()) parentWidget()->update(geometry());
    update();
}

// Only fill mode 0 sets customBack_, which is used for the solid fill and as the hidden colour of
// flashing text. Any other mode clears it, so paintEvent draws the gradient from first to second,
// and flashing text hides in black.
CLabel& CLabel::SetBkColor(QColor first, QColor second, int fillMode) {
    backColor_ = first;
    backColor2_ = second;
    backFillMode_ = fillMode;
    customBack_.reset();
    if (fillMode == 0) customBack_ = first;
    Repaint();
    return *this;
}

CLabel& CLabel::SetTextColor(QColor color) {
    textColor_ = color;
    Repaint();
    return *this;
}

CLabel& CLabel::SetText(const QString& text) {
    text_ = text;
    Repaint();
    return *this;
}

CLabel& CLabel::SetFontBold(bool on) {
    QFont f = font();
    f.setWeight(on ? QFont::Bold : QFont::Normal);
    return SetLogFont(f);
}

CLabel& CLabel::SetFontName(const QString& face) {
    QFont f = font();
    f.setFamily(face);
    return SetLogFont(f);
}

CLabel& CLabel::SetFontUnderline(bool on) {
    QFont f = font();
    f.setUnderline(on);
    return SetLogFont(f);
}

CLabel& CLabel::SetFontItalic(bool on) {
    QFont f = font();
    f.setItalic(on);
    return SetLogFont(f);
}

// A size of zero or less keeps the current point size but still reapplies the font and repaints.
CLabel& CLabel::SetFontSize(int points) {
    QFont f = font();
    if (points > 0) f.setPointSize(points);
    return SetLogFont(f);
}

CLabel& CLabel::SetLogFont(const QFont& f) {
    setFont(f);
    Repaint();
    return *this;
}

// Turning the edge off keeps an existing Box border from SetBorder and otherwise removes the
// frame. Turning it on replaces any border with a sunken panel.
CLabel& CLabel::SetSunken(bool on) {
    setFrameShadow(on ? QFrame::Sunken : QFrame::Plain);
    setFrameShape(on ? QFrame::Panel : (frameShape() == QFrame::Box ? QFrame::Box : QFrame::NoFrame));
    setLineWidth(1);
    return *this;
}

// Turning the border off removes only a Box frame, so a sunken panel set by SetSunken stays.
CLabel& CLabel::SetBorder(bool on) {
    if (on) {
        setFrameShape(QFrame::Box);
        setFrameShadow(QFrame::Plain);
    } else if (frameShape() == QFrame::Box) {
        setFrameShape(QFrame::NoFrame);
    }
    setLineWidth(1);
    return *this;
}

// While transparent_ is set, paintEvent skips the whole background fill, solid or gradient.
CLabel& CLabel::SetTransparent(bool on) {
    transparent_ = on;
    transparentStyle_ = true;
    Repaint();
    return *this;
}

// Stops a running timer first, so a second call restarts the 500 ms cycle from phase 0, the phase
// in which flash type 1 hides the text.
void CLabel::StartFlashing(int type) {
    if (flashTimerStarted_) flashTimer_.stop();
    flashPhase_ = 0;
    flashTimerStarted_ = true;
    flashTimer_.start();
    flashType_ = type;
}

// Turning text flashing off also clears flashType_, so the text shows in its normal colour even if
// the timer stopped in the hidden phase.
CLabel& CLabel::FlashText(bool on) {
    if (on) {
        StartFlashing(1);
    } else {
        if (flashTimerStarted_) flashTimer_.stop();
        flashType_ = 0;
    }
    return *this;
}

// Turning background flashing off only stops the timer; flashType_ and flashPhase_ keep their
// values.
CLabel& CLabel::FlashBackground(bool on) {
    if (on)
        StartFlashing(2);
    else if (flashTimerStarted_)
        flashTimer_.stop();
    return *this;
}

// Flips between 0 and 1 on each tick. In paintEvent, only phase 0 together with flash type 1
// changes what is drawn.
void CLabel::OnTimer() {
    flashPhase_ = 1 - flashPhase_;
    Repaint();
}

// Link type 1 opens the link target, or the text when no target is set. SS_NOTIFY is the bit
// mousePressEvent checks before acting, so turning the link off also ends parent notifications.
CLabel& CLabel::SetLink(bool on, bool notifyParent) {
    linkType_ = on ? 1 : 0;
    notifyParent_ = notifyParent;
    style_ = on ? (style_ | SS_NOTIFY) : (style_ & ~SS_NOTIFY);
    return *this;
}

// Like SetLink, but with link type 2, which mousePressEvent turns into a mailto: address built
// from the label's text; the link target is not used.
CLabel& CLabel::SetMailLink(bool on, bool notifyParent) {
    linkType_ = on ? 2 : 0;
    notifyParent_ = notifyParent;
    style_ = on ? (style_ | SS_NOTIFY) : (style_ & ~SS_NOTIFY);
    return *this;
}

CLabel& CLabel::SetLinkCursor(const QCursor& cursor) {
    linkCursor_ = cursor;
    setCursor(cursor);
    return *this;
}

CLabel& CLabel::SetOverlayText(bool on, bool downRight) {
    overlayText_ = on;
    overlayDownRight_ = downRight;
    Repaint();
    return *this;
}

// The angle takes effect only while rotated is true. Rotated text ignores TextFlags, wrapping and
// the overlay copy.
CLabel& CLabel::SetRotationAngle(int degrees, bool rotated) {
    angle_ = degrees;
    rotated_ = rotated;
    Repaint();
    return *this;
}

CLabel& CLabel::SetOverlayColor(QColor color) {
    overlayColor_ = color;
    Repaint();
    return *this;
}

CLabel& CLabel::SetLinkTarget(const QString& target) {
    linkTarget_ = target;
    return *this;
}

CLabel& CLabel::SetStaticStyle(int style) {
    style_ = style;
    Repaint();
    return *this;
}

// Alignment comes from the low style bits. Centre and right wrap, SS_LEFTNOWORDWRAP does not, and
// any other value, SS_LEFT included, is left aligned with wrap. SS_CENTERIMAGE replaces all of
// this, the tab flag too: text containing CR LF is centred horizontally at the top, and any other
// text is centred both ways on a single line.
int CLabel::TextFlags() const {
    int flags;
    switch (style_ & SS_TYPEMASK) {
        case SS_CENTER:
            flags = Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap;
            break;
        case SS_RIGHT:
            flags = Qt::AlignRight | Qt::AlignTop | Qt::TextWordWrap;
            break;
        case SS_LEFTNOWORDWRAP:
            flags = Qt::AlignLeft | Qt::AlignTop;
            break;
        default:
            flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;
            break;
    }
    if (text_.contains(QLatin1Char('\t'))) flags |= Qt::TextExpandTabs;
    if (style_ & SS_CENTERIMAGE) {
        flags = text_.contains(QLatin1String("\r\n")) ? int(Qt::AlignHCenter | Qt::AlignTop)
                                                       : int(Qt::AlignCenter | Qt::TextSingleLine);
    }
    return flags;
}

// Splits [left, right) into at most 100 bands, each w / n pixels wide; the last band stretches to
// right and takes the remainder. Example: left 0, right 250 gives n 100 and bw 2, so the bands run
// 0-2, 2-4, … up to a last band 198-250. An empty or reversed range gives no bands.
std::vector<CLabel::Band> CLabel::GradientBands(int left, int right, QColor from, QColor to) {
    std::vector<Band> bands;
    const int w = right - left;
    const int n = std::min(100, w);
    if (n <= 0) return bands;
    const int bw = w / n;
    // Channels run in 8.8 fixed point; the divisions truncate toward zero.
    int r = from.red() * 256, g = from.green() * 256, b = from.blue() * 256;
    // Example: red 0 to 255 over 100 bands steps by 65280 / 100 = 652 per band, so band 99 gets 99
    // * 652 / 256 = 252.
    const int dr = ((to.red() - from.red()) * 256) / n;
    const int dg = ((to.green() - from.green()) * 256) / n;
    const int db = ((to.blue() - from.blue()) * 256) / n;
    int x = left;
    for (int i = 0; i < n; ++i) {
        const int end = i == n - 1 ? right : x + bw;
        bands.push_back({x, end, QColor(r / 256, g / 256, b / 256)});
        x = end;
        r += dr;
        g += dg;
        b += db;
    }
    return bands;
}

// The fill covers only contentsRect; QFrame::paintEvent runs last, so the frame is drawn over it.
void CLabel::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    const QRect client = contentsRect();
    if (!transparent_) {
        if (backFillMode_ == 0) {
            p.fillRect(client, customBack_ ? *customBack_ : defaultBack_);
        } else {
            for (const Band& band : GradientBands(client.left(), client.right() + 1, backColor_, backColor2_))
                p.fillRect(QRect(band.x0, client.top(), band.x1 - band.x0, client.height()), band.color);
        }
    }
    QColor color = textColor_;
    // In phase 0 of text flashing, the text takes the solid background colour (black when there is
    // none), so it disappears against a solid fill.
    if (flashPhase_ == 0 && flashType_ == 1) color = customBack_ ? *customBack_ : QColor(0, 0, 0);
    p.setFont(font());
    p.setPen(color);
    if (rotated_) {
        // Centred on the label, turned counter-clockwise by the angle, on the baseline.
        p.save();
        p.translate(client.center());
        p.rotate(-angle_);
        const QFontMetrics fm(font());
        p.drawText(QPointF(-fm.horizontalAdvance(text_) / 2.0, 0), text_);
        p.restore();
    } else {
        const int flags = TextFlags();
        p.drawText(client, flags, text_);
        // The copy is drawn after the main text, shifted one pixel down-right (or up-left) in
        // overlayColor_, so it lies on top.
        if (overlayText_) {
            p.setPen(overlayColor_);
            const int d = overlayDownRight_ ? 1 : -1;
            p.drawText(client.translated(d, d), flags, text_);
        }
    }
    // The painter is ended before QFrame::paintEvent opens its own painter on the same widget.
    p.end();
    QFrame::paintEvent(event);  // the edge or border
}

void CLabel::mousePressEvent(QMouseEvent* event) {
    // Like a static control, the label takes presses only with SS_NOTIFY.
    if (!(style_ & SS_NOTIFY)) {
    } else if (notifyParent_) {
        // notifyParent_ is checked before the link type, so a label that notifies its parent never
        // opens its target.
        emit notify(controlId_, kNotifyCode);
    } else if (linkType_ == 1) {
        OpenTarget()(linkTarget_.isEmpty() ? text_ : linkTarget_);
    } else if (linkType_ == 2) {
        OpenTarget()(QStringLiteral("mailto:") + text_);
    }
    // The base handler runs in every branch, including when SS_NOTIFY is clear.
    QFrame::mousePressEvent(event);
}

void CLabel::changeEvent(QEvent* event) {
    // On a palette change, only the default background follows the new Button colour; textColor_
    // keeps the colour read at construction.
    if (event->type() == QEvent::PaletteChange) {
        defaultBack_ = DefaultBackColor();
        Repaint();
    }
    QFrame::changeEvent(event);
}
