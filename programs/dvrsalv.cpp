#include <QApplication>

#include "frame/app.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("dvrsalv"));

    CVantorForVideoApp::Options options;
    options.title = "dvrsalv";
    // Device enumeration is wired in here once the enumerator exists.
    options.hooks.enumerateDevices = [] {};
    CVantorForVideoApp theApp(std::move(options));
    if (!theApp.InitInstance()) return 0;
    return app.exec();
}
