#pragma once
#include <QString>
#include <functional>
#include <string>

// Where the online version check asks and what it names itself: deployment values.
struct UpdateServices {
    QString jsonHost = QStringLiteral("http://service1.update.invalid");
    QString textHost2 = QStringLiteral("http://service2.update.invalid");
    QString textHost3 = QStringLiteral("http://service3.update.invalid");
    QString webPage = QStringLiteral("http://www.update.invalid/");
    QString identifier = QStringLiteral("dvrsalv");
    // A service that has not answered within this time counts as failed.
    int timeoutMilliseconds = 10000;

    QString JsonUrl() const;
    QString TextUrl(const QString& host) const;
};

// Reply parsers: 0 with the version set when the value text is not empty, else -1.
int ParseJsonVersion(int& version, const QString& reply);
int ParseTextVersion(int& version, const QString& reply);
// The text between a start marker at the very start and the first end marker, less the
// one character before the end marker; "" when the markers are not so placed.
QString ExtractBetween(const QString& text, const QString& start, const QString& end);

enum class VersionReply { Json, Text };
// One request: 0 with the version when the service answered 200 with a reply of 10 to
// 10240 bytes that holds a version above 0; -1 otherwise. Runs its own event loop, so
// it may be called on any thread.
int FetchVersion(int& version, const QString& url, VersionReply form, int timeoutMilliseconds);
// Asks the three services in turn: 0 with the first version received, -1 when none answered.
int QueryLatestVersion(int& latest, const UpdateServices& services);
// The query a program gives its frame: QueryLatestVersion over these services.
std::function<int(int& latest)> OnlineVersionQuery(const UpdateServices& services);
// The number with a point after its first digit ("3.28" for 328).
QString VersionText(int version);
