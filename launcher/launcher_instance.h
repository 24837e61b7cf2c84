#pragma once
#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;
class QLocalSocket;
namespace platform {
class SingleInstance;
}

// Names of the launcher's single instance: the start-up lock and the local
// socket on which the running launcher hears of later starts.
inline constexpr char kLauncherMutexName[] = "{B758ACA3-0D85-4518-B852-722B9460F6F2}";
inline constexpr char kLauncherMappingName[] = "{B758ACA3-0D85-4518-B852-722B9460F6F2}_MapFile";

// One launcher per user. The first start holds the start-up lock until its
// window is shown and it listens on the socket; a later start waits for that
// lock, asks the running launcher to show its window and ends.
class LauncherInstance : public QObject {
    Q_OBJECT
public:
    // folder: where the lock file and the socket live; empty means
    // $XDG_RUNTIME_DIR, else /tmp.
    explicit LauncherInstance(const QString& folder = {}, QObject* parent = nullptr);
    ~LauncherInstance() override;

    // Takes the start-up lock, waiting while another launcher starts. False
    // when the lock file cannot be opened.
    bool Lock();
    void Unlock();

    // Asks a running launcher to show its window. True when one took the request.
    bool SignalRunning();

    // Listens for later starts. False when no socket can be made: the launcher
    // then runs without being found by later starts.
    bool Publish();
    bool IsPublished() const;
    // Stops listening and removes the socket.
    void Withdraw();

    const QString& SocketPath() const { return socketPath_; }

    // The request a later start sends.
    static constexpr char kShowRequest[] = "show\n";

signals:
    // A later start of the launcher asked for the window.
    void showRequested();

private:
    void OnNewConnection();
    void OnRequest(QLocalSocket* socket);

    QString folder_;
    QString socketPath_;
    std::unique_ptr<platform::SingleInstance> lock_;
    std::unique_ptr<QLocalServer> server_;
};
