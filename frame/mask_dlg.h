#pragma once
#include <QDialog>
#include <QString>
#include <cstdint>

class QDateTimeEdit;
class QMenu;
class QTreeWidget;
class CMainFrame;

// Lists the date-time ranges of the file mask; Ok stores them in the engine.
class CMaskDlg : public QDialog {
    Q_OBJECT
public:
    explicit CMaskDlg(CMainFrame* frame, QWidget* parent = nullptr);

    // Appends the pickers' range as a row, unless it is empty or listed already.
    void OnAddRange();
    // Removes the rows whose box is checked.
    void OnRemoveMarked();
    // Replaces the engine's ranges with the rows; refused without a row.
    void OnOkClicked();
    // The pop-up menu for a right click at pos (viewport coordinates); null off the rows.
    QMenu* MenuAt(const QPoint& pos);

    QTreeWidget* List() const { return list_; }
    QDateTimeEdit* StartPicker() const { return start_; }
    QDateTimeEdit* EndPicker() const { return end_; }

    // "%04d-%02d-%02d %02d:%02d:%02d" of a calendar number, and back (0 for a
    // text without that form).
    static QString FormatRangeTime(uint64_t value);
    static uint64_t ParseRangeTime(const QString& text);

private:
    void AppendRow(const QString& start, const QString& end);

    CMainFrame* frame_;
    QTreeWidget* list_;
    QDateTimeEdit* start_;
    QDateTimeEdit* end_;
};
