#pragma once
#include <QImage>
#include <QString>
#include <cstdint>
#include <map>
#include <memory>

// The launcher's decoded pictures by resource number. A picture is decoded on
// its first request and the same image is handed out afterwards; a picture that
// cannot be loaded is not remembered, so a later request tries again.
class PngImageCache {
public:
    // root: folder of the pictures, "<root>/<id>.png"; the default is the
    // launcher's own Qt resources.
    explicit PngImageCache(QString root = QStringLiteral(":/salvhub"));

    // The one cache of the program, made on first use.
    static PngImageCache& Instance();

    // The picture with that number, or null when it cannot be loaded.
    const QImage* GetImage(uint32_t id);
    // Forgets every picture.
    void Clear();

    // Decodes one picture; null when it is missing, empty or not a picture.
    static std::unique_ptr<QImage> LoadPngResource(const QString& root, uint32_t id);

    const QString& Root() const { return root_; }
    // Pictures decoded so far (every successful load counts).
    int Decodes() const { return decodes_; }

private:
    QString root_;
    std::map<uint32_t, std::unique_ptr<QImage>> images_;
    int decodes_ = 0;
};
