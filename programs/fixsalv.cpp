// The repair program: damaged MP4/MOV/3GP files rebuilt from a reference file,
// raw H.264/H.265 streams packed into MP4.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include "platform/single_instance.h"
#include "repair/frame/repair_frame.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    platform::SingleInstance instance("fixsalv");
    if (!instance.IsFirst()) return 0;

    // The splash closes itself after two seconds.
    QDialog splash(nullptr, Qt::FramelessWindowHint | Qt::Dialog);
    auto* layout = new QVBoxLayout(&splash);
    layout->addWidget(new QLabel("Korvane Video Repair V3.2.8"));
    splash.resize(500, 280);
    QTimer::singleShot(2000, &splash, &QDialog::accept);
    splash.exec();

    fixsalv::CMainFrame frame;
    frame.queryLatestVersion = OnlineVersionQuery(frame.updateServices);
    frame.show();
    frame.StartUpdateCheck();
    return app.exec();
}
