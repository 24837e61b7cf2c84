#include "launcher/launcher_instance.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>

#include "platform/single_instance.h"

namespace {

constexpr int kWriteMilliseconds = 2000;
// A request is one short line; anything longer is not from a launcher.
constexpr qint64 kMaxRequest = 64;

// Only the same user's launcher may ask for the window.
bool PeerIsThisUser(const QLocalSocket& socket) {
    ucred cred{};
    socklen_t len = sizeof cred;
    const auto fd = static_cast<int>(socket.socketDescriptor());
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == getuid();
}

}  // namespace

LauncherInstance::LauncherInstance(const QString& folder, QObject* parent)
    : QObject(parent),
      folder_(QString::fromStdString(platform::RuntimeFolder(folder.toStdString()))),
      socketPath_(folder_ + QLatin1Char('/') + QLatin1String(kLauncherMappingName)) {}

LauncherInstance::~LauncherInstance() { Withdraw(); }

bool LauncherInstance::Lock() {
    lock_ = std::make_unique<platform::SingleInstance>(kLauncherMutexName, folder_.toStdString(), true);
    if (lock_->Holds()) return true;
    lock_.reset();
    return false;
}

void LauncherInstance::Unlock() { lock_.reset(); }

bool LauncherInstance::SignalRunning() {
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    // A local connect is settled at once: a socket file that no launcher
    // listens on (one that ended without cleaning up) refuses it.
    if (!socket.waitForConnected(kWriteMilliseconds)) return false;
    socket.write(kShowRequest);
    const bool sent = socket.waitForBytesWritten(kWriteMilliseconds);
    socket.disconnectFromServer();
    return sent;
}

bool LauncherInstance::Publish() {
    if (server_) return true;
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the start-up lock and no launcher answered: a socket file left
    // here belongs to a launcher that has ended.
    QLocalServer::removeServer(socketPath_);
    if (!server->listen(socketPath_)) return false;
    connect(server.get(), &QLocalServer::newConnection, this, &LauncherInstance::OnNewConnection);
    server_ = std::move(server);
    return true;
}

bool LauncherInstance::IsPublished() const { return server_ != nullptr; }

void LauncherInstance::Withdraw() {
    if (!server_) return;
    server_->close();
    server_.reset();
}

void LauncherInstance::OnNewConnection() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        if (!PeerIsThisUser(*socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { OnRequest(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // The request may have arrived with the connection.
        if (socket->bytesAvailable() > 0) OnRequest(socket);
    }
}

void LauncherInstance::OnRequest(QLocalSocket* socket) {
    if (socket->bytesAvailable() > kMaxRequest) {
        socket->abort();
        return;
    }
    if (!socket->canReadLine()) return;
    const QByteArray line = socket->readLine(kMaxRequest);
    socket->disconnectFromServer();
    if (line == kShowRequest) emit showRequested();
}
