#pragma once
#include <QColor>
#include <QFont>
#include <QRect>
#include <QWidget>

// A group box that paints itself: a rounded frame with the caption set into its
// top line (style 0), or a rounded box with a caption band over a body of a
// second colour (any other style). Every setter repaints and returns the box.
class CXPGroupBox : public QWidget {
    Q_OBJECT
public:
    explicit CXPGroupBox(const QString& windowText = QString(), QWidget* parent = nullptr);

    CXPGroupBox& SetBorderColor(QColor colour);
    CXPGroupBox& SetCaptionTextColor(QColor colour);
    CXPGroupBox& SetBackgroundColor(QColor first, QColor second);
    CXPGroupBox& SetBackgroundColor(QColor colour);
    CXPGroupBox& SetGroupStyle(int style);
    CXPGroupBox& SetText(const QString& text);
    CXPGroupBox& SetFontBold(bool bold);
    CXPGroupBox& SetFontName(const QString& face);
    CXPGroupBox& SetFontUnderline(bool underline);
    CXPGroupBox& SetFontItalic(bool italic);
    CXPGroupBox& SetFontSize(int points);
    CXPGroupBox& SetFont(const QFont& font);
    CXPGroupBox& SetAlignment(int alignment);

    const QString& Caption() const { return caption_; }
    int Alignment() const { return alignment_; }
    const QFont& CaptionFont() const { return font_; }
    int Repaints() const { return repaints_; }
    // Where the caption is drawn for the current caption and size; also the
    // rectangles of the body band in the window style.
    QRect CaptionRect() const;
    QRect BodyRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CXPGroupBox& Repaint();
    QString ShownCaption() const;
    QRect Inner() const { return rect().adjusted(1, 1, -1, -1); }

    QString caption_;
    QColor border_;
    QColor fill1_;
    QColor fill2_;
    QColor captionColour_;
    int style_ = 0;
    int alignment_ = 0;
    QFont font_;
    int repaints_ = 0;
};
