/*
 * Tests how the launcher window starts its four programs and reports failures. Shell scripts
 * written into the fixture's programs_ folder take the programs' names. When run, each script
 * writes its argument count and working folder to a marker file, named after itself with .started
 * added. A start comes from a mouse press and release on a tile's start zone or from OnCommand. A
 * failure must give one caption|text entry in messages_ while the window stays visible.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include "launcher_fixture.h"

namespace {

// A stand-in program that notes its start: its argument count and folder.
void WriteStub(const QString& path, QFile::Permissions permissions) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // $# is the argument count and $(pwd) the working folder. $0 is the script's own path, so the
    // marker lands beside it.
    file.write("#!/bin/sh\necho \"$# $(pwd)\" > \"$0.started\"\n");
    file.close();
    ASSERT_TRUE(file.setPermissions(permissions));
}

// Owner read, write and execute, plus group read and execute; others get nothing.
constexpr QFile::Permissions kExecutable =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup;

QString ReadAll(const QString& path) {
    QFile file(path);
    // Gives an empty string while the file cannot be opened, so WaitUntil keeps polling until the
    // marker exists and has content.
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()).trimmed() : QString();
}

}  // namespace

TEST_F(LauncherWindowTest, EachStartButtonStartsItsProgram) {
    const char* programs[] = {"dvrsalv", "camsalv", "recsalv", "fixsalv"};
    for (const char* name : programs) WriteStub(programs_.filePath(name), kExecutable);

    for (int tile = 0; tile < 4; ++tile) {
        SCOPED_TRACE(programs[tile]);
        // Clicking the tile's button rect and then SlideToRest bring the tile into view before its
        // start zone, numbered tile + 1, is used.
        window_->OnLButtonDown(CDlgPreview::TileButtonRect(tile).center());
        SlideToRest();
        // The shown tile's start button, pressed and released with the mouse.
        const QPoint button = ZoneCentre(tile + 1);
        ASSERT_TRUE(window_->rect().contains(button));
        QTest::mousePress(window_.get(), Qt::LeftButton, {}, button);
        EXPECT_TRUE(window_->Zones()[tile + 1].pressed);
        QTest::mouseRelease(window_.get(), Qt::LeftButton, {}, button);
        const QString marker = programs_.filePath(QString(programs[tile]) + ".started");
        ASSERT_TRUE(WaitUntil([&] { return !ReadAll(marker).isEmpty(); }));
        // Started with no command line, in the launcher's own folder.
        EXPECT_EQ(ReadAll(marker), "0 " + QDir::currentPath());
        EXPECT_EQ(window_->ModuleFolder(), programs_.path());
    }
    // Exactly one start each, and the launcher stays as it was.
    for (const char* name : programs) EXPECT_TRUE(QFileInfo::exists(programs_.filePath(QString(name) + ".started")));
    // Four scripts plus four markers make eight files; any other file would mean something else
    // was written there.
    EXPECT_EQ(QDir(programs_.path()).entryList(QDir::Files).size(), 8);
    EXPECT_TRUE(window_->isVisible());
    EXPECT_TRUE(messages_.isEmpty());
}

TEST_F(LauncherWindowTest, ReleaseOffTheStartButtonStartsNothing) {
    WriteStub(programs_.filePath("dvrsalv"), kExecutable);
    const QPoint button = ZoneCentre(1);
    QTest::mouseMove(window_.get(), button);
    QTest::mousePress(window_.get(), Qt::LeftButton, {}, button);
    ASSERT_TRUE(window_->Zones()[1].pressed);
    // Leaving the button clears its pressed mark; the release then does nothing.
    QTest::mouseMove(window_.get(), button + QPoint(0, 60));
    EXPECT_FALSE(window_->Zones()[1].pressed);
    QTest::mouseRelease(window_.get(), Qt::LeftButton, {}, button + QPoint(0, 60));
    // The 50 ms wait gives a wrongly started script time to write its marker before the check.
    QTest::qWait(50);
    EXPECT_FALSE(QFileInfo::exists(programs_.filePath("dvrsalv.started")));
}

TEST_F(LauncherWindowTest, ProgramsAreLookedForInTheLaunchersFolder) {
    struct Case {
        int command;
        const char* name;
    };
    // Commands 4003 to 4006 give the four program names inside the fixture's folder; 4002 gives an
    // empty path.
    const Case cases[] = {{4003, "dvrsalv"}, {4004, "camsalv"}, {4005, "recsalv"}, {4006, "fixsalv"}, {4002, ""}};
    for (const Case& c : cases)
        EXPECT_EQ(window_->ProgramPath(c.command), *c.name ? programs_.filePath(c.name) : QString()) << c.command;

    // Without a folder given, the folder of the running executable.
    CDlgPreview plain;
    EXPECT_EQ(plain.ProgramPath(4003), QCoreApplication::applicationDirPath() + "/dvrsalv");
    EXPECT_EQ(plain.ModuleFolder(), QCoreApplication::applicationDirPath());
}

TEST_F(LauncherWindowTest, ProgramThatCannotStartIsReportedAndTheLauncherStays) {
    struct Case {
        const char* what;
        bool present;
        QFile::Permissions permissions;
        const char* expected;
    };
    // Two failures for camsalv: no file at all, or a script without execute permission. Each must
    // give exactly one message that begins with the expected text filled with the script's path.
    // The window must stay visible, and no marker may appear within 20 ms.
    const Case cases[] = {
        {"missing", false, {}, "salvhub|Cannot start camsalv: %1 was not found."},
        {"not executable", true, QFile::ReadOwner | QFile::WriteOwner, "salvhub|Cannot start camsalv (%1): "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        messages_.clear();
        const QString path = programs_.filePath("camsalv");
        // Removing first lets the missing case start with no file, whatever the previous case
        // left.
        QFile::remove(path);
        if (c.present) WriteStub(path, c.permissions);
        window_->OnCommand(launcher_cmd::StartCamera);
        ASSERT_EQ(messages_.size(), 1);
        EXPECT_TRUE(messages_[0].startsWith(QString(c.expected).arg(path))) << messages_[0].toStdString();
        EXPECT_TRUE(window_->isVisible());
        QTest::qWait(20);
        EXPECT_FALSE(QFileInfo::exists(path + ".started"));
    }
}
