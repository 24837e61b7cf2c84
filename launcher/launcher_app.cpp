#include "launcher/launcher_app.h"

#include <QCoreApplication>
#include <QMessageBox>

namespace {

const QString kWindowFailure = QStringLiteral("窗口初始化失败！");

}  // namespace

CSorvel::CSorvel() : CSorvel(Options()) {}

CSorvel::CSorvel(Options options) : options_(std::move(options)), instance_(options_.instanceFolder) {}

CSorvel::~CSorvel() { ExitInstance(); }

PngImageCache& CSorvel::Cache() const { return options_.cache ? *options_.cache : PngImageCache::Instance(); }

bool CSorvel::InitInstance() {
    // The lock is held from before the window exists until it is published,
    // so a start that comes meanwhile waits and then finds the window.
    if (!instance_.Lock()) return false;
    if (instance_.SignalRunning()) {
        instance_.Unlock();
        return false;
    }

    window_ = std::make_unique<CDlgPreview>(options_.hooks, Cache());
    if (!window_->OnCreate()) {
        window_.reset();
        instance_.Unlock();
        const QString caption = QCoreApplication::applicationName();
        if (options_.hooks.showMessage)
            options_.hooks.showMessage(caption, kWindowFailure);
        else
            QMessageBox::critical(nullptr, caption, kWindowFailure);
        return false;
    }
    window_->show();

    // Without a socket the launcher runs on, but later starts cannot find it.
    if (instance_.Publish())
        QObject::connect(&instance_, &LauncherInstance::showRequested, window_.get(), &CDlgPreview::RestoreWindow);
    instance_.Unlock();
    return true;
}

int CSorvel::ExitInstance() {
    window_.reset();
    instance_.Withdraw();
    instance_.Unlock();
    Cache().Clear();
    return 0;
}
