/*
 * Formats log lines and provides the Log window's view. LogLineFormat builds a line and
 * ColourFromRef unpacks its colour. The frame's WriteLogOnUi strips the CR LF, passes the line to
 * AppendLine, and calls RemoveFirstLine once its line count reaches the limit. Lines are held one
 * per text block in a read-only QTextEdit; Text puts the CR LF endings back, and SaveLog writes
 * that text to a file as UTF-16LE.
 */
#include "frame/log_view.h"

#include <QFile>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include <cstring>

#include "common/text_utils.h"
#include "frame/commands.h"
#include "frame/main_frame.h"
#include "platform/whole_file.h"

// leftJustified pads to eight characters but never truncates. Example: "Error" becomes "Error"
// plus three spaces, then " : ", 30 dots, the text and CR LF.
QString LogLineFormat(const QString& category, const QString& text) {
    return category.leftJustified(8, QLatin1Char(' ')) + QStringLiteral(" : ") + QString(30, QLatin1Char('.')) + text +
           QStringLiteral("\r\n");
}

// Byte 0 is red, byte 1 green and byte 2 blue; the top byte is ignored. Example: 0x0000FF gives
// pure red, 0xFF0000 pure blue.
QColor ColourFromRef(uint32_t colour) {
    return QColor(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
}

CVantorForVideoView::CVantorForVideoView(CMainFrame* frame, QWidget* parent) : QWidget(parent), frame_(frame) {
    // 12-point "宋体"; where Linux has no such face a fixed-pitch font keeps the dots aligned.
    font_.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("DejaVu Sans Mono"),
                       QStringLiteral("Monospace")});
    font_.setStyleHint(QFont::TypeWriter);
    font_.setPointSizeF(12.0);

    text_ = new QTextEdit(this);
    text_->setObjectName(QStringLiteral("logText"));
    text_->setReadOnly(true);
    text_->setAcceptRichText(false);
    text_->setUndoRedoEnabled(false);
    text_->setLineWrapMode(QTextEdit::NoWrap);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    text_->setFont(font_);
    // The document's default font is set as well, so blocks inserted without an explicit format
    // keep the same face.
    text_->document()->setDefaultFont(font_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(text_);
}

// A new block is added only when the document already has content. The first line therefore fills
// the initial empty block, and lines and blocks stay one-to-one, which RemoveFirstLine and Text
// rely on. The view then scrolls to the bottom.
void CVantorForVideoView::AppendLine(const QString& line, const QColor& colour) {
    QTextDocument* doc = text_->document();
    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::End);
    QTextCharFormat format;
    format.setForeground(colour);
    format.setFont(font_);
    if (!doc->isEmpty()) cursor.insertBlock(QTextBlockFormat(), format);
    cursor.insertText(line, format);
    if (QScrollBar* bar = text_->verticalScrollBar()) bar->setValue(bar->maximum());
}

// With more than one block, the selection runs from the start into the second block, removing the
// first line together with its separator. With a single block, only its text goes, leaving the
// empty block that AppendLine reuses.
void CVantorForVideoView::RemoveFirstLine() {
    QTextDocument* doc = text_->document();
    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::Start);
    if (doc->blockCount() > 1)
        cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
    else
        cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}

void CVantorForVideoView::Clear() { text_->document()->clear(); }

// An empty document gives an empty string rather than a lone CR LF. Otherwise every block, the
// last one included, ends with CR LF.
QString CVantorForVideoView::Text() const {
    QString out;
    const QTextDocument* doc = text_->document();
    if (doc->isEmpty()) return out;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) out += b.text() + QStringLiteral("\r\n");
    return out;
}

void CVantorForVideoView::SaveLog() {
    if (frame_->IsBusy()) {
        frame_->WriteLog(QStringLiteral("Waring"),
                         QStringLiteral("Other tasks are in progress, please wait for other tasks to completed"),
                         kColourBlue);
        return;
    }
    // An empty path means the dialog was cancelled, and nothing is written or logged.
    const QString path = frame_->AskSavePath(QString::fromStdString(FormatNowText()));
    if (path.isEmpty()) return;
    const QString text = Text();
    // The FF FE mark is followed by each UTF-16 code unit, low byte first, so the file is
    // little-endian whatever the host's byte order.
    QByteArray bytes("\xFF\xFE", 2);
    bytes.reserve(2 + text.size() * 2);
    for (QChar c : text) {
        const char16_t u = c.unicode();
        bytes.append(static_cast<char>(u & 0xFF));
        bytes.append(static_cast<char>(u >> 8));
    }
    // A short write is a failure too, never "Completed"; the line says why.
    int error = 0;
    if (!platform::WriteWholeFile(QFile::encodeName(path).toStdString(), bytes.constData(), bytes.size(), error)) {
        frame_->WriteLog(QStringLiteral("Error"),
                         QStringLiteral("Create log file failed,please check the file pathname: ") +
                             QString::fromLocal8Bit(std::strerror(error)),
                         kColourRed);
        return;
    }
    frame_->WriteLog(QStringLiteral("System"), QStringLiteral("Save log file Completed"), kColourNormal);
}
