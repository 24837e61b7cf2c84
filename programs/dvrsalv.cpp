/*
 * Starts the dvrsalv Qt application: drive enumeration and an online version query are wired into
 * the app's hooks, and the event loop runs only when InitInstance succeeds, else it exits with 0.
 */
#include <QApplication>

#include "devices/enumeration.h"
#include "frame/app.h"
#include "frame/version_check.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("dvrsalv"));

    CVantorForVideoApp::Options options;
    options.title = "dvrsalv";
    options.hooks.enumerateDrives = [](SourceDeviceList& list) { EnumerateDrives(list); };
    options.hooks.queryLatestVersion = OnlineVersionQuery(options.hooks.updateServices);
    CVantorForVideoApp theApp(std::move(options));
    if (!theApp.InitInstance()) return 0;
    return app.exec();
}
