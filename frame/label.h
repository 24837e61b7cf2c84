#pragma once
#include <QColor>
#include <QCursor>
#include <QFrame>
#include <QString>
#include <QTimer>
#include <functional>
#include <optional>
#include <vector>

// A static text that draws itself: colours, font attributes, a solid or horizontal
// gradient background, flashing, an offset second copy of the text, rotated text,
// sunken edge or border, and link behaviour. Every setter returns the label so that
// calls chain.
class CLabel : public QFrame {
    Q_OBJECT
public:
    // Alignment bits of the static style.
    static constexpr int SS_LEFT = 0x0;
    static constexpr int SS_CENTER = 0x1;
    static constexpr int SS_RIGHT = 0x2;
    static constexpr int SS_LEFTNOWORDWRAP = 0xC;
    static constexpr int SS_TYPEMASK = 0x1F;
    static constexpr int SS_NOTIFY = 0x100;
    static constexpr int SS_CENTERIMAGE = 0x200;
    static constexpr int kNotifyCode = 0x8200;
    static constexpr int kFlashMilliseconds = 500;

    explicit CLabel(const QString& text = QString(), QWidget* parent = nullptr, int controlId = 0);

    CLabel& SetBkColor(QColor first, QColor second = QColor(0, 0, 0), int fillMode = 0);
    CLabel& SetTextColor(QColor color);
    CLabel& SetText(const QString& text);
    CLabel& SetFontBold(bool on);
    CLabel& SetFontName(const QString& face);
    CLabel& SetFontUnderline(bool on);
    CLabel& SetFontItalic(bool on);
    CLabel& SetFontSize(int points);
    CLabel& SetSunken(bool on);
    CLabel& SetBorder(bool on);
    CLabel& SetTransparent(bool on);
    CLabel& FlashText(bool on);
    CLabel& FlashBackground(bool on);
    CLabel& SetLink(bool on, bool notifyParent);
    CLabel& SetLinkCursor(const QCursor& cursor);
    CLabel& SetOverlayText(bool on, bool downRight);
    CLabel& SetRotationAngle(int degrees, bool rotated);
    CLabel& SetOverlayColor(QColor color);
    CLabel& SetLogFont(const QFont& font);
    CLabel& SetMailLink(bool on, bool notifyParent);
    CLabel& SetLinkTarget(const QString& target);
    // The static style: alignment bits, SS_CENTERIMAGE and SS_NOTIFY.
    CLabel& SetStaticStyle(int style);

    QString Text() const { return text_; }
    int StaticStyle() const { return style_; }
    int LinkType() const { return linkType_; }
    int FlashType() const { return flashType_; }
    int FlashPhase() const { return flashPhase_; }
    bool IsTransparent() const { return transparent_; }
    // The window keeps its transparent style once set, as the label never removes it.
    bool HasTransparentStyle() const { return transparentStyle_; }
    QColor TextColor() const { return textColor_; }
    const QTimer& FlashTimer() const { return flashTimer_; }
    // Text flags for the current style and text (Qt alignment and wrapping).
    int TextFlags() const;

    // Where a click sends the user; tests replace it. Default: the desktop's handler.
    static std::function<void(const QString&)>& OpenTarget();

    // The bands of a horizontal gradient over [left, right): their x ranges and colours.
    struct Band {
        int x0, x1;
        QColor color;
    };
    static std::vector<Band> GradientBands(int left, int right, QColor from, QColor to);

signals:
    // A click when the label notifies its parent: the control id and code 0x8200.
    void notify(int controlId, int code);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void Repaint();
    void OnTimer();
    void StartFlashing(int type);
    QColor DefaultBackColor() const;

    QString text_;
    int controlId_;
    int style_ = SS_LEFT;
    QColor textColor_;
    QColor overlayColor_{255, 255, 255};
    QColor defaultBack_;
    std::optional<QColor> customBack_;
    int flashPhase_ = 0;
    bool flashTimerStarted_ = false;
    int linkType_ = 0;
    bool transparent_ = false;
    bool transparentStyle_ = false;
    bool overlayText_ = false;
    bool notifyParent_ = false;
    bool rotated_ = false;
    int flashType_ = 0;
    std::optional<QCursor> linkCursor_;
    bool overlayDownRight_ = false;
    int backFillMode_ = 0;
    QColor backColor_{0, 0, 0};
    QColor backColor2_{0, 0, 0};
    int angle_ = 0;
    QString linkTarget_;
    QTimer flashTimer_;
};
