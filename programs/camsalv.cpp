#include <QApplication>

#include "camera/frame/camera_main_frame.h"
#include "devices/enumeration.h"
#include "frame/app.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("camsalv"));

    CVantorForVideoApp::Options options;
    options.title = "camsalv";
    options.hooks.enumerateDrives = [](SourceDeviceList& list) { EnumerateDrives(list); };
    options.makeFrame = [](const CVantorForVideoApp::Options& o) { return MakeCameraFrame(o.hooks, nullptr); };
    CVantorForVideoApp theApp(std::move(options));
    if (!theApp.InitInstance()) return 0;
    return app.exec();
}
