/*
 * Runs DVR system detection for a device selection and lets the user confirm one result.
 * RunFindCode checks that the frame is idle and the selection non-empty. RunFindCodeFor then
 * stores the selection in the job's dialog and runs it modally. The dialog starts detection on a
 * worker as soon as it initialises and keeps the frame busy until the results are listed by rank;
 * Discover reruns detection on a sector area from the advanced panel. An accepted row yields its
 * bracketed number, which selects that entry in the frame's system list when it lies between 1 and
 * 97.
 */
#include "frame/find_code_dlg.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "engine/settings.h"
#include "frame/commands.h"
#include "frame/main_frame.h"
#include "frame/new_task_dlg.h"
#include "frame/choice_list.h"

namespace {

const QString kBusyText = QStringLiteral("Other tasks are in progress, please wait for other tasks to completed");
const QString kParsingText = QStringLiteral("Parsing code,please wait...");

// A digits-only edit as a 64-bit number; false when empty or too long.
bool ReadSectors(const QLineEdit* edit, int64_t& value) {
    bool ok = false;
    value = edit->text().trimmed().toLongLong(&ok);
    // toLongLong fails on empty or non-numeric text, and a negative value is refused as well.
    return ok && value >= 0;
}

}  // namespace

CFindCodeDlg::CFindCodeDlg(FindCodeJob& job, QWidget* parent) : QDialog(parent), job_(job) {
    setWindowTitle(QStringLiteral("Find Code"));
    list_ = new QTreeWidget;
    list_->setRootIsDecorated(false);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setHeaderLabels({QStringLiteral("Code"), QStringLiteral("Level")});
    list_->setStyleSheet(QStringLiteral("QTreeWidget::item { border: 1px solid #d0d0d0; }"));
    status_ = new QLabel(kParsingText);
    progress_ = new QProgressBar;
    progress_->setTextVisible(false);
    advance_ = new QPushButton(QStringLiteral("Advance >>"));
    discover_ = new QPushButton(QStringLiteral("Discover"));
    ok_ = new QPushButton(QStringLiteral("Ok"));
    cancel_ = new QPushButton(QStringLiteral("Cancel"));
    ok_->setAutoDefault(false);
    cancel_->setAutoDefault(false);
    advance_->setAutoDefault(false);
    discover_->setAutoDefault(false);

    areas_ = new QGroupBox(QStringLiteral("Areas"));
    startEdit_ = new QLineEdit;
    sizeEdit_ = new QLineEdit;
    auto* digits = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,18}")), this);
    startEdit_->setValidator(digits);
    sizeEdit_->setValidator(digits);
    auto* grid = new QGridLayout(areas_);
    grid->addWidget(new QLabel(QStringLiteral("Start:")), 0, 0);
    grid->addWidget(startEdit_, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Size:")), 1, 0);
    grid->addWidget(sizeEdit_, 1, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(advance_);
    buttons->addWidget(discover_);
    buttons->addStretch(1);
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_, 1);
    layout->addWidget(status_);
    layout->addWidget(progress_);
    layout->addWidget(areas_);
    layout->addLayout(buttons);
    resize(420, 360);

    connect(ok_, &QPushButton::clicked, this, &CFindCodeDlg::OnOkClicked);
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { OnOkClicked(); });
    connect(cancel_, &QPushButton::clicked, this, &CFindCodeDlg::OnClose);
    connect(advance_, &QPushButton::clicked, this, &CFindCodeDlg::OnAdvance);
    connect(discover_, &QPushButton::clicked, this, &CFindCodeDlg::OnDiscover);
}

QString CFindCodeDlg::StarsOfLevel(int level) {
    static const char* const kStars[] = {"* * * * *", "* * * *", "* * *", "* *", "*"};
    // Level 0 gives five stars and each level after it one fewer; levels past 4 stay at one star
    // and negative ones at five.
    return QString::fromLatin1(kStars[std::clamp(level, 0, 4)]);
}

