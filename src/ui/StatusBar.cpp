/*
 * Builds a strip of three fixed text panes and a link label that opens the manual. The constructor
 * searches for the manual once and hands the result to setLinkTarget, which stores the address and
 * renders it as rich text. A click goes through openLink, which uses the stored address and not
 * the one in the label's text. The doc folder is shared by the whole process and read only during
 * a search, so setting it later does not move the link of an existing bar.
 */
#include "StatusBar.h"

#include "Version.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPalette>

using namespace Qt::StringLiterals;

namespace veltra {

const QString StatusBar::kProgramText = u"%1 V. %2"_s.arg(build::kProgramName, build::kVersion);
const QString StatusBar::kInterfaceText = u"Schnittstelle V. 2.2"_s;
const QString StatusBar::kMakerText = u"Veltra Systems – Testwerkzeuge"_s;
const QString StatusBar::kLinkText = u"Anleitung"_s;

namespace {
constexpr int kHeight = 19;
constexpr int kInset = 3; // text inset of a pane from its left edge

// A function-local static is constructed at first use, whatever the order in which static objects
// are initialised.
QString& installedDocDir() {
    static QString dir;
    return dir;
}
} // namespace

StatusBar::StatusBar(QWidget* parent) : QWidget(parent) {
    setObjectName(u"statusBar"_s);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(243, 243, 243));
    setPalette(pal);
    // Its own role: it would otherwise take the window's button-face background.
    setBackgroundRole(QPalette::Window);
    setFixedHeight(kHeight);

    // Each x is the sum of the widths before it, as in 153 + 111 = 264; the link alone starts one
    // pixel later, at 513 instead of 264 + 248 = 512.
    addPane(u"paneProgram"_s, 0, 153, kProgramText);
    addPane(u"paneInterface"_s, 153, 111, kInterfaceText);
    addPane(u"paneMaker"_s, 264, 248, kMakerText);
    link_ = addPane(u"linkManual"_s, 513, 111, QString());
    link_->setTextFormat(Qt::RichText);
    link_->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    link_->setCursor(Qt::PointingHandCursor);
    connect(link_, &QLabel::linkActivated, this, [this] { openLink(); });

    setLinkTarget(QUrl::fromLocalFile(findManual()));
}

QString StatusBar::findManual(const QString& programDir, const QString& installedDocDir) {
    const QString name = u"README.md"_s;
    const QString besideProgram = QDir(programDir).filePath(name);
    const QString candidates[] = {
        besideProgram,
        QDir::cleanPath(programDir + u"/../share/doc/veltra-aes-simulator/"_s + name),
        installedDocDir.isEmpty() ? QString() : QDir(installedDocDir).filePath(name),
    };
    // The first hit wins, and isFile() passes over a folder that happens to bear the name.
    for (const QString& path : candidates) {
        if (!path.isEmpty() && QFileInfo(path).isFile())
            return path;
    }
    return besideProgram;
}

QString StatusBar::findManual() {
    return findManual(QCoreApplication::applicationDirPath(), installedDocDir());
}

void StatusBar::setInstalledDocDir(const QString& dir) {
    installedDocDir() = dir;
}

QLabel* StatusBar::addPane(const QString& name, int x, int width, const QString& text) {
    auto* label = new QLabel(text, this);
    label->setObjectName(name);
    label->setGeometry(x, 0, width, kHeight);
    label->setContentsMargins(kInset, 0, 0, 0);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

void StatusBar::setLinkTarget(const QUrl& target) {
    target_ = target;
    const QString colour = palette().color(QPalette::Highlight).name();
    // One arg() call with three values fills the markers in a single pass. Chained calls would
    // take an escape such as %20 in the encoded address for another marker.
    link_->setText(u"<a href=\"%1\" style=\"color:%2; text-decoration:underline\">%3</a>"_s.arg(
        target_.toString(QUrl::FullyEncoded).toHtmlEscaped(), colour, kLinkText.toHtmlEscaped()));
    link_->setToolTip(target_.isLocalFile() ? target_.toLocalFile() : target_.toString());
}

void StatusBar::setErrorReporter(std::function<void(const QString&)> reporter) {
    reporter_ = std::move(reporter);
}

bool StatusBar::openLink() {
    QString problem;
    // openUrl() can return true although nothing gets shown, so a missing local file is tested for
    // beforehand and gets its own message.
    if (target_.isLocalFile() && !QFileInfo::exists(target_.toLocalFile()))
        problem = u"Die Anleitung wurde nicht gefunden: "_s + target_.toLocalFile();
    else if (!QDesktopServices::openUrl(target_))
        problem = u"Die Anleitung konnte nicht geöffnet werden: "_s + target_.toDisplayString();
    if (problem.isEmpty())
        return true;
    if (reporter_)
        reporter_(problem);
    return false;
}

} // namespace veltra
