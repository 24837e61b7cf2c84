/*
 * Checks PngImageCache, which hands out decoded pictures by numeric id. The shared instance must
 * hold every picture the launcher draws, at the size its drawing code expects. A cache built on a
 * folder reads "<id>.png" from it. A decoded picture is kept and returned as the same pointer
 * until Clear. A failed load is not remembered, so a later request tries the file again.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>

#include "launcher/png_image_cache.h"

namespace {

void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Encodes a solid red w by h picture as PNG bytes in memory, which gives each test a file whose
// decoded size is known.
QByteArray PngBytes(int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

}  // namespace

// Every picture the window draws ships with the launcher, at the size its
// drawing code relies on (cells, positions and the window's own size).
TEST(LauncherPictures, EveryPictureIsBuiltInWithItsSize) {
    struct Case {
        uint32_t id;
        int width, height;
    };
    const Case cases[] = {
        {162, 680, 372}, {160, 680, 370}, {152, 680, 370}, {155, 680, 370}, {156, 680, 370}, {153, 680, 370},
        {167, 32, 32},   {150, 32, 32},   {151, 32, 32},   {168, 32, 32},   {163, 471, 45},  {161, 168, 12},
        {157, 188, 22},  {165, 474, 52},
    };
    PngImageCache& cache = PngImageCache::Instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const QImage* image = cache.GetImage(c.id);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->size(), QSize(c.width, c.height));
    }
    // The tray picture is only required to be square; its size is not pinned.
    const QImage* tray = cache.GetImage(170);
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(tray->width(), tray->height());
    // The tile pictures fill the window: nothing shows through them.
    for (uint32_t id : {160u, 152u, 155u, 156u, 153u}) {
        const QImage* image = cache.GetImage(id);
        ASSERT_NE(image, nullptr);
        // (0,0) and (679,369) are opposite corners of a 680 by 370 tile picture, so both ends of
        // the picture are checked as opaque.
        EXPECT_EQ(qAlpha(image->pixel(0, 0)), 255) << id;
        EXPECT_EQ(qAlpha(image->pixel(679, 369)), 255) << id;
    }
}

TEST(LauncherPictures, DecodedOnceAndHandedOutAgain) {
    QTemporaryDir dir;
    WriteFile(dir.filePath("7.png"), PngBytes(4, 3));
    PngImageCache cache(dir.path());
    const QImage* first = cache.GetImage(7);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->size(), QSize(4, 3));
    // Changing the file no longer matters: the decoded picture is kept.
    WriteFile(dir.filePath("7.png"), PngBytes(9, 9));
    EXPECT_EQ(cache.GetImage(7), first);
    EXPECT_EQ(cache.Decodes(), 1);

    // After Clear the file is read again, so the new 9 by 9 size shows and the decode count rises
    // to 2.
    cache.Clear();
    const QImage* again = cache.GetImage(7);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->size(), QSize(9, 9));
    EXPECT_EQ(cache.Decodes(), 2);
}

TEST(LauncherPictures, PictureThatCannotBeLoadedIsLookedForAgain) {
    struct Case {
        const char* name;
        QByteArray bytes;  // what stands at the picture's place first; null: nothing
    };
    const Case cases[] = {
        {"missing", QByteArray()},
        {"empty file", QByteArray("")},
        {"not a picture", QByteArray("\x89PNG\r\n\x1a\nrubbish", 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath("42.png");
        // A null QByteArray writes no file at all, while QByteArray("") is not null and writes an
        // empty file.
        if (!c.bytes.isNull()) WriteFile(path, c.bytes);
        PngImageCache cache(dir.path());
        EXPECT_EQ(cache.GetImage(42), nullptr);
        EXPECT_EQ(cache.GetImage(42), nullptr);
        // Failed loads do not count as decodes, and each request goes back to the file instead of
        // repeating a stored failure.
        EXPECT_EQ(cache.Decodes(), 0);
        // Once the picture is there, the next request finds it.
        WriteFile(path, PngBytes(2, 2));
        ASSERT_NE(cache.GetImage(42), nullptr);
        EXPECT_EQ(cache.Decodes(), 1);
    }
}

TEST(LauncherPictures, JpegDataDecodesToo) {
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(image.save(&buffer, "JPEG"));
    QTemporaryDir dir;
    // JPEG bytes stored under a .png name still decode, so the decoder is chosen by the content
    // and not by the extension.
    WriteFile(dir.filePath("152.png"), bytes);
    PngImageCache cache(dir.path());
    const QImage* decoded = cache.GetImage(152);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->size(), QSize(8, 8));
}
