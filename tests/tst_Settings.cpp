#include "Environment.h"
#include "IniSettings.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace settings;

class tst_Settings : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QString writeIni(const QByteArray& content)
    {
        const QString path = m_dir.filePath(QStringLiteral("ModbusSerial.ini"));
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(content);
        return path;
    }

    static QByteArray readAll(const QString& path)
    {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }

private Q_SLOTS:
    void readsKeys_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QVariant>("expected");

        auto row = [](const char* name, const char* ini, const char* field, QVariant v) {
            QTest::newRow(name) << QByteArray(ini) << QString::fromLatin1(field) << v;
        };
        row("RTS=haut", "[MODBUS]\nRTS=haut\n", "rts", 0);
        row("RTS=Up", "[MODBUS]\nRTS=Up\n", "rts", 0);
        row("RTS=bas", "[MODBUS]\nRTS=bas\n", "rts", 1);
        row("RTS=DOWN", "[MODBUS]\nRTS=DOWN\n", "rts", 1);
        row("RTS=AUTO", "[MODBUS]\nRTS=AUTO\n", "rts", 2);
        row("RTS=x", "[MODBUS]\nRTS=x\n", "rts", 2);
        row("RTS= empty", "[MODBUS]\nRTS=\n", "rts", 2);
        row("RTS missing", "[MODBUS]\nADAPTER=USB\n", "rts", 0);
        row("ADAPTER=usb", "[MODBUS]\nADAPTER=usb\n", "usb", true);
        row("ADAPTER= empty", "[MODBUS]\nADAPTER=\n", "usb", true);
        row("ADAPTER=COMPORT", "[MODBUS]\nADAPTER=COMPORT\n", "usb", false);
        row("ADAPTER=x", "[MODBUS]\nADAPTER=x\n", "usb", false);
        row("Parity=even keeps its case", "[SERIAL]\nParity=even\n", "parity", QString("e"));
        row("Parity=Even", "[SERIAL]\nParity=Even\n", "parity", QString("E"));
        row("Parity= empty", "[SERIAL]\nParity=\n", "parity", QString("N"));
        row("StopBits=2", "[SERIAL]\nStopBits=2\n", "stop", QString("2"));
        row("StopBits=x", "[SERIAL]\nStopBits=x\n", "stop", QString("x"));
        row("StopBits=1.5", "[SERIAL]\nStopBits=1.5\n", "stop", QString("1"));
        row("Com=257", "[SERIAL]\nCom=257\n", "com", 257);
        row("Com=abc", "[SERIAL]\nCom=abc\n", "com", 1);
        row("Com=$10", "[SERIAL]\nCom=$10\n", "com", 16);
        row("Baud=-5", "[SERIAL]\nBaud=-5\n", "baud", -5);
        row("BYTEORDER=0x1", "[MODBUS]\nBYTEORDER=0x1\n", "byteorder", true);
        row("BYTEORDER=7", "[MODBUS]\nBYTEORDER=7\n", "byteorder", true);
        row("BYTEORDER=yes", "[MODBUS]\nBYTEORDER=yes\n", "byteorder", false);
        row("Enable=1", "[Dev]\nEnable=1\n", "dev", true);
        row("enable=5, any case", "[dev]\nenable=5\n", "dev", true);
        row("missing file", "", "com", 1);
        row("TIMEOUT=250", "[MODBUS]\nTIMEOUT=250\n", "timeout", 250);
        row("TIMEOUT=10", "[MODBUS]\nTIMEOUT=10\n", "timeout", 10);
        row("TIMEOUT=60000", "[MODBUS]\nTIMEOUT=60000\n", "timeout", 60000);
        row("TIMEOUT=9", "[MODBUS]\nTIMEOUT=9\n", "timeout", 1000);
        row("TIMEOUT=60001", "[MODBUS]\nTIMEOUT=60001\n", "timeout", 1000);
        row("TIMEOUT=fast", "[MODBUS]\nTIMEOUT=fast\n", "timeout", 1000);
        row("TIMEOUT missing", "[MODBUS]\nRTS=UP\n", "timeout", 1000);
    }

    void readsKeys()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, field);
        QFETCH(QVariant, expected);
        const QString path =
            ini.isEmpty() ? m_dir.filePath(QStringLiteral("none.ini")) : writeIni(ini);
        const StoredSettings s = readSettings(path);
        QVariant actual;
        if (field == QLatin1String("rts"))
            actual = rtsModeFromText(s.Rts);
        else if (field == QLatin1String("usb"))
            actual = isUsbAdapter(s.Adapter);
        else if (field == QLatin1String("parity"))
            actual = QString(QLatin1Char(firstChar(s.Parity, 'N')));
        else if (field == QLatin1String("stop"))
            actual = QString(QLatin1Char(firstChar(s.StopBits, '1')));
        else if (field == QLatin1String("com"))
            actual = int(s.Com);
        else if (field == QLatin1String("baud"))
            actual = int(s.Baud);
        else if (field == QLatin1String("byteorder"))
            actual = s.ByteOrder;
        else if (field == QLatin1String("dev"))
            actual = s.DevEnable;
        else if (field == QLatin1String("timeout"))
            actual = s.Timeout;
        QCOMPARE(actual, expected);
    }

    void parsesIntegers_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<qint64>("value");
        QTest::newRow("decimal") << "9600" << true << qint64(9600);
        QTest::newRow("negative") << "-1" << true << qint64(-1);
        QTest::newRow("0x hex") << "0x1F" << true << qint64(31);
        QTest::newRow("$ hex") << "$ff" << true << qint64(255);
        QTest::newRow("empty") << "" << false << qint64(0);
        QTest::newRow("trailing text") << "12a" << false << qint64(0);
        QTest::newRow("word") << "yes" << false << qint64(0);
        QTest::newRow("decimal point") << "1.5" << false << qint64(0);
    }

    void parsesIntegers()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(qint64, value);
        const auto v = parseIniInteger(text);
        QCOMPARE(v.has_value(), ok);
        if (ok)
            QCOMPARE(*v, value);
    }

    void writesTheNineKeysInOrder()
    {
        const QString path = m_dir.filePath(QStringLiteral("fresh.ini"));
        SavedSettings v;
        v.Com = 1;
        QVERIFY(writeSettings(path, v));
        const QByteArray expected = "[SERIAL]\nCom=1\nBaud=9600\nParity=N\nDataBits=8\nStopBits=1\n"
                                    "[MODBUS]\nADAPTER=USB\nRTS=UP\nBYTEORDER=0\nTIMEOUT=1000\n"
                                    "[Dev]\nEnable=0\n";
        QByteArray lines;
        for (const QByteArray& line : readAll(path).split('\n'))
            if (!line.isEmpty())
                lines += line + '\n';
        QCOMPARE(lines, expected);
        // Saving again changes nothing: blank lines between sections do not pile up.
        const QByteArray once = readAll(path);
        QVERIFY(writeSettings(path, v));
        QCOMPARE(readAll(path), once);
    }

    void keepsOtherSectionsAndComments()
    {
        const QString path = writeIni("; site notes\n[Ports]\nCOM5=/dev/serial/by-id/usb-FTDI\n\n"
                                      "[SERIAL]\n; the printer line\nCom=5\nBaud=19200\n\n"
                                      "[Extra]\nKeep=me\n");
        SavedSettings v;
        v.Com = 5;
        v.Baud = 19200;
        v.UsbAdapter = false;
        v.RtsMode = 2;
        QVERIFY(writeSettings(path, v));
        const QByteArray out = readAll(path);
        QVERIFY(out.contains("; site notes"));
        QVERIFY(out.contains("; the printer line"));
        QVERIFY(out.contains("[Ports]\nCOM5=/dev/serial/by-id/usb-FTDI"));
        QVERIFY(out.contains("[Extra]\nKeep=me"));
        QVERIFY(out.contains("ADAPTER=COMPORT"));
        QVERIFY(out.contains("RTS=AUTO"));
        const StoredSettings back = readSettings(path);
        QCOMPARE(back.Ports.value(5), QStringLiteral("/dev/serial/by-id/usb-FTDI"));
        QCOMPARE(back.Baud, qint64(19200));
    }

    void portsSection()
    {
        const QString path = writeIni("[Ports]\ncom3=/tmp/a\nCOM300=/tmp/b\nfoo=/tmp/c\nCOM7=\n");
        const StoredSettings s = readSettings(path);
        QCOMPARE(s.Ports.size(), 1);
        QCOMPARE(s.Ports.value(3), QStringLiteral("/tmp/a"));
    }

    void unwritableFolderFailsQuietly()
    {
        const QString path = m_dir.filePath(QStringLiteral("missing/folder/ModbusSerial.ini"));
        QVERIFY(!writeSettings(path, SavedSettings{}));
        QVERIFY(!QFile::exists(path));
        QCOMPARE(readSettings(path).Com, qint64(1));
    }

    void settingsPathFollowsAppData()
    {
        qputenv("APPDATA", m_dir.path().toLocal8Bit());
        QCOMPARE(settingsFilePath(), m_dir.path() + QStringLiteral("/Sorventa/ModbusSerial.ini"));
        ensureSettingsFolder();
        QVERIFY(QDir(m_dir.filePath(QStringLiteral("Sorventa"))).exists());

        // Unset or empty: the per-user configuration folder, never a drive root.
        qputenv("APPDATA", QByteArray());
        qputenv("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral("xdg")).toLocal8Bit());
        QCOMPARE(settingsFilePath(), m_dir.filePath(QStringLiteral("xdg")) +
                                         QStringLiteral("/Sorventa/ModbusSerial.ini"));
    }
};

QTEST_APPLESS_MAIN(tst_Settings)
#include "tst_Settings.moc"
