#pragma once
#include <QDialog>
#include <QString>
#include <cstdint>
#include <vector>

#include "devices/device_selection.h"
#include "engine/task_types.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class CMainFrame;
struct FindCodeJob;

// Ranks the DVR systems found on the selected source and returns the user's pick.
class CFindCodeDlg : public QDialog {
    Q_OBJECT
public:
    explicit CFindCodeDlg(FindCodeJob& job, QWidget* parent = nullptr);

    // Copied in by the caller before each run.
    DeviceSelection selection;
    // The picked system type; 0 until a pick.
    int ChosenSystem() const { return chosen_; }

    // Runs one modal session: resets the dialog and starts the sampling detection.
    int RunModal();

    void OnOkClicked();
    void OnClose();
    void OnAdvance();
    void OnDiscover();
    void reject() override { OnClose(); }

    // Star text of a ranking level (0 the best).
    static QString StarsOfLevel(int level);
    // Rows (name, stars) of a ranking ascending by hits: highest first.
    static std::vector<std::pair<QString, QString>> RankingRows(const std::vector<DvrDetectionResult>& results);

    QTreeWidget* List() const { return list_; }
    QLabel* StatusText() const { return status_; }
    QProgressBar* ProgressBar() const { return progress_; }
    QPushButton* AdvanceButton() const { return advance_; }
    QPushButton* DiscoverButton() const { return discover_; }
    QGroupBox* Areas() const { return areas_; }
    QLineEdit* StartEdit() const { return startEdit_; }
    QLineEdit* SizeEdit() const { return sizeEdit_; }
    int64_t AreaStart() const { return areaStart_; }
    int64_t AreaLength() const { return areaLength_; }

private:
    void InitDialog();
    void StartDetection();
    void ShowResults(const std::vector<DvrDetectionResult>& results);
    void ApplyLayout();

    FindCodeJob& job_;
    CMainFrame* frame_ = nullptr;
    QTreeWidget* list_;
    QLabel* status_;
    QProgressBar* progress_;
    QPushButton* advance_;
    QPushButton* discover_;
    QPushButton* ok_;
    QPushButton* cancel_;
    QGroupBox* areas_;
    QLineEdit* startEdit_;
    QLineEdit* sizeEdit_;
    int chosen_ = 0;
    int advanced_ = 0;
    int64_t areaStart_ = -1;
    int64_t areaLength_ = -1;
};

// The main frame's command context: made with its window and kept for its life.
struct FindCodeJob {
    explicit FindCodeJob(CMainFrame* frame);
    CMainFrame* frame;
    uintptr_t treeItem = 0;
    CFindCodeDlg dialog;
};

// The Find Code command: detection over the Device window's selection; on OK the
// systems list selects the pick.
void RunFindCode(FindCodeJob& job);
// The dialog over a selection (New Task): the chosen system, 0 when cancelled.
int RunFindCodeFor(FindCodeJob& job, const DeviceSelection& selection);
