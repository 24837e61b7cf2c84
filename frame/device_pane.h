#pragma once
#include <QString>
#include <QWidget>
#include <memory>
#include <string>

#include "devices/source.h"
#include "frame/tree_list_grid.h"

class CMainFrame;

// Control id of the device grid.
constexpr int kDeviceGridId = 15007;

// Columns of the device grid.
enum DeviceColumn : int {
    kColDevice = 0,
    kColLabel = 1,
    kColFs = 2,
    kColStart = 3,
    kColSize = 4,
    kColType = 5,
    kColProp = 6,
};

// Bytes of the device's name and serial fields, end mark included.
constexpr size_t kDeviceTextField = 255;

// The device pane: one top-level row per disk or image of the frame's device
// list, one child row per partition. A disk row keeps its device's id in its
// info's userData, a partition row the partition's index in its device's list.
class QivView1 : public QWidget {
    Q_OBJECT
public:
    explicit QivView1(CMainFrame* frame, QWidget* parent = nullptr);

    void OnInitialUpdate();
    // Adds the rows of every listed device to the (empty) grid, expands the first
    // and the last device and selects the last row of the last one.
    void FillDeviceGrid();
    CTreeItem* AddDeviceRows(const SourceDevice& device);
    // The Load Image command.
    void LoadImageFile();

    CMySuperGrid* Grid() const { return grid_; }

    // "NTFS", "FAT32", ... by file-system code; "unKnown" for any other.
    static QString FileSystemName(int32_t code);
    static std::unique_ptr<CItemInfo> DiskRowInfo(const SourceDevice& device);
    static std::unique_ptr<CItemInfo> PartitionRowInfo(const PartitionRecord& partition, size_t index);
    // The file name of an image without its extension ("cam01" of ".../cam01.img");
    // a name whose only dot is its first character is kept whole.
    static QString ImageTitle(const QString& path);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void OnSize(int cx, int cy);
    void SelectLastRowOf(CTreeItem* item);
    // The image's path and name as they go into the device list; false (logged)
    // when the path does not fit the device's name field.
    bool ImageTexts(const QString& path, std::string& pathText, std::string& titleText);

    CMainFrame* frame_;
    CMySuperGrid* grid_ = nullptr;
};
