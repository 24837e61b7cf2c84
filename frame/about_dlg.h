#pragma once
#include <QDialog>
#include <QPixmap>

class CLabel;
class QLabel;
class QLineEdit;
class QPushButton;

// The About box of the Help menu: the banner naming the program, the logo and a
// link to the maker's web page.
class qivAboutDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kDialogId = 16400;
    static constexpr int kWebsiteLabel = 16405;

    qivAboutDlg(const QString& program, const QString& webPage, QWidget* parent = nullptr);
    CLabel* WebsiteLabel() const { return website_; }
    QLabel* BannerLabel() const { return banner_; }

    // The pictures, drawn for these programs.
    static QPixmap Banner(const QString& program);
    static QPixmap Logo();

private:
    void OnInitDialog(const QString& webPage);
    QLabel* banner_;
    CLabel* website_;
};

// Offers the download page when a newer version is published.
class CUpdateDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kDialogId = 16406;
    static constexpr int kCurrentEdit = 16407;
    static constexpr int kLatestEdit = 16408;
    static constexpr int kDownloadButton = 16409;

    CUpdateDlg(int current, int latest, const QString& webPage, QWidget* parent = nullptr);
    void OnDownloadLink();

    QLineEdit* CurrentEdit() const { return current_; }
    QLineEdit* LatestEdit() const { return latest_; }
    QPushButton* DownloadButton() const { return download_; }

private:
    QString webPage_;
    QLineEdit* current_;
    QLineEdit* latest_;
    QPushButton* download_;
};

// The small About box of the application object (command 57664).
class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};
