#include "Tfkalvo.h"

#include <QApplication>

using namespace Qt::StringLiterals;

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName(u"Veltra"_s);
    QApplication::setApplicationName(u"AES Simulator"_s);
    QApplication::setApplicationDisplayName(veltra::Tfkalvo::kCaption);

    // The one window; its creation prepares the engine with the outbox in the working directory.
    // A failure there is shown in the error box and the window opens all the same.
    veltra::Tfkalvo fkalvo;
    fkalvo.FormCreate(u"."_s);
    fkalvo.show();

    // Closing the window ends the program.
    return app.exec();
}