std::vector<std::pair<QString, QString>> CFindCodeDlg::RankingRows(const std::vector<DvrDetectionResult>& results) {
    std::vector<std::pair<QString, QString>> rows;
    int level = 0;
    // Walks the results from last to first; the level rises by one each time a result's hits
    // differ from the result visited just before it. Example: hits stored as 2, 5, 5, 9 are listed
    // as 9, 5, 5, 2 with five, four, four and three stars.
    for (auto it = results.rbegin(); it != results.rend(); ++it) {
        if (it != results.rbegin() && it->hits != std::prev(it)->hits) ++level;
        rows.emplace_back(QString::fromStdString(DvrSystemName(unsigned(it->videoType))), StarsOfLevel(level));
    }
    return rows;
}

void CFindCodeDlg::InitDialog() {
    frame_ = job_.frame;
    chosen_ = 0;
    advanced_ = 0;
    // The first detection gets a start and length of -1; only Discover replaces them with a byte
    // area.
    areaStart_ = -1;
    areaLength_ = -1;
    list_->clear();
    // The code column takes the viewport width less the 100 of the level column, never less than
    // 100.
    list_->setColumnWidth(0, std::max(100, list_->viewport()->width() - 100));
    list_->setColumnWidth(1, 100);
    startEdit_->setText(QStringLiteral("0"));
    // Defaults for the advanced panel: sector 0 and 20480 sectors, which Discover turns into
    // 10485760 bytes.
    sizeEdit_->setText(QStringLiteral("20480"));
    status_->setText(kParsingText);
    progress_->setRange(0, 1);
    progress_->setValue(0);
    advance_->hide();
    discover_->hide();
    ApplyLayout();
    // Detection starts here, before the dialog is shown; Advance and Discover stay hidden until
    // its results arrive.
    StartDetection();
}

int CFindCodeDlg::RunModal() {
    InitDialog();
    // The frame drives this bar only while the dialog is modal.
    if (frame_) frame_->SetDetectionBar(progress_);
    const int result = frame_ ? RunModalDialog(*frame_, *this) : exec();
    if (frame_) frame_->SetDetectionBar(nullptr);
    return result;
}

void CFindCodeDlg::StartDetection() {
    if (!frame_) return;
    CMainFrame* frame = frame_;
    // Set before the worker starts so that Ok, Cancel and Discover already see the busy state.
    frame->SetBusy(true);
    // Cleared here, not on the worker, so that a Cancel right after the start still stops it.
    frame->engine.head.stopFlag.store(0);
    // Selection and area are copied so the worker reads none of the dialog's fields.
    const DeviceSelection sel = selection;
    const int64_t start = areaStart_, length = areaLength_;
    frame->StartThread([this, frame, sel, start, length] {
        CTaskEngine& e = frame->engine;
        e.DetectDvrSystem(sel, start, length);
        // Copied out and cleared so that the next run starts from an empty result list.
        const std::vector<DvrDetectionResult> results = e.detectionResults;
        e.detectionResults.clear();
        // The dialog stays open while the busy flag is set.
        frame->RunOnUiThread([&] { ShowResults(results); });
        frame->SetBusy(false);
    });
}

void CFindCodeDlg::ShowResults(const std::vector<DvrDetectionResult>& results) {
    advance_->show();
    discover_->show();
    list_->clear();
    // An empty result still shows Advance and Discover so the user can narrow the area.
    if (results.empty()) {
        status_->setText(QStringLiteral("Click advance button or select it manually"));
        return;
    }
    for (const auto& [name, stars] : RankingRows(results)) list_->addTopLevelItem(new QTreeWidgetItem({name, stars}));
    status_->setText(QStringLiteral("%1,please select and confirm").arg(results.size()));
}

