/*
 * Builds three dialogs entirely in code. qivAboutDlg shows a painted banner, a painted logo and a
 * clickable website label. CUpdateDlg shows the current and latest version numbers with a button
 * that opens the download page. CAboutDlg is a smaller box that reuses the logo. The pictures are
 * painted at run time with QPainter, not loaded from files.
 */
#include "frame/about_dlg.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "frame/label.h"
#include "frame/version_check.h"

// Paints a 360×80 horizontal gradient from dark to light blue, then the program name in bold
// 18-point white text, 16 px in from the left and centred vertically.
QPixmap qivAboutDlg::Banner(const QString& program) {
    QPixmap pm(360, 80);
    QPainter p(&pm);
    QLinearGradient g(0, 0, 360, 0);
    g.setColorAt(0, QColor(0x0d, 0x47, 0xa1));
    g.setColorAt(1, QColor(0x42, 0xa5, 0xf5));
    p.fillRect(pm.rect(), g);
    p.setPen(Qt::white);
    QFont f = QApplication::font();
    f.setPointSize(18);
    f.setBold(true);
    p.setFont(f);
    p.drawText(pm.rect().adjusted(16, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, program);
    return pm;
}

// On a transparent 64×64 pixmap: a blue disc, a white rounded rectangle with a white triangle at
// its right edge, and a small blue dot inside the rectangle.
QPixmap qivAboutDlg::Logo() {
    QPixmap pm(64, 64);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0x19, 0x76, 0xd2));
    p.setPen(Qt::NoPen);
    p.drawEllipse(4, 4, 56, 56);
    p.setBrush(Qt::white);
    p.drawRoundedRect(16, 22, 24, 20, 3, 3);
    const QPointF lens[3] = {{40, 28}, {50, 22}, {50, 42}};
    p.drawPolygon(lens, 3);
    p.setBrush(QColor(0x19, 0x76, 0xd2));
    p.drawEllipse(QPointF(28, 32), 5, 5);
    return pm;
}

// Layout: the banner on top, then a row holding the logo, the "Website:" caption and the link
// label, which takes the row's stretch.
qivAboutDlg::qivAboutDlg(const QString& program, const QString& webPage, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("About"));
    auto* layout = new QVBoxLayout(this);
    banner_ = new QLabel(this);
    banner_->setPixmap(Banner(program));
    banner_->setAccessibleName(program);
    layout->addWidget(banner_);
    auto* row = new QHBoxLayout;
    auto* logo = new QLabel(this);
    logo->setPixmap(Logo());
    row->addWidget(logo);
    row->addWidget(new QLabel(QStringLiteral("Website:"), this));
    website_ = new CLabel(webPage, this, kWebsiteLabel);
    // The minimum width is the address's text width plus 24 px, so the whole link shows; the
    // minimum height is the font height plus 4.
    website_->setMinimumWidth(website_->fontMetrics().horizontalAdvance(webPage) + 24);
    website_->setMinimumHeight(website_->fontMetrics().height() + 4);
    row->addWidget(website_, 1);
    layout->addLayout(row);
    OnInitDialog(webPage);
}

void qivAboutDlg::OnInitDialog(const QString& webPage) {
    // Each setter returns the label, so the chain styles it as a blue, underlined, bold link with
    // a hand cursor that opens webPage.
    website_->SetLink(true, false)
        .SetTextColor(QColor(0, 0, 255))
        .SetFontUnderline(true)
        .SetFontBold(true)
        .SetLinkCursor(QCursor(Qt::PointingHandCursor))
        .SetLinkTarget(webPage);
}

// VersionText formats both numbers into read-only edits. The download button is the default, so
// Enter triggers it, and the window stays above the others.
CUpdateDlg::CUpdateDlg(int current, int latest, const QString& webPage, QWidget* parent)
    : QDialog(parent), webPage_(webPage) {
    setWindowTitle(QStringLiteral("Update"));
    auto* grid = new QGridLayout(this);
    current_ = new QLineEdit(VersionText(current), this);
    latest_ = new QLineEdit(VersionText(latest), this);
    current_->setReadOnly(true);
    latest_->setReadOnly(true);
    grid->addWidget(new QLabel(QStringLiteral("Current Version:"), this), 0, 0);
    grid->addWidget(current_, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Latest Version:"), this), 1, 0);
    grid->addWidget(latest_, 1, 1);
    download_ = new QPushButton(QStringLiteral("Download Weblink"), this);
    download_->setDefault(true);
    grid->addWidget(download_, 2, 0, 1, 2);
    connect(download_, &QPushButton::clicked, this, &CUpdateDlg::OnDownloadLink);
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
}

// Opens the download page; the dialog stays open.
void CUpdateDlg::OnDownloadLink() { CLabel::OpenTarget()(webPage_); }

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("About Korvane DVR Pro"));
    auto* layout = new QHBoxLayout(this);
    auto* icon = new QLabel(this);
    // The 64×64 logo is scaled down to 32×32 with smooth filtering.
    icon->setPixmap(qivAboutDlg::Logo().scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    layout->addWidget(icon);
    auto* text = new QVBoxLayout;
    text->addWidget(new QLabel(QStringLiteral("dvrsalv Version 3.28"), this));
    text->addWidget(new QLabel(QStringLiteral("Video recovery of DVR and NVR disks"), this));
    layout->addLayout(text);
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(ok);
}
