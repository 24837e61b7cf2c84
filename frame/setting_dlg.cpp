/*
 * Builds the Setting dialog: a Normal tab of edits, check boxes and Add/Subtract radio buttons,
 * and a CheckSum tab with one box per checksum, both filled from the main frame's ScanSettings
 * when the dialog is made. Nothing is written back while the user edits. OnOkClicked parses the
 * edits with LeadingNumber and LeadingInt and checks the year frame, the maximum lines and the
 * task path. Only when all of them pass does it write every field into the frame's settings and
 * accept the dialog. Widgets are found by their ids through Edit, Box and Radio.
 */
#include "frame/setting_dlg.h"

#include <QCheckBox>
#include <QDate>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QTabWidget>
#include <QVBoxLayout>
#include <limits>

#include "frame/commands.h"
#include "frame/dialog_buttons.h"
#include "frame/main_frame.h"
#include "frame/new_task_dlg.h"

namespace {

// A number text read up to its first non-digit, with an optional sign; an empty
// text reads 0 and a value past the range stops at its end.
int64_t LeadingNumber(const QString& text) {
    // Only spaces are skipped before the sign. For example, "  12ab" reads 12, "-7" reads -7, and
    // "99999999999999999999" reads INT64_MAX; a negative value past the range reads -INT64_MAX.
    qsizetype i = 0;
    while (i < text.size() && text[i] == QLatin1Char(' ')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == QLatin1Char('-') || text[i] == QLatin1Char('+'))) negative = text[i++] == '-';
    int64_t v = 0;
    for (; i < text.size() && text[i] >= QLatin1Char('0') && text[i] <= QLatin1Char('9'); ++i) {
        const int digit = text[i].unicode() - '0';
        // v * 10 + digit exceeds the maximum exactly when v > (max - digit) / 10, so the test runs
        // before the multiplication can overflow.
        if (v > (std::numeric_limits<int64_t>::max() - digit) / 10) {
            v = std::numeric_limits<int64_t>::max();
            break;
        }
        v = v * 10 + digit;
    }
    return negative ? -v : v;
}

// Clamped to int32: "3000000000" reads 2147483647. Used for the years and the maximum lines.
int32_t LeadingInt(const QString& text) {
    const int64_t v = LeadingNumber(text);
    return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

int CurrentYear() { return QDate::currentDate().year(); }

}  // namespace

