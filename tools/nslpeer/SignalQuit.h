#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace veltra::nslpeer {

// Turns SIGINT and SIGTERM into a Qt signal on the event loop's thread (a self-pipe: the
// handler only writes the signal number to a socket pair). One instance per process.
class SignalQuit : public QObject {
    Q_OBJECT
public:
    explicit SignalQuit(QObject* parent = nullptr);
    ~SignalQuit() override;

    bool isActive() const { return notifier_ != nullptr; }

signals:
    void signalled(const QString& name); // "SIGINT" or "SIGTERM"

private:
    void onActivated();
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace veltra::nslpeer
