/*
 * Starts one offscreen QApplication for the whole test program and, for each launcher window test,
 * builds a CDlgPreview whose hooks record messages, window moves and quits in the fixture's fields
 * instead of acting on them. The global environment is registered at static-initialisation time,
 * so the application exists before any test's SetUp. SetUp then runs OnCreate, shows the window
 * and waits until it is exposed. The helpers call the window's timer and mouse handlers directly.
 */
#include "launcher_fixture.h"

#include <QApplication>
#include <QTest>
#include <cstdlib>

namespace {

// One QApplication for the whole test program.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The last argument 0 keeps a platform that is already set in the environment, so
        // offscreen is only the default.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // These are static because QApplication keeps the argc and argv references for its whole
        // lifetime.
        static int argc = 1;
        static char name[] = "launcher_tests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        QApplication::setApplicationName(QStringLiteral("salvhub"));
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override {
        // The shared picture cache is emptied while the application still exists, before app_ is
        // destroyed.
        PngImageCache::Instance().Clear();
        app_.reset();
    }

private:
    std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const kQtEnv = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

LauncherHooks LauncherWindowTest::Hooks() {
    LauncherHooks hooks;
    hooks.programFolder = programs_.path();
    hooks.showMessage = [this](const QString& caption, const QString& text) { messages_ << caption + "|" + text; };
    hooks.moveWindow = [this](QWidget&) { ++moves_; };
    hooks.quit = [this] { ++quits_; };
    return hooks;
}

void LauncherWindowTest::SetUp() {
    ASSERT_TRUE(programs_.isValid());
    window_ = std::make_unique<CDlgPreview>(Hooks());
    ASSERT_TRUE(window_->OnCreate());
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
}

int LauncherWindowTest::SlideToRest() {
    int ticks = 0;
    while (window_->IsAnimating() && ticks < 1000) {
        window_->OnTimer();
        ++ticks;
    }
    return ticks;
}

void LauncherWindowTest::Click(QPoint point) {
    window_->OnLButtonDown(point);
    window_->OnLButtonUp(point);
}
