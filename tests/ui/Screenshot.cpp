// Renders the operator window, as it opens, into a PNG: veltra-screenshot <file.png>
// Run it on the offscreen platform; the fonts are those installed on the machine.
#include "Tfkalvo.h"

#include <QApplication>
#include <QPixmap>
#include <QTemporaryDir>
#include <cstdio>

using namespace Qt::StringLiterals;

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: veltra-screenshot <file.png>\n");
        return 2;
    }
    const QString target = QString::fromLocal8Bit(argv[1]);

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
    QApplication::processEvents();

    if (!window.grab().save(target, "PNG")) {
        std::fprintf(stderr, "veltra-screenshot: cannot write %s\n", qPrintable(target));
        return 1;
    }
    std::printf("%s\n", qPrintable(target));
    return 0;
}
