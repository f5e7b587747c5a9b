#include "EndSignals.h"
#include "StatusBar.h"
#include "Tfkalvo.h"
#include "Version.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

using namespace Qt::StringLiterals;

namespace {

constexpr const char* kHelp =
    "Usage: veltra-aes-simulator [OPTION]\n"
    "\n"
    "Opens the Veltra AES Simulator window: it plays an alarm receiver (AES) towards the\n"
    "software of an alarm and service control centre (NSL). Connect to the NSL with\n"
    "\"Verbinden\", compose messages, press \"Senden\" and follow every poll, receipt and\n"
    "acknowledgement in the log pane.\n"
    "\n"
    "The outbox, aesinternal.db, is kept in the folder the program is started from; it is\n"
    "emptied at every start. The default key is read from ~/.config/Veltra/AES Simulator.conf.\n"
    "\n"
    "Options:\n"
    "  -h, --help     Show this help and exit.\n"
    "  --version      Show the version and exit.\n"
    "Qt's own options (for example -platform offscreen) are accepted as well.\n"
    "\n"
    "Exit codes: 0 the window was closed; 2 bad arguments.\n"
    "See also: veltra-nsl-peer(1), veltra-aes-run(1) and the manual (README.md).\n";

// Answered before any window system is needed, so both work without a display.
bool handledInformationOption(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kHelp, stdout);
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("veltra-aes-simulator %s\n", qPrintable(veltra::build::kVersion.toString()));
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char* argv[]) {
    if (handledInformationOption(argc, argv))
        return 0;

    QApplication app(argc, argv);
    QApplication::setOrganizationName(u"Veltra"_s);
    QApplication::setApplicationName(u"AES Simulator"_s);
    QApplication::setApplicationVersion(veltra::build::kVersion.toString());
    QApplication::setApplicationDisplayName(veltra::Tfkalvo::kCaption);
    // Ties the window to its desktop entry (icon and name in task bars on Wayland).
    QGuiApplication::setDesktopFileName(u"de.veltra.AesSimulator"_s);

    // Qt has taken its own options out; anything left is a mistake the user should hear about.
    const QStringList rest = QApplication::arguments().mid(1);
    if (!rest.isEmpty()) {
        std::fprintf(stderr, "veltra-aes-simulator: unexpected argument \"%s\"; see --help\n",
                     qPrintable(rest.constFirst()));
        return 2;
    }

    // The "Anleitung" link finds the README beside the program (a build folder), next to the
    // program's bin folder, or in the doc folder this build installs into.
    veltra::StatusBar::setInstalledDocDir(QStringLiteral(VELTRA_INSTALL_FULL_DOCDIR));

    // SIGTERM, SIGINT and SIGHUP end the program as closing the window does: the event loop quits,
    // then the window, its engine and the outbox are closed in order and the outbox's lock file is
    // removed.
    veltra::EndSignals endSignals({SIGTERM, SIGINT, SIGHUP});
    QObject::connect(&endSignals, &veltra::EndSignals::received, &app, [] { QCoreApplication::quit(); });

    // The one window; its creation prepares the engine with the outbox in the working directory.
    // A failure there is shown in the error box and the window opens all the same.
    veltra::Tfkalvo fkalvo;
    fkalvo.FormCreate(u"."_s);
    fkalvo.show();

    // Closing the window ends the program.
    return app.exec();
}
