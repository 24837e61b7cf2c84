#include <QApplication>

#include "launcher/launcher_app.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("salvhub"));
    // Hidden to the tray the launcher keeps running; it ends when its window closes.
    QApplication::setQuitOnLastWindowClosed(false);

    CSorvel theApp;
    if (!theApp.InitInstance()) return theApp.ExitInstance();
    const int code = app.exec();
    theApp.ExitInstance();
    return code;
}
