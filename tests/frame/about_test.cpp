/*
 * Tests the frame's label widget, the about and update dialogs, and the update check. Label tests
 * render to images and count pixel colours or measure the inked box. Clicks go through a swapped
 * static open hook, so nothing reaches the desktop. Version parsing is checked on canned strings,
 * then QueryLatestVersion runs against local TCP servers standing in for each service, asking the
 * JSON service first and the two text services after it. Frame tests drive start-up and the About
 * command through FrameHooks, which replace the version query, the update prompt and modal
 * dialogs.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <atomic>

#include "frame/about_dlg.h"
#include "frame/commands.h"
#include "frame/label.h"
#include "frame/main_frame.h"
#include "frame/version_check.h"
#include "frame_fixture.h"

namespace {

// Captures what a click asks the desktop to open.
struct OpenCapture {
    QStringList opened;
    // saved is initialised before the constructor body runs, so it holds the hook as it was before
    // the swap, and the destructor puts that back.
    std::function<void(const QString&)> saved = CLabel::OpenTarget();
    OpenCapture() {
        // Every open request is recorded instead of reaching the desktop.
        CLabel::OpenTarget() = [this](const QString& t) { opened << t; };
    }
    ~OpenCapture() { CLabel::OpenTarget() = saved; }
};

QImage Render(CLabel& label, QSize size = QSize(200, 60)) {
    label.resize(size);
    // Converting to RGB32 drops alpha so that pixelColor comparisons are exact.
    return label.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

int CountColour(const QImage& image, QColor colour) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) == colour) ++n;
    return n;
}

// Returns the bounding box of every pixel that differs from the background, or an empty rect if
// there is none.
QRect InkBox(const QImage& image, QColor background) {
    QRect box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) != background) box |= QRect(x, y, 1, 1);
    return box;
}

void Click(CLabel& label) {
    // Only a press is sent, at (2, 2). sendEvent delivers it synchronously, so the label has
    // handled it on return.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), label.mapToGlobal(QPointF(2, 2)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&label, &press);
}

}  // namespace

TEST(LabelGradient, BandsFollowTheWidth) {
    struct Case {
        int width;
        size_t bands;
        int firstWidth;
        int lastX0;
    } cases[] = {{50, 50, 1, 49}, {250, 100, 2, 198}, {0, 0, 0, 0}, {1, 1, 1, 0}};
    for (const auto& c : cases) {
        const auto b = CLabel::GradientBands(0, c.width, QColor(0, 0, 0), QColor(255, 100, 0));
        ASSERT_EQ(b.size(), c.bands) << c.width;
        if (b.empty()) continue;
        EXPECT_EQ(b.front().x1 - b.front().x0, c.firstWidth) << c.width;
        EXPECT_EQ(b.back().x0, c.lastX0) << c.width;
        EXPECT_EQ(b.back().x1, c.width) << c.width;
        EXPECT_EQ(b.front().color, QColor(0, 0, 0)) << c.width;
    }
    // 8.8 fixed point, truncating: 255 * 256 / 100 per band, 99 bands on.
    const auto b = CLabel::GradientBands(0, 250, QColor(0, 0, 0), QColor(255, 100, 0));
    // Red steps by 255 × 256 / 100 = 652 and green by 256 per band. Band 99 is therefore (99 × 652
    // / 256, 99, 0) = (252, 99, 0), short of the end colour.
    EXPECT_EQ(b.back().color, QColor(99 * (255 * 256 / 100) / 256, 99 * (100 * 256 / 100) / 256, 0));
}

TEST(Label, DrawsBackgroundsGradientsAndFlashing) {
    CLabel label(QStringLiteral("MMMM"));
    label.SetFontSize(24).SetFontBold(true).SetTextColor(QColor(255, 0, 0)).SetBkColor(QColor(0, 255, 0));
    QImage img = Render(label);
    // The bottom-right corner is far from the text, so it shows the background.
    EXPECT_EQ(img.pixelColor(199, 59), QColor(0, 255, 0));
    EXPECT_GT(CountColour(img, QColor(255, 0, 0)), 50);

    // A gradient leaves no solid brush: its ends are its two colours.
    label.SetBkColor(QColor(0, 0, 255), QColor(255, 255, 0), 1);
    img = Render(label);
    EXPECT_EQ(img.pixelColor(0, 59), QColor(0, 0, 255));
    const QColor right = img.pixelColor(199, 59);
    EXPECT_GT(right.red(), 240);
    EXPECT_LT(right.blue(), 10);

    // Flashing text without a solid background alternates with black every 500 ms.
    label.FlashText(true);
    EXPECT_TRUE(label.FlashTimer().isActive());
    EXPECT_EQ(label.FlashTimer().interval(), 500);
    // In phase 0 the text is drawn black, so no red pixel appears.
    EXPECT_EQ(label.FlashPhase(), 0);
    img = Render(label);
    EXPECT_EQ(CountColour(img, QColor(255, 0, 0)), 0);
    EXPECT_GT(CountColour(img, QColor(0, 0, 0)), 50);
    // WaitUntil lets the 500 ms timer fire; in phase 1 the text is red again.
    ASSERT_TRUE(WaitUntil([&] { return label.FlashPhase() == 1; }));
    img = Render(label);
    EXPECT_GT(CountColour(img, QColor(255, 0, 0)), 50);
    label.FlashText(false);
    EXPECT_FALSE(label.FlashTimer().isActive());
    EXPECT_EQ(label.FlashType(), 0);

    // Transparent: no background is painted; the style stays once set.
    label.SetTransparent(true);
    EXPECT_TRUE(label.IsTransparent());
    label.SetTransparent(false);
    // Turning transparency off clears IsTransparent, but the transparent style flag stays.
    EXPECT_TRUE(label.HasTransparentStyle());
    EXPECT_FALSE(label.IsTransparent());
}

TEST(Label, RotatedTextStandsUpright) {
    CLabel label(QStringLiteral("WWWWWW"));
    label.SetBkColor(QColor(255, 255, 255)).SetTextColor(QColor(0, 0, 0)).SetFontSize(14);
    QRect flat = InkBox(Render(label, QSize(200, 200)), QColor(255, 255, 255));
    label.SetRotationAngle(90, true);
    // A 90-degree turn with the second argument true makes the ink box of the row of W's go from
    // wide to tall.
    QRect turned = InkBox(Render(label, QSize(200, 200)), QColor(255, 255, 255));
    EXPECT_GT(flat.width(), flat.height());
    EXPECT_GT(turned.height(), turned.width());
    // Centred: the box of the turned text straddles the middle row.
    EXPECT_LT(turned.top(), 100);
    EXPECT_GT(turned.bottom(), 100);
}

TEST(Label, TextFlagsFollowTheStaticStyle) {
    struct Case {
        int style;
        const char* text;
        int flags;
    } cases[] = {
        {CLabel::SS_LEFT, "a", Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap},
        {CLabel::SS_CENTER, "a", Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap},
        {CLabel::SS_RIGHT, "a", Qt::AlignRight | Qt::AlignTop | Qt::TextWordWrap},
        {CLabel::SS_LEFTNOWORDWRAP, "a", Qt::AlignLeft | Qt::AlignTop},
        {CLabel::SS_LEFT, "a\tb", Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap | Qt::TextExpandTabs},
        {CLabel::SS_CENTERIMAGE, "a", Qt::AlignCenter | Qt::TextSingleLine},
        {CLabel::SS_CENTERIMAGE, "a\r\nb", Qt::AlignHCenter | Qt::AlignTop},
    };
    // The left, centre and right styles wrap words, and a tab adds tab expansion. SS_CENTERIMAGE
    // centres a single line both ways, but text with a line break falls back to top alignment with
    // neither single-line nor wrapping.
    for (const auto& c : cases) {
        CLabel label(QString::fromLatin1(c.text));
        label.SetStaticStyle(c.style);
        EXPECT_EQ(label.TextFlags(), c.flags) << c.style << " " << c.text;
    }
}

TEST(Label, ClicksOpenTheTargetTheTextAMailLinkOrNotifyTheParent) {
    OpenCapture capture;
    // 16405 is the id that the notify signal below must carry.
    CLabel label(QStringLiteral("someone@example.org"), nullptr, 16405);
    Click(label);  // not a link: nothing
    label.SetLink(true, false);
    // Turning a link on also sets SS_NOTIFY.
    EXPECT_TRUE(label.StaticStyle() & CLabel::SS_NOTIFY);
    Click(label);  // no target: the text
    label.SetLinkTarget(QStringLiteral("http://page.example/"));
    Click(label);
    label.SetMailLink(true, false);
    Click(label);  // mail: the text, never the target
    // A mail link opens the text prefixed with mailto:.
    EXPECT_EQ(capture.opened, (QStringList{"someone@example.org", "http://page.example/", "mailto:someone@example.org"}));

    int notified = 0;
    QObject::connect(&label, &CLabel::notify, [&](int id, int code) {
        EXPECT_EQ(id, 16405);
        EXPECT_EQ(code, 0x8200);
        ++notified;
    });
    // With the second argument true, a click emits notify(16405, 0x8200) instead of opening
    // anything, so opened stays at three entries.
    label.SetLink(true, true);
    Click(label);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(capture.opened.size(), 3);
    // Turning the link off clears SS_NOTIFY again.
    label.SetLink(false, false);
    EXPECT_FALSE(label.StaticStyle() & CLabel::SS_NOTIFY);
}

TEST(AboutBox, WebsiteLabelIsABoldUnderlinedBlueLink) {
    OpenCapture capture;
    qivAboutDlg about(QStringLiteral("dvrsalv"), QStringLiteral("http://www.page.example/"));
    CLabel* link = about.WebsiteLabel();
    EXPECT_EQ(about.windowTitle(), "About");
    EXPECT_EQ(link->Text(), "http://www.page.example/");
    EXPECT_EQ(link->TextColor(), QColor(0, 0, 255));
    EXPECT_TRUE(link->font().bold());
    EXPECT_TRUE(link->font().underline());
    EXPECT_EQ(link->LinkType(), 1);
    EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);
    bool websiteText = false;
    // The caption is a separate plain QLabel, found among the dialog's children by its text.
    for (auto* l : about.findChildren<QLabel*>()) websiteText |= l->text() == "Website:";
    EXPECT_TRUE(websiteText);
    Click(*link);
    EXPECT_EQ(capture.opened, QStringList{"http://www.page.example/"});
}

TEST(UpdateDialog, ShowsBothVersionsAndOpensThePage) {
    OpenCapture capture;
    CUpdateDlg dlg(328, 330, QStringLiteral("http://www.page.example/"));
    EXPECT_EQ(dlg.windowTitle(), "Update");
    // Version numbers are integers. The cases fit a dot placed after the first digit: 328 gives
    // 3.28, and 5, with nothing after it, gives "5.".
    EXPECT_EQ(dlg.CurrentEdit()->text(), "3.28");
    EXPECT_EQ(dlg.LatestEdit()->text(), "3.30");
    EXPECT_TRUE(dlg.CurrentEdit()->isReadOnly());
    EXPECT_TRUE(dlg.windowFlags() & Qt::WindowStaysOnTopHint);
    // The download button opens the page through the same label hook captured above.
    dlg.DownloadButton()->click();
    EXPECT_EQ(capture.opened, QStringList{"http://www.page.example/"});
    EXPECT_EQ(VersionText(5), "5.");
}

TEST(VersionCheck, ReplyParsers) {
    struct Case {
        bool json;
        const char* reply;
        int result;
        int version;
    } cases[] = {
        {true, "{\"d\":{\"field1\":\"330\"}}", 0, 330},
        {true, "{\"field1\":\"\"} padding", -1, 0},
        {true, "\"field1\":\"330\" at the start", -1, 0},
        {true, "{\"field2\":\"330\"}", -1, 0},
        {true, "{\"field1\":\"330", -1, 0},
        {true, "{\"field1\":\"3x30\"}", 0, 3},
        {false, "softid=330&name=x", 0, 330},
        {false, " softid=330&name=x", -1, 0},
        {false, "softid=330&", -1, 0},
        {false, "softid=&name=", -1, 0},
    };
    // A JSON reply needs an opening brace, a closed, non-empty field1 string, and digits read up
    // to the first non-digit (3x30 gives 3). A text reply must begin exactly with softid= and have
    // a value, and a trailing & alone fails. Every failing case returns -1 with v still 0.
    for (const auto& c : cases) {
        int v = 0;
        const QString reply = QString::fromLatin1(c.reply);
        EXPECT_EQ(c.json ? ParseJsonVersion(v, reply) : ParseTextVersion(v, reply), c.result) << c.reply;
        EXPECT_EQ(v, c.version) << c.reply;
    }
}

namespace {

// Serves one canned HTTP reply per connection on 127.0.0.1.
class ReplyServer {
public:
    explicit ReplyServer(QByteArray reply, int status = 200, bool silent = false)
        : reply_(std::move(reply)), status_(status), silent_(silent) {
        // Port 0 lets the system pick a free loopback port, which Host() reads back.
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            // Drains every pending connection and counts each as one request.
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                ++requests;
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    // Takes the path as the second space-separated token of the request line,
                    // overwriting it on each readyRead.
                    path = QString::fromLatin1(s->readAll().split(' ').value(1));
                    // A silent server keeps the connection open without answering, so the client
                    // has to hit its timeout.
                    if (silent_) return;
                    // Sends a minimal HTTP/1.1 reply with an arbitrary reason phrase, the exact
                    // Content-Length and Connection: close, then closes the socket.
                    s->write("HTTP/1.1 " + QByteArray::number(status_) + " X\r\nContent-Length: " +
                             QByteArray::number(reply_.size()) + "\r\nConnection: close\r\n\r\n" + reply_);
                    s->disconnectFromHost();
                });
            }
        });
    }
    QString Host() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }
    int requests = 0;
    QString path;

private:
    QTcpServer server_;
    QByteArray reply_;
    int status_;
    bool silent_;
};

}  // namespace

TEST(VersionCheck, ServicesAreAskedInTurnUntilOneAnswers) {
    struct Case {
        const char* what;
        QByteArray json;
        int jsonStatus;
        QByteArray text;
        bool silentJson;
        int result;
        int version;
        int textRequests;
    } cases[] = {
        {"json answers", "{\"field1\":\"330\"}", 200, "softid=331&name=", false, 0, 330, 0},
        {"json empty value, text answers", "{\"field1\":\"\"}   ", 200, "softid=331&name=", false, 0, 331, 1},
        {"json not found", "{\"field1\":\"330\"}", 404, "softid=331&name=", false, 0, 331, 1},
        {"nine bytes", "\"field1\":", 200, "softid=9&name", false, -1, 0, 2},
        {"garbage", "<html>no version here</html>", 200, "garbage garbage", false, -1, 0, 2},
        {"empty bodies", "", 200, "", false, -1, 0, 2},
        {"version 0", "{\"field1\":\"0\"}   ", 200, "softid=00&name=", false, -1, 0, 2},
        {"silent json service", "", 200, "softid=331&name=", true, 0, 331, 1},
        {"reply too long", QByteArray(20000, 'x'), 200, "softid=331&name=", false, 0, 331, 1},
    };
    // Each of these counts as no answer: a version of 0, a 20000-byte body, a 404, or an empty or
    // unparsable body. A silent service costs the 500 ms timeout before the text services are
    // asked.
    for (const auto& c : cases) {
        ReplyServer json(c.json, c.jsonStatus, c.silentJson);
        ReplyServer text(c.text);
        UpdateServices s;
        s.jsonHost = json.Host();
        s.textHost2 = text.Host();
        // Both text services point at one server, so textRequests counts asks to either: 0 when
        // JSON answers, 1 when the first text service answers, and 2 when all fail.
        s.textHost3 = text.Host();
        s.identifier = QStringLiteral("id 1");
        s.timeoutMilliseconds = 500;
        int latest = 0;
        EXPECT_EQ(QueryLatestVersion(latest, s), c.result) << c.what;
        EXPECT_EQ(latest, c.version) << c.what;
        EXPECT_EQ(text.requests, c.textRequests) << c.what;
        // The identifier is percent-encoded in the JSON query, its space becoming %20.
        EXPECT_EQ(json.path, "/API/SoftwareInfo.asmx/UserSoftware?sn=id%201") << c.what;
    }
    // Nobody listening: every service fails at once.
    UpdateServices refused;
    refused.jsonHost = refused.textHost2 = refused.textHost3 = QStringLiteral("http://127.0.0.1:1");
    int latest = 0;
    EXPECT_EQ(QueryLatestVersion(latest, refused), -1);
}

TEST_F(FrameTest, StartUpOffersTheUpdateOnlyForAGreaterVersion) {
    for (int published : {330, 328, -1}) {
        SCOPED_TRACE(published);
        // TearDown then SetUp gives each published value a fresh frame and log.
        TearDown();
        SetUp();
        // The counter is atomic because the hook can run on the start-up check's own thread rather
        // than the test's.
        std::atomic<int> shown{0};
        FrameHooks hooks;
        // -1 stands for a failed query; otherwise the hook reports published as the latest
        // version.
        hooks.queryLatestVersion = [published](int& latest) {
            if (published < 0) return -1;
            latest = published;
            return 0;
        };
        hooks.showUpdate = [&](int current, int latest) {
            EXPECT_EQ(current, 328);
            EXPECT_EQ(latest, 330);
            ++shown;
        };
        Start(hooks);
        // Only 330 exceeds the running 328. An equal version or a failed query shows nothing.
        EXPECT_EQ(shown.load(), published == 330 ? 1 : 0);
        // The start line follows either way, and nothing else is logged.
        ASSERT_EQ(LogLines(*frame_).size(), 1u);
        EXPECT_TRUE(LogLines(*frame_)[0].text.contains("Software started [ "));
    }
}

TEST_F(FrameTest, AboutCommandShowsTheAboutBox) {
    FrameHooks hooks;
    QString shown;
    // Replaces the modal loop: it records the title and returns 0 at once, so the test never
    // blocks.
    hooks.runModal = [&](QDialog& d) {
        shown = d.windowTitle();
        if (auto* about = qobject_cast<qivAboutDlg*>(&d)) {
            EXPECT_EQ(about->WebsiteLabel()->LinkType(), 1);
            EXPECT_EQ(about->BannerLabel()->accessibleName(), "dvrsalv");
        }
        return 0;
    };
    Start(hooks);
    frame_->OnCommand(cmd::About);
    EXPECT_EQ(shown, "About");
    // The application's handler shows a dialog with a different title from the frame command's, so
    // the two are told apart by title.
    app_->OnAppAbout();
    EXPECT_EQ(shown, "About Korvane DVR Pro");
}

TEST(VersionCheck, RunsOnAThreadOfItsOwn) {
    // The start-up check asks from its own thread while the window's thread goes on.
    ReplyServer json("{\"field1\":\"330\"}");
    UpdateServices s;
    s.jsonHost = json.Host();
    s.timeoutMilliseconds = 5000;
    // 1 serves as a sentinel, since the results seen in these tests are 0 and -1; any change means
    // the query has finished.
    std::atomic<int> result{1};
    int latest = 0;
    std::thread t([&] { result = QueryLatestVersion(latest, s); });
    // The reply server answers only from this thread's event loop, so the test waits here instead
    // of joining at once. A blocking join would leave the request unanswered until the 5000 ms
    // timeout.
    EXPECT_TRUE(WaitUntil([&] { return result.load() != 1; }));
    t.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(latest, 330);
}
