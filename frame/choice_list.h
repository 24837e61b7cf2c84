#pragma once
#include <QColor>
#include <QListWidget>
#include <QString>

// The system and method lists of dvrsalv (the camera program has a list box of
// the same name that is another control).
namespace dvrsalv {

// A list with tall rows and a blue selection. Besides the list's selection it
// keeps the current row: the row the program takes as the user's choice, set by
// a mouse press, the Up and Down arrows, SetCurSel and a fill.
class qivListBox : public QListWidget {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 40;
    static constexpr int kMaxTextLength = 259;

    // notify: the list reports double clicks (the method list does, the systems list not).
    qivListBox(int controlId, bool notify, QWidget* parent = nullptr);

    // Appends a row showing text (at most 259 characters).
    void AddRow(const QString& text);
    void ResetContent();
    QString RowText(int row) const;

    // Makes row the current row and the selected one.
    void SetCurSel(int row);
    // -1 until a row is chosen.
    int CurrentRow() const { return currentRow_; }
    int ControlId() const { return controlId_; }

    // Fills of the selected and the other rows, text colour of the selected row.
    static QColor SelectedFill() { return QColor(0x00, 0xA3, 0xFA); }
    static QColor NormalFill() { return QColor(0xFF, 0xFF, 0xFF); }
    static QColor SelectedText() { return QColor(0xFF, 0xFF, 0xFF); }

signals:
    void rowDoubleClicked(int row);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    int NearestRow(const QPoint& pos) const;

    int controlId_;
    bool notify_;
    int currentRow_ = -1;
    bool pressed_ = false;
};

}  // namespace dvrsalv
