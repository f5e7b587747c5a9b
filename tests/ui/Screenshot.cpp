// Renders the operator window and the outbox view into PNGs: veltra-screenshot <file.png> writes
// the operator window to <file.png> and the outbox view to <file>-outbox.png. A few messages go
// to the fake NSL first, so that the log and the outbox show each state of a row.
// Run it on the offscreen platform; the fonts are those installed on the machine.
#include "FakeNsl.h"
#include "LogPane.h"
#include "Outbox.h"
#include "OutboxModel.h"
#include "OutboxWindow.h"
#include "Tfkalvo.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPixmap>
#include <QTableView>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <functional>

using namespace Qt::StringLiterals;
using veltra::test::FakeNsl;

namespace {

bool waitFor(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 5000)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

bool save(QWidget& widget, const QString& target) {
    if (!widget.grab().save(target, "PNG")) {
        std::fprintf(stderr, "veltra-screenshot: cannot write %s\n", qPrintable(target));
        return false;
    }
    std::printf("%s\n", qPrintable(target));
    return true;
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: veltra-screenshot <file.png>\n");
        return 2;
    }
    const QString target = QString::fromLocal8Bit(argv[1]);
    QString outboxTarget = target;
    outboxTarget.insert(target.endsWith(u".png"_s) ? target.size() - 4 : target.size(), u"-outbox"_s);

    QTemporaryDir work; // the outbox of this run
    if (!work.isValid()) {
        std::fprintf(stderr, "veltra-screenshot: no temporary folder: %s\n", qPrintable(work.errorString()));
        return 1;
    }
    veltra::Tfkalvo window;
    window.setErrorBox([](const QString& message) {
        std::fprintf(stderr, "veltra-screenshot: error box: %s\n", qPrintable(message));
    });
    window.FormCreate(work.path());
    window.show();

    // Messages of several kinds: acknowledged, receipted, sent, and one still waiting.
    FakeNsl nsl;
    nsl.setAnswerPolls(true);
    nsl.setSendReceipts(true);
    nsl.setSendAcknowledgements(true,
                                QDateTime::currentDateTime().toString(u"yyyy-MM-dd'T'HH:mm:ss'.000Z'"_s));
    window.findChild<QLineEdit*>(u"edPort"_s)->setText(nsl.portText());
    window.findChild<QAbstractButton*>(u"btnConnect"_s)->click();
    veltra::LinkEngine& engine = window.engine();
    bool shown = waitFor([&] { return engine.isconnected(); });
    auto row = [&](qint32 trid) { return engine.outbox()->rowByTrid(trid).value_or(veltra::OutboxRow{}); };
    auto send = [&](int kind, const std::function<bool(const veltra::OutboxRow&)>& reached) {
        window.findChild<QAbstractButton*>(u"rgMessageTypeItem"_s + QString::number(kind))->click();
        const qint32 trid = engine.compose(window.messageEntries());
        return waitFor([&] { return reached(row(trid)); });
    };
    const auto acknowledged = [](const veltra::OutboxRow& r) { return r.QuitbyNSL.has_value(); };
    const auto receipted = [](const veltra::OutboxRow& r) { return r.AnkunftNSL.has_value(); };
    const auto sent = [](const veltra::OutboxRow& r) { return r.SentoNSL.has_value(); };
    for (const int kind : {4, 5, 0})
        shown = shown && send(kind, acknowledged);
    nsl.setSendAcknowledgements(false);
    for (const int kind : {1, 4})
        shown = shown && send(kind, receipted);
    nsl.setSendReceipts(false);
    shown = shown && send(5, sent);
    window.findChild<QAbstractButton*>(u"btnDisconnect"_s)->click();
    shown = shown && waitFor([&] { return !engine.isconnected(); });
    engine.compose(window.messageEntries());
    if (!shown)
        std::fprintf(stderr, "veltra-screenshot: the fake NSL did not answer in time\n");

    window.logPane()->flush();
    veltra::OutboxWindow* outbox = window.showOutbox();
    outbox->model()->flush();
    outbox->resize(outbox->width(), 250);
    QApplication::processEvents();
    return save(window, target) && save(*outbox, outboxTarget) ? 0 : 1;
}