CSetNormalDlg::CSetNormalDlg(CMainFrame* frame, const ScanSettings& s, QWidget* parent)
    : QWidget(parent), frame_(frame) {
    // Edits made with digitsOnly accept only digits, so the offsets carry no sign: the direction
    // comes from the radio buttons. The year and exception edits have no validator, so
    // LeadingNumber's stop at the first non-digit matters there.
    auto* digits = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this);
    // Each edit is registered in edits_ under its id and named "edit" followed by the id.
    auto edit = [&](int id, bool digitsOnly) {
        auto* e = new QLineEdit(this);
        e->setObjectName(QStringLiteral("edit%1").arg(id));
        if (digitsOnly) e->setValidator(digits);
        edits_[id] = e;
        return e;
    };
    auto box = [&](int id, const char* text) {
        auto* b = new QCheckBox(QString::fromLatin1(text), this);
        boxes_[id] = b;
        return b;
    };
    auto* layout = new QVBoxLayout(this);

    auto* device = new QGroupBox(QStringLiteral("Device"), this);
    auto* deviceLayout = new QHBoxLayout(device);
    // Sources are only ever opened for reading: the box states it and cannot be cleared.
    QCheckBox* readOnly = box(kReadOnly, "Read Only(Enable Write-Blocking)");
    readOnly->setChecked(true);
    readOnly->setEnabled(false);
    deviceLayout->addWidget(readOnly);
    layout->addWidget(device);

    auto* offset = new QGroupBox(QStringLiteral("DateTime Conversion"), this);
    auto* offsetLayout = new QGridLayout(offset);
    add_ = new QRadioButton(QStringLiteral("Add:"), offset);
    subtract_ = new QRadioButton(QStringLiteral("Subtract:"), offset);
    offsetLayout->addWidget(add_, 0, 0);
    offsetLayout->addWidget(edit(kAddSeconds, true), 0, 1);
    offsetLayout->addWidget(subtract_, 1, 0);
    offsetLayout->addWidget(edit(kSubtractSeconds, true), 1, 1);
    layout->addWidget(offset);

    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(new QLabel(QStringLiteral("TaskPath:"), this));
    pathRow->addWidget(edit(kTaskPath, false), 1);
    auto* browse = new QPushButton(QStringLiteral("..."), this);
    browse->setAutoDefault(false);
    pathRow->addWidget(browse);
    layout->addLayout(pathRow);

    auto* years = new QGroupBox(QStringLiteral("YearFrame"), this);
    auto* yearsLayout = new QGridLayout(years);
    yearsLayout->addWidget(box(kYearStartBox, "Start:"), 0, 0);
    yearsLayout->addWidget(edit(kYearStart, false), 0, 1);
    yearsLayout->addWidget(box(kYearEndBox, "End:"), 0, 2);
    yearsLayout->addWidget(edit(kYearEnd, false), 0, 3);
    yearsLayout->addWidget(box(kException, "Exception:"), 1, 0);
    yearsLayout->addWidget(edit(kExceptionValue, false), 1, 1);
    layout->addWidget(years);

    auto* data = new QGroupBox(QStringLiteral("DataSet"), this);
    auto* dataLayout = new QGridLayout(data);
    dataLayout->addWidget(new QLabel(QStringLiteral("MaxLines:"), data), 0, 0);
    dataLayout->addWidget(edit(kMaxLines, true), 0, 1);
    dataLayout->addWidget(new QLabel(QStringLiteral("FileSize>=:"), data), 0, 2);
    dataLayout->addWidget(edit(kFileSize, true), 0, 3);
    layout->addWidget(data);
    layout->addStretch(1);

    connect(browse, &QPushButton::clicked, this, &CSetNormalDlg::OnBrowse);
    connect(add_, &QRadioButton::clicked, this, &CSetNormalDlg::OnAddOffset);
    connect(subtract_, &QRadioButton::clicked, this, &CSetNormalDlg::OnSubtractOffset);

    // The current values.
    edits_[kTaskPath]->setText(QString::fromStdString(s.taskRoot));
    // An offset of 0 leaves both radios unchecked and both edits disabled and empty, which
    // OnOkClicked stores as 0 again.
    edits_[kAddSeconds]->setEnabled(s.dateTimeOffset > 0);
    edits_[kSubtractSeconds]->setEnabled(s.dateTimeOffset < 0);
    if (s.dateTimeOffset > 0) {
        add_->setChecked(true);
        edits_[kAddSeconds]->setText(QString::number(s.dateTimeOffset));
    } else if (s.dateTimeOffset < 0) {
        subtract_->setChecked(true);
        // The magnitude of the most negative value does not fit: it is shown as the largest.
        const int64_t magnitude =
            s.dateTimeOffset == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max()
                                                                    : -s.dateTimeOffset;
        edits_[kSubtractSeconds]->setText(QString::number(magnitude));
    }
    boxes_[kYearStartBox]->setChecked(true);
    boxes_[kYearEndBox]->setChecked(true);
    // A year of 0 counts as unset and shows 2000 for the start and the current year for the end.
    edits_[kYearStart]->setText(QString::number(s.yearStart == 0 ? 2000 : s.yearStart));
    edits_[kYearEnd]->setText(QString::number(s.yearEnd == 0 ? CurrentYear() : s.yearEnd));
    boxes_[kException]->setChecked(s.exceptionFlag != 0);
    // The value shows 0 while the exception box is off.
    edits_[kExceptionValue]->setText(s.exceptionFlag ? QString::number(s.exceptionValue) : QStringLiteral("0"));
    edits_[kMaxLines]->setText(QString::number(s.maxLines));
    edits_[kFileSize]->setText(QString::number(s.minFileSize));
}

QLineEdit* CSetNormalDlg::Edit(int id) const {
    auto it = edits_.find(id);
    return it == edits_.end() ? nullptr : it->second;
}

QCheckBox* CSetNormalDlg::Box(int id) const {
    auto it = boxes_.find(id);
    return it == boxes_.end() ? nullptr : it->second;
}

// Only kAdd and kSubtract map to buttons; any other id gives null.
QRadioButton* CSetNormalDlg::Radio(int id) const {
    if (id == kAdd) return add_;
    if (id == kSubtract) return subtract_;
    return nullptr;
}

void CSetNormalDlg::OnBrowse() {
    const QString path = BrowseForFolder(*frame_, this);
    // An empty result leaves the current path.
    if (!path.isEmpty()) edits_[kTaskPath]->setText(path);
}

// Only the chosen direction's edit is enabled. The other keeps its text, but OnOkClicked reads
// only the checked direction.
void CSetNormalDlg::OnAddOffset() {
    edits_[kAddSeconds]->setEnabled(true);
    edits_[kSubtractSeconds]->setEnabled(false);
}

void CSetNormalDlg::OnSubtractOffset() {
    edits_[kAddSeconds]->setEnabled(false);
    edits_[kSubtractSeconds]->setEnabled(true);
}

