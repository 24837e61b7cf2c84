#include "launcher/png_image_cache.h"

#include <QFile>
#include <mutex>

// Q_INIT_RESOURCE must stand outside any namespace; the pictures live in a
// static library, whose resource initialiser the linker would otherwise drop.
static void InitLauncherPictures() { Q_INIT_RESOURCE(salvhub); }

PngImageCache::PngImageCache(QString root) : root_(std::move(root)) {
    static std::once_flag once;
    if (root_.startsWith(QLatin1String(":/"))) std::call_once(once, InitLauncherPictures);
}

PngImageCache& PngImageCache::Instance() {
    static PngImageCache cache;
    return cache;
}

const QImage* PngImageCache::GetImage(uint32_t id) {
    auto it = images_.find(id);
    if (it != images_.end()) return it->second.get();
    std::unique_ptr<QImage> image = LoadPngResource(root_, id);
    if (!image) return nullptr;
    ++decodes_;
    return images_.emplace(id, std::move(image)).first->second.get();
}

void PngImageCache::Clear() { images_.clear(); }

std::unique_ptr<QImage> PngImageCache::LoadPngResource(const QString& root, uint32_t id) {
    QFile file(root + QLatin1Char('/') + QString::number(id) + QStringLiteral(".png"));
    if (!file.open(QIODevice::ReadOnly)) return nullptr;
    const QByteArray bytes = file.readAll();
    if (bytes.isEmpty()) return nullptr;
    // Whatever format the data holds is decoded, not only PNG.
    QImage decoded = QImage::fromData(bytes);
    if (decoded.isNull()) return nullptr;
    return std::make_unique<QImage>(decoded.convertToFormat(QImage::Format_ARGB32_Premultiplied));
}
