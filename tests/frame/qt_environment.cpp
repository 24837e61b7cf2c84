// One QApplication for the whole test program, and a HOME of its own so the task
// root and working folders are made in a temporary folder. Linked into every Qt
// test program.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>

namespace {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        home_ = std::make_unique<QTemporaryDir>();
        setenv("HOME", home_->path().toLocal8Bit().constData(), 1);
        // Headless unless the caller chose a platform.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "frame_tests";
        static char* argv[] = {name, nullptr};
        // Other suites of this program may have made the application already.
        if (!QCoreApplication::instance()) app_ = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override {
        app_.reset();
        home_.reset();
    }

private:
    std::unique_ptr<QTemporaryDir> home_;
    std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const kQtEnv = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace
