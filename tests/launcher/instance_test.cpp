/*
 * Tests how CSorvel keeps one running launcher per instance folder. The first InitInstance takes a
 * start-up lock, makes its main window and publishes a local socket through LauncherInstance. A
 * later start that finds that socket answered signals the running one and returns false without a
 * window. The first copy's showRequested signal then brings its hidden window back. The cases
 * cover repeated starts, a socket file nobody listens on, a start blocked while the first holds
 * the lock, the exact bytes the listener accepts, a window that cannot be made, and a real second
 * process.
 */
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <chrono>
#include <thread>

#include "launcher/launcher_app.h"
#include "launcher_fixture.h"

namespace {

class LauncherInstanceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder_.isValid()); }

    // Every instance in one test uses the same temporary folder, so they find one another while
    // tests stay apart. Messages are recorded as caption|text in messages_, and quit gets an empty
    // function.
    CSorvel::Options Options(PngImageCache* cache = nullptr) {
        CSorvel::Options options;
        options.instanceFolder = folder_.path();
        options.cache = cache;
        options.hooks.showMessage = [this](const QString& caption, const QString& text) {
            messages_ << caption + "|" + text;
        };
        options.hooks.quit = [] {};
        return options;
    }

    QTemporaryDir folder_;
    QStringList messages_;
};

}  // namespace

TEST_F(LauncherInstanceTest, SecondStartShowsTheFirstWindowAndEnds) {
    CSorvel first(Options());
    ASSERT_TRUE(first.InitInstance());
    CDlgPreview* window = first.MainWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(first.Instance().IsPublished());
    int requests = 0;
    QObject::connect(&first.Instance(), &LauncherInstance::showRequested, [&] { ++requests; });

    // Hidden to the tray, then the launcher is started twice more in a row.
    window->OnCommand(launcher_cmd::HideWindow);
    ASSERT_FALSE(window->isVisible());
    // Each repeat start must return false with no window and add exactly one show request. The
    // window is hidden again after each start so the next one has something to show.
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        CSorvel again(Options());
        EXPECT_FALSE(again.InitInstance());
        EXPECT_EQ(again.MainWindow(), nullptr);
        ASSERT_TRUE(WaitUntil([&] { return requests == start; }));
        EXPECT_TRUE(window->isVisible());
        window->OnCommand(launcher_cmd::HideWindow);
    }
    EXPECT_TRUE(messages_.isEmpty());
}

TEST_F(LauncherInstanceTest, StartAfterTheFirstEndedBecomesTheFirst) {
    {
        CSorvel first(Options());
        ASSERT_TRUE(first.InitInstance());
        // ExitInstance clears the main window and removes the socket file, so the next start
        // becomes the first.
        first.ExitInstance();
        EXPECT_EQ(first.MainWindow(), nullptr);
    }
    CSorvel next(Options());
    ASSERT_TRUE(next.InitInstance());
    EXPECT_NE(next.MainWindow(), nullptr);
    const QString socket = next.Instance().SocketPath();
    next.ExitInstance();
    EXPECT_FALSE(QFile::exists(socket));

    // A launcher that died left its socket file behind: no one answers on it.
    QFile left(socket);
    ASSERT_TRUE(left.open(QIODevice::WriteOnly));
    left.close();
    // An empty file at the socket path does not block start-up: after publishes over it, and a
    // start after that is refused as usual.
    CSorvel after(Options());
    ASSERT_TRUE(after.InitInstance());
    EXPECT_TRUE(after.Instance().IsPublished());
    CSorvel second(Options());
    EXPECT_FALSE(second.InitInstance());
}

TEST_F(LauncherInstanceTest, SecondStartWaitsWhileTheFirstIsStarting) {
    LauncherInstance first(folder_.path());
    ASSERT_TRUE(first.Lock());
    int requests = 0;
    QObject::connect(&first, &LauncherInstance::showRequested, [&] { ++requests; });

    std::atomic<int> answered{-1};
    // The second start runs on its own thread because its Lock is expected to wait while first
    // holds the lock. answered stays -1 until it gets through, which is checked after 150 ms.
    std::thread second([&] {
        LauncherInstance later(folder_.path());
        if (!later.Lock()) return;
        answered = later.SignalRunning() ? 1 : 0;
        later.Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(answered.load(), -1);

    // The first shows its window and publishes it: the waiting start finds it.
    ASSERT_TRUE(first.Publish());
    first.Unlock();
    second.join();
    EXPECT_EQ(answered.load(), 1);
    EXPECT_TRUE(WaitUntil([&] { return requests == 1; }));
}

// Only the exact line "show" with a newline, as the first bytes on a connection, raises
// showRequested. Upper case, a missing newline, a 300-byte prefix or an earlier line raise
// nothing. Each case opens a fresh connection and waits 50 ms for the event loop to deliver the
// bytes.
TEST_F(LauncherInstanceTest, OnlyTheShowRequestIsHeard) {
    LauncherInstance first(folder_.path());
    ASSERT_TRUE(first.Lock());
    ASSERT_TRUE(first.Publish());
    first.Unlock();
    int requests = 0;
    QObject::connect(&first, &LauncherInstance::showRequested, [&] { ++requests; });

    struct Case {
        const char* what;
        QByteArray bytes;
        int requests;
    };
    const Case cases[] = {
        {"show", "show\n", 1},
        {"other word", "SHOW\n", 0},
        {"no line end", "show", 0},
        {"long line", QByteArray(300, 'x') + "show\n", 0},
        {"show after junk", "hello\nshow\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        requests = 0;
        QLocalSocket socket;
        socket.connectToServer(first.SocketPath());
        ASSERT_TRUE(socket.waitForConnected(2000));
        socket.write(c.bytes);
        ASSERT_TRUE(socket.waitForBytesWritten(2000));
        socket.disconnectFromServer();
        QTest::qWait(50);
        EXPECT_EQ(requests, c.requests);
    }
}

TEST_F(LauncherInstanceTest, WindowThatCannotBeMadeIsReported) {
    QTemporaryDir noPictures;
    // An image cache over an empty folder makes the window fail. InitInstance returns false,
    // reports exactly one message and publishes nothing.
    PngImageCache empty(noPictures.path());
    CSorvel broken(Options(&empty));
    EXPECT_FALSE(broken.InitInstance());
    EXPECT_EQ(broken.MainWindow(), nullptr);
    EXPECT_EQ(messages_, QStringList{"salvhub|窗口初始化失败！"});
    EXPECT_FALSE(broken.Instance().IsPublished());
    // The start-up lock is free again.
    CSorvel next(Options());
    EXPECT_TRUE(next.InitInstance());
}

// The program itself, started a second time beside a running launcher.
TEST_F(LauncherInstanceTest, SecondSalvhubProcessShowsTheFirstWindow) {
    CSorvel first(Options());
    ASSERT_TRUE(first.InitInstance());
    CDlgPreview* window = first.MainWindow();
    window->OnCommand(launcher_cmd::HideWindow);

    QProcess second;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The child gets the test folder as its runtime folder and the offscreen platform, so it needs
    // no display. It must exit normally with code 0, and the first window must become visible.
    env.insert("XDG_RUNTIME_DIR", folder_.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    second.setProcessEnvironment(env);
    second.start(QStringLiteral(SALVHUB_PATH), {});
    ASSERT_TRUE(second.waitForStarted(10000));
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(WaitUntil([&] { return window->isVisible(); }));
}
