#pragma once
#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>
#include <cstdint>

class QTextEdit;
class CMainFrame;

// "%-8s : ..............................%s\r\n": the category padded to eight
// characters (never cut), 30 dots, the text.
QString LogLineFormat(const QString& category, const QString& text);
// A COLORREF (0x00BBGGRR) as a colour.
QColor ColourFromRef(uint32_t colour);

// The view of the Log window: a read-only rich-text control that holds the log.
class CVantorForVideoView : public QWidget {
    Q_OBJECT
public:
    explicit CVantorForVideoView(CMainFrame* frame, QWidget* parent = nullptr);

    static constexpr int kTextControlId = 15006;

    QTextEdit* TextControl() const { return text_; }
    // Appends one formatted line (without its line break) in the colour.
    void AppendLine(const QString& line, const QColor& colour);
    // Removes the oldest line with its line break.
    void RemoveFirstLine();
    void Clear();
    // The whole text of the control, each line ending with CR LF.
    QString Text() const;
    // Command 13007: asks for a file and writes the log as UTF-16LE with a BOM.
    void SaveLog();

private:
    CMainFrame* frame_;
    QFont font_;
    QTextEdit* text_;
};
