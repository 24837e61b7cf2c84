#include <QApplication>

#include "camera/frame/camera_main_frame.h"
#include "recorder/recorder_tables.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(RecorderProgram().programName));
    CVantorForVideoApp theApp(CameraAppOptions(RecorderProgram()));
    if (!theApp.InitInstance()) return 0;
    return app.exec();
}
