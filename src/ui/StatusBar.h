#pragma once

#include <QUrl>
#include <QWidget>
#include <functional>

class QLabel;

namespace veltra {

// The strip at the foot of the window: light grey, no border, fixed-width text panes (program
// version, interface version, maker) and a link label that opens the manual shipped beside the
// program.
class StatusBar : public QWidget {
    Q_OBJECT
public:
    static const QString kProgramText;   // "Veltra AES Simulator V. 1.5"
    static const QString kInterfaceText; // "Schnittstelle V. 2.2"
    static const QString kMakerText;
    static const QString kLinkText;

    explicit StatusBar(QWidget* parent = nullptr);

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