CSetCheckSumDlg::CSetCheckSumDlg(const ScanSettings& s, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    // Three boxes per row: box i sits at row i / 3 and column i % 3, so i = 4 lands at row 1,
    // column 1. A box is checked only when its flag is exactly 1.
    for (int i = 0; i < kChecksumCount; ++i) {
        boxes_[i] = new QCheckBox(QString::fromLatin1(kChecksumFlagNames[i]), this);
        boxes_[i]->setObjectName(QStringLiteral("check%1").arg(kFirstBox + i));
        boxes_[i]->setChecked(s.checksumFlags[i] == 1);
        grid->addWidget(boxes_[i], i / 3, i % 3);
    }
    layout->addLayout(grid);
    auto* note = new QLabel(QStringLiteral("Checksum is mainly used in digital forensics for data integrity, file "
                                           "extraction speed will decrease with checksum."),
                            this);
    note->setWordWrap(true);
    layout->addWidget(note);
    layout->addStretch(1);
}

CSettingDlg::CSettingDlg(CMainFrame* frame, QWidget* parent) : QDialog(parent), frame_(frame) {
    setWindowTitle(QStringLiteral("Setting"));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    tabs_ = new QTabWidget(this);
    // Both tabs read the settings once, when the dialog is made.
    normal_ = new CSetNormalDlg(frame, frame->Settings(), tabs_);
    checkSum_ = new CSetCheckSumDlg(frame->Settings(), tabs_);
    tabs_->addTab(normal_, QStringLiteral("Normal"));
    tabs_->addTab(checkSum_, QStringLiteral("CheckSum"));
    tabs_->setCurrentIndex(0);
    layout->addWidget(tabs_);
    QPushButton* ok = nullptr;
    layout->addLayout(MakeOkCancelRow(this, &ok));
    connect(ok, &QPushButton::clicked, this, &CSettingDlg::OnOkClicked);
    connect(tabs_, &QTabWidget::currentChanged, this, &CSettingDlg::OnSelchangeTab);
}

// Index 0 selects the Normal tab, and every other index, including -1, selects the CheckSum tab.
void CSettingDlg::OnSelchangeTab(int index) { tabs_->setCurrentIndex(index == 0 ? 0 : 1); }

void CSettingDlg::LogError(const QString& text) { frame_->WriteLog(QStringLiteral("Error"), text, kColourRed); }

void CSettingDlg::StoreCheckSumChoices(ScanSettings& s) const {
    // Stores 1 or 0, which matches the == 1 test used when the boxes are loaded.
    for (int i = 0; i < kChecksumCount; ++i) s.checksumFlags[i] = checkSum_->Box(i)->isChecked() ? 1 : 0;
}

void CSettingDlg::OnOkClicked() {
    const CSetNormalDlg& n = *normal_;
    // Every rule is checked before anything is stored.
    const int32_t start = LeadingInt(n.Edit(CSetNormalDlg::kYearStart)->text());
    const int32_t end = LeadingInt(n.Edit(CSetNormalDlg::kYearEnd)->text());
    if (end < start) {
        LogError(QStringLiteral("Please set year frame ->  start <= end"));
        return;
    }
    const int32_t lines = LeadingInt(n.Edit(CSetNormalDlg::kMaxLines)->text());
    // Bounds are inclusive: "500" is rejected, and so is "abc", which reads 0.
    if (lines < 1000 || lines > 100000) {
        LogError(QStringLiteral("MaxLine>=1000 and MaxLine<=100000"));
        return;
    }
    // The size has no range check. Its edit takes only digits, so it is never negative, and a
    // too-long number reads INT64_MAX.
    const int64_t size = LeadingNumber(n.Edit(CSetNormalDlg::kFileSize)->text());
    const QString path = n.Edit(CSetNormalDlg::kTaskPath)->text();
    if (path.isEmpty()) {
        LogError(QStringLiteral("Please set Mempath"));
        return;
    }

    ScanSettings& s = frame_->Settings();
    s.taskRoot = path.toStdString();
    // From here on nothing can fail, so the rest of the fields are stored together.
    CMainFrame::EnsureDirectory(s.taskRoot);
    // The sign comes from the radio: "30" with Subtract checked stores -30. With neither radio
    // checked, 0 is stored.
    if (n.Radio(CSetNormalDlg::kAdd)->isChecked())
        s.dateTimeOffset = LeadingNumber(n.Edit(CSetNormalDlg::kAddSeconds)->text());
    else if (n.Radio(CSetNormalDlg::kSubtract)->isChecked())
        s.dateTimeOffset = -LeadingNumber(n.Edit(CSetNormalDlg::kSubtractSeconds)->text());
    else
        s.dateTimeOffset = 0;
    const bool exception = n.Box(CSetNormalDlg::kException)->isChecked();
    s.exceptionFlag = exception ? 1 : 0;
    // The value is parsed only while the box is checked; otherwise 0 is stored.
    s.exceptionValue = exception ? LeadingNumber(n.Edit(CSetNormalDlg::kExceptionValue)->text()) : 0;
    StoreCheckSumChoices(s);
    s.maxLines = lines;
    s.minFileSize = size;
    s.yearStart = start;
    s.yearEnd = end;
    accept();
}
