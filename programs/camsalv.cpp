#include <QApplication>

#include "camera/frame/camera_main_frame.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(CameraProgram().programName));
    CVantorForVideoApp theApp(CameraAppOptions(CameraProgram()));
    if (!theApp.InitInstance()) return 0;
    return app.exec();
}