void CFindCodeDlg::OnOkClicked() {
    if (frame_ && frame_->IsBusy()) return;
    if (list_->topLevelItemCount() == 0) {
        status_->setText(QStringLiteral("Click the Cancel button and select it manually"));
        return;
    }
    QTreeWidgetItem* item = list_->currentItem();
    // A current item that is not selected does not count as a choice.
    if (!item || !item->isSelected()) {
        status_->setText(QStringLiteral("Please select type in the list and confirm"));
        return;
    }
    const QString text = item->text(0);
    const int open = int(text.indexOf(QLatin1Char('['))), close = int(text.indexOf(QLatin1Char(']')));
    // Example: code text "X [12]" gives 12; text without a bracket pair, or without a number
    // inside it, gives 0.
    chosen_ = open >= 0 && close > open ? text.mid(open + 1, close - open - 1).trimmed().toInt() : 0;
    accept();
}

void CFindCodeDlg::OnClose() {
    // While detection runs, Cancel only asks the engine to stop and the dialog stays open; a later
    // Cancel closes it.
    if (frame_ && frame_->IsBusy()) {
        frame_->engine.RequestStop();
        return;
    }
    QDialog::reject();
}

void CFindCodeDlg::ApplyLayout() {
    areas_->setVisible(advanced_ != 0);
    advance_->setText(advanced_ ? QStringLiteral("Advance <<") : QStringLiteral("Advance >>"));
    adjustSize();
}

void CFindCodeDlg::OnAdvance() {
    advanced_ = advanced_ ? 0 : 1;
    ApplyLayout();
}

void CFindCodeDlg::OnDiscover() {
    if (!frame_) return;
    if (frame_->IsBusy()) {
        frame_->WriteLog(QStringLiteral("System"), kBusyText, kColourNormal);
        return;
    }
    list_->clear();
    status_->setText(kParsingText);
    int64_t start = 0, size = 0;
    // A missing source has size 0, so no area fits.
    const int64_t sourceSize = selection.source ? selection.source->size : 0;
    const bool read = ReadSectors(startEdit_, start) && ReadSectors(sizeEdit_, size);
    // Sectors count from the start of the whole source; the products cannot overflow.
    const bool fits = read && start <= INT64_MAX / 1024 && size <= INT64_MAX / 1024 && size * 512 >= 512 &&
                      start * 512 + size * 512 <= sourceSize;
    // Each count is capped at INT64_MAX / 1024, so each product is at most half of INT64_MAX and
    // their sum fits. The size must be at least one sector, and the area must end within the
    // source. Example: start 0 and size 20480 need a source of at least 10485760 bytes.
    if (!fits) {
        frame_->WriteLog(QStringLiteral("System"), QStringLiteral("Set start sectors and size sectors"), kColourNormal);
        return;
    }
    // The area is passed on in bytes, counting 512 bytes per sector.
    areaStart_ = start * 512;
    areaLength_ = size * 512;
    StartDetection();
}

FindCodeJob::FindCodeJob(CMainFrame* f) : frame(f), dialog(*this) {}

int RunFindCodeFor(FindCodeJob& job, const DeviceSelection& selection) {
    job.dialog.selection = selection;
    // A cancelled dialog yields 0.
    if (job.dialog.RunModal() != QDialog::Accepted) return 0;
    const int system = job.dialog.ChosenSystem();
    // Values outside 1 to 97, such as the 0 of a row without a bracketed number, leave the list
    // untouched but are still returned.
    if (dvrsalv::qivListBox* systems = job.frame->SystemList(); systems && system >= 1 && system <= 97)
        systems->SetCurSel(system);
    return system;
}

void RunFindCode(FindCodeJob& job) {
    CMainFrame& frame = *job.frame;
    if (frame.IsBusy()) {
        frame.WriteLog(QStringLiteral("System"), kBusyText, kColourNormal);
        return;
    }
    const DeviceSelection sel = frame.GetDeviceSelection();
    // A missing source or a zero sector count is logged in red and no dialog opens.
    if (!sel.source || sel.sectorCount == 0) {
        frame.WriteLog(QStringLiteral("Error"), QString::fromStdString(EmptySelectionText(sel.source.get())),
                       kColourRed);
        return;
    }
    RunFindCodeFor(job, sel);
}
