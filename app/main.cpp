#include "Main_Unit1.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // The application title shows in the taskbar and titles our message boxes. No
    // display name is set, so Qt does not append one to the window caption.
    QApplication::setApplicationName(QString::fromLatin1(kApplicationTitle));
    QApplication::setApplicationVersion(QStringLiteral(MOS_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("sorventa-modbus-over-serial"));

    TForm1 form;
    form.show();
    return app.exec();
}
