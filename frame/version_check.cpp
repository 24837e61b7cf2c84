/*
 * Builds the update-service URLs, makes one blocking request per service, and reads a version
 * number from either a JSON reply or a key=value text reply. QueryLatestVersion runs FetchVersion
 * over the three services in order. FetchVersion picks the parser by form, and both parsers end in
 * LeadingDigits. The caller's latest is written only on success.
 */
#include "frame/version_check.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

namespace {

constexpr qint64 kMinReply = 10;
constexpr qint64 kMaxReply = 10240;

QString WithQuery(const QString& host, const QString& path, const QString& key, const QString& value) {
    QUrl url(host + path);
    QUrlQuery q;
    q.addQueryItem(key, value);
    url.setQuery(q);
    return url.toString();
}

}  // namespace

QString UpdateServices::JsonUrl() const {
    return WithQuery(jsonHost, QStringLiteral("/API/SoftwareInfo.asmx/UserSoftware"), QStringLiteral("sn"), identifier);
}

QString UpdateServices::TextUrl(const QString& host) const {
    return WithQuery(host, QStringLiteral("/softuser.asp"), QStringLiteral("qiv"), identifier);
}

namespace {

// Decimal digits at the start of the text; reading stops at the first non-digit.
int LeadingDigits(const QString& text) {
    long long v = 0;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) break;
        v = v * 10 + (c.unicode() - '0');
        // Beyond the int range the whole value becomes 0, which FetchVersion rejects because it
        // needs a version above 0; "328abc" gives 328.
        if (v > 0x7FFFFFFF) return 0;
    }
    return int(v);
}

}  // namespace

int ParseJsonVersion(int& version, const QString& reply) {
    const QString marker = QStringLiteral("\"field1\":\"");
    const qsizetype at = reply.indexOf(marker);
    // A marker at index 0 is rejected as well as a missing one, so the marker must follow at least
    // one character.
    if (at < 1) return -1;
    const qsizetype from = at + marker.size();
    const qsizetype close = reply.indexOf(QLatin1Char('"'), from);
    if (close < 0 || close == from) return -1;
    // A value that does not start with a digit still returns 0, with version set to 0.
    version = LeadingDigits(reply.mid(from, close - from));
    return 0;
}

QString ExtractBetween(const QString& text, const QString& start, const QString& end) {
    if (!text.startsWith(start)) return QString();
    const qsizetype e = text.indexOf(end);
    // For "softid=328&name=x" the end marker is at 11, so 7 < 10 holds and the 3 characters from
    // index 7 give "328". A missing end marker gives index -1 and fails this test.
    if (!(start.size() < e - 1)) return QString();
    return text.mid(start.size(), e - start.size() - 1);
}

int ParseTextVersion(int& version, const QString& reply) {
    const QString value = ExtractBetween(reply, QStringLiteral("softid="), QStringLiteral("name="));
    if (value.isEmpty()) return -1;
    version = LeadingDigits(value);
    return 0;
}

int FetchVersion(int& version, const QString& url, VersionReply form, int timeoutMilliseconds) {
    QEventLoop loop;
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(url)};
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Session"));
    QNetworkReply* reply = manager.get(request);
    bool tooLong = false;
    // Aborting makes the reply finish with an error, so the loop below quits, and tooLong keeps
    // the partial body from being parsed.
    QObject::connect(reply, &QNetworkReply::downloadProgress, &loop, [&](qint64 received, qint64) {
        if (received > kMaxReply) {
            tooLong = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The timer and the lambdas have loop as their context, so none of them fires after this
    // function returns. A timeout aborts the reply, which ends the loop the same way.
    QTimer::singleShot(timeoutMilliseconds, &loop, [reply] { reply->abort(); });
    // A reply that has already finished will not emit finished again, so the loop is entered only
    // while the reply is pending.
    if (!reply->isFinished()) loop.exec();

    int result = -1;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!tooLong && reply->error() == QNetworkReply::NoError && status == 200) {
        const QByteArray body = reply->readAll();
        if (body.size() >= kMinReply && body.size() <= kMaxReply) {
            const QString text = QString::fromUtf8(body);
            int v = 0;
            const int parsed = form == VersionReply::Json ? ParseJsonVersion(v, text) : ParseTextVersion(v, text);
            if (parsed == 0 && v > 0) {
                version = v;
                result = 0;
            }
        }
    }
    delete reply;
    return result;
}

int QueryLatestVersion(int& latest, const UpdateServices& s) {
    const int t = s.timeoutMilliseconds;
    // Each service gets the full timeout, so the worst case is about three timeouts in a row, and
    // latest keeps its old value when all three fail.
    if (FetchVersion(latest, s.JsonUrl(), VersionReply::Json, t) == 0) return 0;
    if (FetchVersion(latest, s.TextUrl(s.textHost2), VersionReply::Text, t) == 0) return 0;
    return FetchVersion(latest, s.TextUrl(s.textHost3), VersionReply::Text, t);
}

QString VersionText(int version) {
    QString t = QString::number(version);
    if (t.startsWith(QLatin1Char('-'))) return t;
    return t.left(1) + QLatin1Char('.') + t.mid(1);
}

std::function<int(int& latest)> OnlineVersionQuery(const UpdateServices& services) {
    return [services](int& latest) { return QueryLatestVersion(latest, services); };
}
