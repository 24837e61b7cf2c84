/*
 * Shows the source devices as a grid: one root row per disk, with its partitions as child rows.
 * The rows are built from the frame's device list at creation, and again for each device that
 * LoadImageFile appends. The text fields are cut to the byte sizes of their device fields before
 * display. After each fill, the last device's rows are expanded and a row the grid returns is
 * selected.
 */
#include "frame/device_pane.h"

#include <QFile>
#include <QFileInfo>
#include <QResizeEvent>

#include "devices/enumeration.h"
#include "common/text_utils.h"
#include "frame/commands.h"
#include "frame/main_frame.h"

namespace {

constexpr size_t kPartitionTextField = 30;

// The longest prefix of text that fits a field of fieldBytes with its end mark,
// not splitting a UTF-8 sequence.
std::string FitField(const std::string& text, size_t fieldBytes) {
    // Leaves one byte for the end mark. For example, a 30-byte field holds at most 29 text bytes.
    const size_t max = fieldBytes - 1;
    if (text.size() <= max) return text;
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

// A device text as the grid shows it: the field's text up to its end mark.
QString FieldText(const std::string& text, size_t fieldBytes) {
    const std::string fitted = FitField(text, fieldBytes);
    return QString::fromStdString(AnsiToString(fitted.c_str(), static_cast<int>(fitted.size())));
}

QString SizeText(int64_t bytes) { return QString::fromStdString(FormatByteSize(bytes)); }

}  // namespace

QivView1::QivView1(CMainFrame* frame, QWidget* parent) : QWidget(parent), frame_(frame) {
    OnInitialUpdate();
}

void QivView1::OnInitialUpdate() {
    grid_ = new CMySuperGrid(this);
    grid_->setObjectName(QStringLiteral("deviceGrid"));
    grid_->setProperty("controlId", kDeviceGridId);
    grid_->SetGridLines(true);
    // Widths come from the view's width at creation. OnSize later resizes the Device column and
    // the columns from kColLabel to kColSize, while the Type and Prop columns start at width 0.
    const int w = width();
    const struct {
        const char* heading;
        int width;
    } columns[] = {{"Device", w / 3}, {"Label", w / 6}, {"FS", w / 6}, {"Start", w / 6},
                   {"Size", w / 6},   {"Type", 0},      {"Prop", 0}};
    int i = 0;
    for (const auto& c : columns) grid_->InsertColumn(i++, QString::fromLatin1(c.heading), kColumnLeft, c.width);
    grid_->setGeometry(rect());
    FillDeviceGrid();
}

QString QivView1::FileSystemName(int32_t code) {
    static const char* const kNames[] = {"NTFS",     "FAT32", "FAT16", "exFat", "HFS",   "inHFS",  "hfsPlus", "EXT2",
                                         "EXT3",     "EXT4",  "XFS",   "Reiserfs", "Btrfs", "UFS1", "UFS2",   "Vxfs",
                                         "hpVxfs",   "VMFS",  "JFS2",  "QNX4",  "DHFS",  "WFS",    "WFSEXT"};
    // Codes 1..23 index the table from 1, so code 4 gives "exFat"; any other code, 0 included,
    // gives "unKnown".
    if (code < 1 || code > 23) return QStringLiteral("unKnown");
    return QString::fromLatin1(kNames[code - 1]);
}

std::unique_ptr<CItemInfo> QivView1::DiskRowInfo(const SourceDevice& d) {
    auto info = std::make_unique<CItemInfo>();
    info->itemText = QStringLiteral("Disk:%1").arg(FieldText(d.name, kDeviceTextField)).toStdString();
    info->subItemTexts = {
        FieldText(d.serial, kDeviceTextField).toStdString(),
        QStringLiteral("#%1").arg(d.number).toStdString(),
        "0",
        SizeText(d.size).toStdString(),
        "0",
        std::to_string(d.id),
    };
    // Disk rows carry the device id; partition rows carry the partition's position within its
    // device.
    info->userData = static_cast<int64_t>(d.id);
    return info;
}

std::unique_ptr<CItemInfo> QivView1::PartitionRowInfo(const PartitionRecord& p, size_t index) {
    auto info = std::make_unique<CItemInfo>();
    info->itemText =
        QStringLiteral("Partition:%1").arg(FieldText(p.DisplayName(), kPartitionTextField)).toStdString();
    info->subItemTexts = {
        FieldText(p.Label(), kPartitionTextField).toStdString(),
        FileSystemName(p.type).toStdString(),
        SizeText(p.start).toStdString(),
        SizeText(p.size).toStdString(),
        "",
        std::to_string(index),
    };
    info->userData = static_cast<int64_t>(index);
    return info;
}

CTreeItem* QivView1::AddDeviceRows(const SourceDevice& device) {
    std::unique_ptr<CItemInfo> info = DiskRowInfo(device);
    // Replaces the fifth sub-item, which DiskRowInfo writes as "0", with the frame's
    // CheckGridDevice result for this disk.
    info->subItemTexts[4] = std::to_string(frame_->CheckGridDevice(device));
    CTreeItem* item = grid_->InsertRootItem(std::move(info));
    size_t index = 0;
    // Partitions are numbered from 0 in list order; this number is the index PartitionRowInfo
    // stores.
    for (const PartitionRecord& p : device.partitions) grid_->InsertChildItem(item, PartitionRowInfo(p, index++));
    return item;
}

void QivView1::SelectLastRowOf(CTreeItem* item) {
    const int row = grid_->GetItemRow(item);
    if (row < 0) return;
    const int last = grid_->Expand(item, row);
    // Selects and focuses the row that Expand returns, if it returns one.
    if (last >= 0) grid_->SetItemState(last, kRowSelected | kRowFocused, kRowSelected | kRowFocused);
}

void QivView1::FillDeviceGrid() {
    CTreeItem* last = nullptr;
    for (const auto& device : frame_->devices) last = AddDeviceRows(*device);
    // Only the first root row is expanded here; the last device is expanded by SelectLastRowOf.
    if (CTreeItem* first = grid_->GetItemData(0)) grid_->Expand(first, 0);
    if (last) SelectLastRowOf(last);
    grid_->viewport()->repaint();
}

QString QivView1::ImageTitle(const QString& path) {
    QString name = QFileInfo(path).fileName();
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    // Removes only the last extension, and only when the dot is not the first character. For
    // example, "a.b.img" gives "a.b" and ".img" stays ".img".
    if (dot > 0) name.truncate(dot);
    return name;
}

bool QivView1::ImageTexts(const QString& path, std::string& pathText, std::string& titleText) {
    // Paths are bytes in the system's encoding; they are opened as given.
    pathText = QFile::encodeName(path).toStdString();
    // A path must fit with its end mark; a path that does not is logged and skipped instead of
    // cut.
    if (pathText.size() >= kDeviceTextField) {
        frame_->WriteLog(QStringLiteral("Waring"),
                         QStringLiteral("Image path longer than %1 bytes, not loaded: %2")
                             .arg(kDeviceTextField - 1)
                             .arg(path),
                         kColourBlue);
        return false;
    }
    // The name is a part of the path, so it fits its field too.
    titleText = QFile::encodeName(ImageTitle(path)).toStdString();
    return true;
}

void QivView1::LoadImageFile() {
    const QStringList files = frame_->AskOpenImages();
    if (files.isEmpty()) return;
    // A file gets rows only if AddImageFile made the list longer; the new device is then the last
    // one in the list.
    size_t count = frame_->devices.Size();
    CTreeItem* added = nullptr;
    for (const QString& file : files) {
        std::string path;
        std::string title;
        if (!ImageTexts(QFileInfo(file).absoluteFilePath(), path, title)) continue;
        AddImageFile(frame_->devices, path, title);
        if (frame_->devices.Size() > count) {
            added = AddDeviceRows(*frame_->devices.At(frame_->devices.Size() - 1));
            ++count;
        }
    }
    if (added) SelectLastRowOf(added);
    // Runs even when no file was added.
    frame_->LogDeviceNotes();
}

void QivView1::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    OnSize(event->size().width(), event->size().height());
}

void QivView1::OnSize(int cx, int cy) {
    // Guards against a resize before the grid exists.
    if (!grid_) return;
    grid_->resize(cx, cy);
    grid_->SetColumnWidth(kColDevice, cx / 3);
    for (int c = kColLabel; c <= kColSize; ++c) grid_->SetColumnWidth(c, cx / 6);
}
