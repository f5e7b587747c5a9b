#pragma once

#include <QUrl>
#include <QWidget>
#include <functional>

class QLabel;

namespace veltra {

// The strip at the foot of the window: light grey, no border, fixed-width text panes (program
// version, interface version, maker) and a link label that opens the manual (see findManual).
class StatusBar : public QWidget {
    Q_OBJECT
public:
    static const QString kProgramText;   // "Veltra AES Simulator V. 1.5"
    static const QString kInterfaceText; // "Schnittstelle V. 2.2"
    static const QString kMakerText;
    static const QString kLinkText;

    explicit StatusBar(QWidget* parent = nullptr);

    // Where the manual (README.md) is for a program in programDir: beside the program (a build
    // folder), else in the package's doc folder next to the program's bin folder (any install
    // prefix), else in installedDocDir. When none of them holds it, the path beside the program,
    // so that the report of a missing manual names a place.
    static QString findManual(const QString& programDir, const QString& installedDocDir);
    // The same for this program, with the doc folder given below.
    static QString findManual();
    // The doc folder the program was installed with: the last place findManual() looks. Set by
    // main() before the window is built; test programs leave it empty.
    static void setInstalledDocDir(const QString& dir);

    QUrl linkTarget() const { return target_; }
    void setLinkTarget(const QUrl& target);

    // Where a link that cannot be opened is reported (the window's error box).
    void setErrorReporter(std::function<void(const QString&)> reporter);
    // Opens the link target; false (and a report) when it is missing or cannot be opened.
    bool openLink();

private:
    QLabel* addPane(const QString& name, int x, int width, const QString& text);

    QLabel* link_ = nullptr;
    QUrl target_;
    std::function<void(const QString&)> reporter_;
};

} // namespace veltra
