/*
 * Checks the settings file from its bytes up to the values the program uses. Tables of small files
 * go through readSettings, parseIniInteger and normalisedSettings, and others through
 * writeSettings, which must change only its own keys and leave every other byte. A second group
 * makes writing hard, with full disks, locked folders, FIFOs, devices and links, and checks both
 * the reported status and what is left on disk. Most tests write into one shared folder, and those
 * that count directory entries or change permissions make their own. The full-disk tests lower a
 * limit of the whole process and must restore it before their checks.
 */
#include "TestFiles.h"
#include "settings/Environment.h"
#include "settings/IniSettings.h"
#include "settings/Session.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstring>
#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

using namespace settings;

// A byte string literal that may hold NUL bytes.
template <size_t N> static QByteArray raw(const char (&bytes)[N])
{
    // N counts the literal's closing NUL, which is left out. Giving the length keeps the NUL bytes
    // inside, where a plain conversion from const char* would stop.
    return QByteArray(bytes, qsizetype(N - 1));
}

// What a start with COM1 and every default writes.
static SavedSettings defaults()
{
    SavedSettings v;
    v.Com = 1;
    return v;
}

// The keys in the order in which they are added. Com=1 stands first and is six bytes with its line
// end; the tables below rely on that when they skip it with mid(6).
static const QByteArray kSerialKeys =
    "Com=1\nBaud=9600\nParity=N\nDataBits=8\nStopBits=1\nECHO=0\n";
static const QByteArray kModbusKeys = "ADAPTER=USB\nRTS=UP\nBYTEORDER=0\nTIMEOUT=1000\n";
// Built from the two constants above, which must stay before it: statics of one file are
// initialised in the order of their definition. A blank line separates the sections.
static const QByteArray kFresh =
    "[SERIAL]\n" + kSerialKeys + "\n[MODBUS]\n" + kModbusKeys + "\n[Dev]\nEnable=0\n";

// Lets the enum travel in a QVariant, as it does in the data column of
// refusesWhatIsNoSettingsFile.
Q_DECLARE_METATYPE(settings::FileRefusal)
Q_DECLARE_METATYPE(settings::WriteStatus)

class tst_Settings : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // Each call overwrites the same file, so a test that needs two files at once has to name the
    // second itself.
    QString writeIni(const QByteArray& content)
    {
        const QString path = m_dir.filePath(QStringLiteral("ModbusSerial.ini"));
        writeAll(path, content);
        return path;
    }

private Q_SLOTS:
    void readsKeys_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QVariant>("expected");

        // Takes plain C strings, which end at the first NUL; the row with a NUL byte is therefore
        // added directly, with raw().
        auto row = [](const char* name, const char* ini, const char* field, QVariant v) {
            QTest::newRow(name) << QByteArray(ini) << QString::fromLatin1(field) << v;
        };
        // The modes are 0 for up, 1 for down and 2 for everything else. French and English words
        // are both known, in any case.
        row("RTS=haut", "[MODBUS]\nRTS=haut\n", "rts", 0);
        row("RTS=Up", "[MODBUS]\nRTS=Up\n", "rts", 0);
        row("RTS=bas", "[MODBUS]\nRTS=bas\n", "rts", 1);
        row("RTS=DOWN", "[MODBUS]\nRTS=DOWN\n", "rts", 1);
        row("RTS=AUTO", "[MODBUS]\nRTS=AUTO\n", "rts", 2);
        row("RTS=x", "[MODBUS]\nRTS=x\n", "rts", 2);
        // An empty value is not a missing one: empty falls through to mode 2, while a missing key
        // takes the default UP, mode 0.
        row("RTS= empty", "[MODBUS]\nRTS=\n", "rts", 2);
        row("RTS missing", "[MODBUS]\nADAPTER=USB\n", "rts", 0);
        row("ADAPTER=usb", "[MODBUS]\nADAPTER=usb\n", "usb", true);
        // Here empty counts as USB, although an unknown word does not.
        row("ADAPTER= empty", "[MODBUS]\nADAPTER=\n", "usb", true);
        row("ADAPTER=COMPORT", "[MODBUS]\nADAPTER=COMPORT\n", "usb", false);
        row("ADAPTER=x", "[MODBUS]\nADAPTER=x\n", "usb", false);
        // One letter is taken from the text and its case is kept, so "even" gives e and "Even"
        // gives E.
        row("Parity=even keeps its case", "[SERIAL]\nParity=even\n", "parity", QString("e"));
        row("Parity=Even", "[SERIAL]\nParity=Even\n", "parity", QString("E"));
        row("Parity= empty", "[SERIAL]\nParity=\n", "parity", QString("N"));
        row("StopBits=2", "[SERIAL]\nStopBits=2\n", "stop", QString("2"));
        row("StopBits=x", "[SERIAL]\nStopBits=x\n", "stop", QString("x"));
        row("StopBits=1.5", "[SERIAL]\nStopBits=1.5\n", "stop", QString("1"));
        // readSettings keeps the number as written. It is cut to its low byte later, in
        // normalisedSettings.
        row("Com=257", "[SERIAL]\nCom=257\n", "com", 257);
        row("Com=abc", "[SERIAL]\nCom=abc\n", "com", 1);
        row("Com=$10", "[SERIAL]\nCom=$10\n", "com", 16);
        row("Baud=19200", "[SERIAL]\nBaud=19200\n", "baud", 19200);
        // The largest rate that is accepted, 2^31 - 1. The next number up is refused.
        row("Baud=2147483647", "[SERIAL]\nBaud=2147483647\n", "baud", 2147483647);
        // Text that is no number counts as a missing key and is not reported. A number out of
        // range, by contrast, keeps its text in RefusedBaud, so that it can be shown as it was
        // written.
        row("Baud=abc reads as the default", "[SERIAL]\nBaud=abc\n", "refusedBaud", QString());
        row("Baud=-5", "[SERIAL]\nBaud=-5\n", "refusedBaud", QString("-5"));
        row("Baud=0", "[SERIAL]\nBaud=0\n", "refusedBaud", QString("0"));
        row("Baud=2147483648", "[SERIAL]\nBaud=2147483648\n", "refusedBaud", QString("2147483648"));
        row("Baud=4294967295", "[SERIAL]\nBaud=4294967295\n", "refusedBaud", QString("4294967295"));
        row("Baud=4294967296", "[SERIAL]\nBaud=4294967296\n", "refusedBaud", QString("4294967296"));
        row("Baud=$FFFFFFFF", "[SERIAL]\nBaud=$FFFFFFFF\n", "refusedBaud", QString("$FFFFFFFF"));
        // A refused rate leaves Baud at its default, so the two fields have to be looked at
        // together.
        row("refused Baud keeps 9600", "[SERIAL]\nBaud=4294967296\n", "baud", 9600);
        // As the Windows profile functions read: first occurrence, trimmed, unquoted.
        row("duplicate key: the first", "[SERIAL]\nCom=7\nCom=8\n", "com", 7);
        // The second header differs only in case and so names the same section.
        row("duplicate section: the first", "[SERIAL]\nBaud=1200\n[serial]\nBaud=2400\nCom=4\n",
            "baud", 1200);
        // Keys of a repeated section are not merged into the first: Com=4 is ignored and the
        // default 1 stays.
        row("key only in a later duplicate section", "[SERIAL]\nBaud=1200\n[SERIAL]\nCom=4\n",
            "com", 1);
        row("blanks around key and value", "[SERIAL]\n  Parity =  E  \n", "parity", QString("E"));
        row("quoted value", "[MODBUS]\nRTS=\"bas\"\n", "rts", 1);
        row("quoted, blanks inside", "[SERIAL]\nBaud=\" 19200 \"\n", "baud", 19200);
        row("CRLF", "[SERIAL]\r\nCom=5\r\n", "com", 5);
        row("byte-order mark", "\xEF\xBB\xBF[SERIAL]\nCom=5\n", "com", 5);
        row("commented key", "[SERIAL]\n;Com=5\n", "com", 1);
        // The line of garbage is skipped and reading goes on; the NUL does not end the file.
        QTest::newRow("NUL byte before the key")
            << raw("[SERIAL]\n\0\x01\xFF\nCom=5\n") << QStringLiteral("com") << QVariant(5);
        // A switch is on for a number other than 0, so 7 counts as on; a word is no number and
        // leaves it off.
        row("BYTEORDER=0x1", "[MODBUS]\nBYTEORDER=0x1\n", "byteorder", true);
        row("BYTEORDER=7", "[MODBUS]\nBYTEORDER=7\n", "byteorder", true);
        row("BYTEORDER=yes", "[MODBUS]\nBYTEORDER=yes\n", "byteorder", false);
        row("Enable=1", "[Dev]\nEnable=1\n", "dev", true);
        row("enable=5, any case", "[dev]\nenable=5\n", "dev", true);
        // An empty text makes readsKeys() use a path where no file was written.
        row("missing file", "", "com", 1);
        row("TIMEOUT=250", "[MODBUS]\nTIMEOUT=250\n", "timeout", 250);
        row("TIMEOUT=10", "[MODBUS]\nTIMEOUT=10\n", "timeout", 10);
        row("TIMEOUT=60000", "[MODBUS]\nTIMEOUT=60000\n", "timeout", 60000);
        // 10 to 60000 is accepted. A value outside gives the default 1000 and is not moved to the
        // nearer limit.
        row("TIMEOUT=9", "[MODBUS]\nTIMEOUT=9\n", "timeout", 1000);
        row("TIMEOUT=60001", "[MODBUS]\nTIMEOUT=60001\n", "timeout", 1000);
        row("TIMEOUT=fast", "[MODBUS]\nTIMEOUT=fast\n", "timeout", 1000);
        row("TIMEOUT missing", "[MODBUS]\nRTS=UP\n", "timeout", 1000);
        row("ECHO=1", "[SERIAL]\nECHO=1\n", "echo", true);
        row("echo=0x1, any case", "[serial]\necho=0x1\n", "echo", true);
        row("ECHO=0", "[SERIAL]\nECHO=0\n", "echo", false);
        row("ECHO=yes is no number", "[SERIAL]\nECHO=yes\n", "echo", false);
        row("ECHO in another section", "[MODBUS]\nECHO=1\n", "echo", false);
        row("ECHO missing", "[SERIAL]\nCom=2\n", "echo", false);
    }

    void readsKeys()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, field);
        QFETCH(QVariant, expected);
        const QString path =
            ini.isEmpty() ? m_dir.filePath(QStringLiteral("none.ini")) : writeIni(ini);
        const StoredSettings s = readSettings(path);
        // Stays invalid when no branch knows the field name, so a misspelt name in the table fails
        // instead of passing.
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
        else if (field == QLatin1String("refusedBaud"))
            actual = s.RefusedBaud;
        else if (field == QLatin1String("byteorder"))
            actual = s.ByteOrder;
        else if (field == QLatin1String("dev"))
            actual = s.DevEnable;
        else if (field == QLatin1String("timeout"))
            actual = s.Timeout;
        else if (field == QLatin1String("echo"))
            actual = s.Echo;
        QCOMPARE(actual, expected);
    }

    void parsesIntegers_data()
    {
        // The value column counts only where ok is true; the zeros in the failing rows are
        // fillers.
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
        QTest::newRow("white space around") << " \t42\r\n" << true << qint64(42);
        QTest::newRow("plus sign, 0X hex") << "+0X1f" << true << qint64(31);
        QTest::newRow("prefix alone") << "0x" << false << qint64(0);
        QTest::newRow("space after the sign") << "- 1" << false << qint64(0);
        QTest::newRow("two signs") << "+-1" << false << qint64(0);
        // The limit is 32 unsigned bits: 4294967296 is one too many, while $FFFFFFFF, that is
        // 4294967295, still parses.
        QTest::newRow("above 32 bits") << "4294967296" << false << qint64(0);
        QTest::newRow("32 bits, hex") << "$FFFFFFFF" << true << qint64(0xFFFFFFFF);
    }

    void parsesIntegers()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(qint64, value);
        // The optional may be read only when it holds a number, hence the condition on the last
        // comparison.
        const auto v = parseIniInteger(text);
        QCOMPARE(v.has_value(), ok);
        if (ok)
            QCOMPARE(*v, value);
    }

    // Every case is written with defaults(): the lines of those keys change or are added,
    // and every other byte stays.
    void rewritesOnlyItsOwnLines_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");

        // replace() works in place, so it is given a copy and kFresh keeps its own line ends.
        const QByteArray crlfFresh = QByteArray(kFresh).replace("\n", "\r\n");
        const QByteArray bom = "\xEF\xBB\xBF";
        // The two sections that are added at the end when a file has only [SERIAL], with the blank
        // line that goes before each.
        const QByteArray tail = "\n[MODBUS]\n" + kModbusKeys + "\n[Dev]\nEnable=0\n";

        QTest::newRow("new file: the nine keys and TIMEOUT in order") << QByteArray() << kFresh;
        QTest::newRow("nothing to change") << kFresh << kFresh;
        QTest::newRow("comment at the end") << kFresh + "; end note\n" << kFresh + "; end note\n";
        // The last line has no line end, and none is added to it.
        QTest::newRow("comment at the end, no line end")
            << kFresh + "; end note" << kFresh + "; end note";
        // The changed line keeps its CRLF. Writing a bare line feed there would leave the file
        // with mixed line ends.
        QTest::newRow("CRLF kept, changed value")
            << QByteArray(crlfFresh).replace("Com=1", "Com=3") << crlfFresh;
        // New lines and new sections take over the line end the file already uses.
        QTest::newRow("CRLF used for added keys")
            << QByteArray("[SERIAL]\r\nCom=3\r\n")
            << "[SERIAL]\r\n" + QByteArray(kSerialKeys).replace("\n", "\r\n") +
                   QByteArray(tail).replace("\n", "\r\n");
        QTest::newRow("byte-order mark") << bom + "[SERIAL]\nCom=3\n" << bom + kFresh;
        // mid(6) drops "Com=1\n" from the key list, because these rows write their own Com line.
        QTest::newRow("lines without '=', blank lines, unknown sections")
            << "just words\n\n[Extra]\nKeep=me\n  \n[SERIAL]\nCom=3\nnot a key\n" +
                   kSerialKeys.mid(6) + tail + "[More]\nX\n"
            << "just words\n\n[Extra]\nKeep=me\n  \n[SERIAL]\nCom=1\nnot a key\n" +
                   kSerialKeys.mid(6) + tail + "[More]\nX\n";
        // The new keys go right after the section's last key and thus before the garbage line,
        // which stays byte for byte. Missing sections follow at the end of the file.
        QTest::newRow("NUL byte and binary garbage")
            << raw("[SERIAL]\nCom=7\n\0\x01\xFE garbage\n[Ports]\nCOM5=/dev/x\n; kept\n")
            << raw("[SERIAL]\nCom=1\nBaud=9600\nParity=N\nDataBits=8\nStopBits=1\nECHO=0\n"
                   "\0\x01\xFE garbage\n[Ports]\nCOM5=/dev/x\n; kept\n") +
                   tail;
        QTest::newRow("duplicate key: the first is rewritten")
            << "[SERIAL]\nCom=7\nCom=8\n" + kSerialKeys.mid(6) + tail
            << "[SERIAL]\nCom=1\nCom=8\n" + kSerialKeys.mid(6) + tail;
        // Baud=1 in the second [serial] does not count as present, so Baud is added to the first
        // section, the one that is read.
        QTest::newRow("duplicate section: keys go to the first")
            << "[SERIAL]\nCom=7\n[serial]\nCom=8\nBaud=1\n" + tail
            << "[SERIAL]\n" + kSerialKeys + "[serial]\nCom=8\nBaud=1\n" + tail;
        // Values are compared after trimming and unquoting. Com = 1 and "9600" already mean the
        // wanted values, so their lines are not touched.
        QTest::newRow("blanks and quotes around an unchanged value stay")
            << "[SERIAL]\n  Com = 1  \nBaud=\"9600\"\nParity=N\nDataBits=8\nStopBits=1\n"
               "ECHO=\"0\"\n" +
                   tail
            << "[SERIAL]\n  Com = 1  \nBaud=\"9600\"\nParity=N\nDataBits=8\nStopBits=1\n"
               "ECHO=\"0\"\n" +
                   tail;
        // [MODBUS] has RTS already, so the three missing keys follow it, in their usual order
        // among themselves. The blank line and the comment still separate the sections.
        QTest::newRow("added keys stay inside their section")
            << QByteArray("[SERIAL]\nCom=3\n\n; the bus settings follow\n[MODBUS]\nRTS=UP\n")
            << "[SERIAL]\n" + kSerialKeys +
                   "\n; the bus settings follow\n[MODBUS]\nRTS=UP\nADAPTER=USB\nBYTEORDER=0\n"
                   "TIMEOUT=1000\n\n[Dev]\nEnable=0\n";
    }

    void rewritesOnlyItsOwnLines()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        const QString path =
            before.isEmpty() ? m_dir.filePath(QStringLiteral("fresh.ini")) : writeIni(before);
        // An empty before column stands for a missing file, so the fresh file must be gone before
        // the write.
        QFile::remove(m_dir.filePath(QStringLiteral("fresh.ini")));
        QVERIFY(writeSettings(path, defaults()));
        // Compared as raw bytes, which also checks line ends, blanks and the order of the keys.
        QCOMPARE(readAll(path), after);
        // A second save finds nothing to change.
        QCOMPARE(writeSettings(path, defaults()).status, WriteStatus::Unchanged);
        QCOMPARE(readAll(path), after);
    }

    void writtenValuesReadBack()
    {
        // SavedSettings carries no device paths here, so the [Ports] line must survive the save by
        // being left alone.
        const QString path = writeIni("[Ports]\nCOM5=/dev/serial/by-id/usb-FTDI\n");
        SavedSettings v;
        v.Com = 5;
        v.Baud = 19200;
        v.Parity = 'E';
        v.UsbAdapter = false;
        v.RtsMode = 2;
        v.ByteOrder = true;
        v.DevEnable = true;
        v.Timeout = 250;
        QVERIFY(writeSettings(path, v));
        const StoredSettings back = readSettings(path);
        QCOMPARE(back.Com, qint64(5));
        QCOMPARE(back.Baud, qint64(19200));
        QCOMPARE(back.Parity, QStringLiteral("E"));
        // The file holds words for the adapter and the RTS mode, so both are turned back with the
        // same helpers the program has for reading.
        QVERIFY(!isUsbAdapter(back.Adapter));
        QCOMPARE(rtsModeFromText(back.Rts), 2);
        QVERIFY(back.ByteOrder);
        QVERIFY(back.DevEnable);
        QCOMPARE(back.Timeout, 250);
        QCOMPARE(back.Ports.value(5), QStringLiteral("/dev/serial/by-id/usb-FTDI"));
    }

    void portsSection()
    {
        // One of the four lines counts: com3 matches in any case, 300 is not accepted as a port
        // number, foo is no COM key and COM7 names no path.
        const QString path = writeIni("[Ports]\ncom3=/tmp/a\nCOM300=/tmp/b\nfoo=/tmp/c\nCOM7=\n");
        const StoredSettings s = readSettings(path);
        QCOMPARE(s.Ports.size(), 1);
        QCOMPARE(s.Ports.value(3), QStringLiteral("/tmp/a"));
    }

    void missingFolderFails()
    {
        const QString path = m_dir.filePath(QStringLiteral("missing/folder/ModbusSerial.ini"));
        // writeSettings does not create missing folders; that is the task of ensureSettingsFolder.
        const WriteResult r = writeSettings(path, SavedSettings{});
        QCOMPARE(r.status, WriteStatus::Failed);
        QVERIFY(!r.error.isEmpty());
        QVERIFY(!QFile::exists(path));
        // Reading a file that does not exist is no error and gives the defaults.
        QCOMPARE(readSettings(path).Com, qint64(1));
    }

    // The atomic replace needs a second file beside the settings file. A name of 255
    // bytes leaves no room for the temporary name's suffix (and needs no permissions to
    // set up, so this holds when the tests run as root), but the file itself is writable.
    void writesInPlaceWhenNoFileCanBeCreatedBeside()
    {
        const QString path =
            m_dir.filePath(QString(251, QLatin1Char('s')) + QStringLiteral(".ini"));
        writeAll(path, "; notes\n[SERIAL]\nCom=3\nBaud=38400\n; and more notes, longer than the "
                       "rewritten file\n" +
                           QByteArray(300, '#') + "\n");
        const WriteResult r = writeSettings(path, defaults());
        // A status of its own, because this way of writing lacks the protection of the atomic
        // replace: a failure in the middle could leave part of the file.
        QCOMPARE(r.status, WriteStatus::WrittenInPlace);
        const QByteArray out = readAll(path);
        QVERIFY(out.startsWith("; notes\n[SERIAL]\nCom=1\nBaud=9600\nParity=N\n"));
        // The long line of # signs was the end of the old file; the new sections come after it and
        // nothing of it is cut.
        QVERIFY(out.endsWith(QByteArray(300, '#') + "\n" + "\n[MODBUS]\n" + kModbusKeys +
                             "\n[Dev]\nEnable=0\n"));
        QCOMPARE(readSettings(path).Baud, qint64(9600));
        // The names of these files consist almost wholly of s, so the filter finds this one and
        // would also find a temporary file made from its name.
        QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files).filter(QStringLiteral("sss")).size(), 1);
    }

    // A full disk, as a file size limit for this process: the write fails in the middle and
    // says why, the old file stays as it was and nothing is left beside it. Small files are
    // the ones a buffered writer holds back until its commit.
    // A byte-order mark belongs to the file's start only: one at the start of a value or a
    // key is text and stays.
    void byteOrderMarkInsideIsText()
    {
        const IniDocument doc("\xEF\xBB\xBF[Ports]\nCOM5=\xEF\xBB\xBF/dev/x\n\xEF\xBB\xBFk=1\n");
        QCOMPARE(doc.value(QStringLiteral("Ports"), QStringLiteral("COM5")).value_or(QString()),
                 QStringLiteral("\uFEFF/dev/x"));
        // The mark belongs to the key's name, so the key is listed as U+FEFF followed by k and
        // would not be found as plain k.
        QCOMPARE(doc.keys(QStringLiteral("Ports")),
                 (QStringList{QStringLiteral("COM5"), QStringLiteral("\uFEFFk")}));
        // setValue changes the document it is called on, so the parsed one is copied first.
        IniDocument written = doc;
        written.setValue(QStringLiteral("Ports"), QStringLiteral("COM6"), QStringLiteral("\uFEFF"));
        QCOMPARE(written.toByteArray(), QByteArray("\xEF\xBB\xBF[Ports]\nCOM5=\xEF\xBB\xBF/dev/x\n"
                                                   "\xEF\xBB\xBFk=1\nCOM6=\xEF\xBB\xBF\n"));
        // Parsed once more, because a value that is nothing but the mark could easily be trimmed
        // to an empty one.
        QCOMPARE(IniDocument(written.toByteArray())
                     .value(QStringLiteral("Ports"), QStringLiteral("COM6"))
                     .value_or(QString()),
                 QStringLiteral("\uFEFF"));
    }

#ifdef Q_OS_UNIX // a full disk as a file size limit; permissions and FIFOs
    void fullDiskKeepsTheOldFile_data()
    {
        QTest::addColumn<QString>("writer");
        // Counts for the two "file" rows, which write that many bytes; the other writers make
        // their own content.
        QTest::addColumn<qint64>("size");
        QTest::newRow("settings file") << "settings" << qint64(0);
        QTest::newRow("Session.ini") << "session" << qint64(0);
        QTest::newRow("small file") << "file" << qint64(100);
        QTest::newRow("large file") << "file" << qint64(256 * 1024);
    }

    void fullDiskKeepsTheOldFile()
    {
        QFETCH(QString, writer);
        QFETCH(qint64, size);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("ModbusSerial.ini"));
        const QByteArray old = "; kept\n[Ports]\n";
        writeAll(path, old);

        // Going over the size limit raises SIGXFSZ, which ends the process by default. With the
        // signal ignored, the write fails with EFBIG instead and the writer can report it.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit was{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &was), 0);
        rlimit full = was;
        // Only the soft limit is lowered, so it can be raised again without special rights. The
        // old file has 15 bytes and fits, while what each row writes does not.
        full.rlim_cur = 16;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &full), 0);
        // The outcome is stored and checked after the limit is restored. A check that failed
        // earlier would leave the function and keep the limit for all the tests that follow.
        QString error;
        bool failed = false;
        if (writer == QLatin1String("settings")) {
            const WriteResult r = writeSettings(path, defaults());
            failed = r.status == WriteStatus::Failed;
            error = r.error;
        } else if (writer == QLatin1String("session")) {
            const auto e = writeSession(path, Session{});
            failed = e.has_value();
            error = e.value_or(QString());
        } else {
            const auto e = writeFileAtomically(path, QByteArray(size, 'x'));
            failed = e.has_value();
            error = e.value_or(QString());
        }
        setrlimit(RLIMIT_FSIZE, &was);

        QVERIFY(failed);
        QCOMPARE(error, QString::fromLocal8Bit(std::strerror(EFBIG)));
        QCOMPARE(readAll(path), old);
        // Hidden and System are included so that a temporary file left behind cannot escape the
        // listing.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
                 QStringList{QStringLiteral("ModbusSerial.ini")});
    }

    void growingFileOnAFullDisk_data()
    {
        QTest::addColumn<QByteArrayList>("pieces");
        QTest::addColumn<QByteArray>("left"); // the file after the failure
        // The limit is 16 bytes.
        QTest::newRow("first piece")
            << QByteArrayList{"a first line too long\n"} << QByteArray("the old report\n");
        // The first two pieces take 7 + 7 = 14 bytes. The third does not fit in the last two, and
        // no part of it may stay behind.
        QTest::newRow("later piece")
            << QByteArrayList{"header\n", "line 1\n", "a line beyond the limit\n", "line 3\n"}
            << QByteArray("header\nline 1\n");
    }

    // A file written as it grows: the old one stays until the first piece is in, then each
    // piece is in the file at once; a piece that does not fit leaves the pieces before it.
    void growingFileOnAFullDisk()
    {
        QFETCH(QByteArrayList, pieces);
        QFETCH(QByteArray, left);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("heard.txt"));
        writeAll(path, "the old report\n");

        std::signal(SIGXFSZ, SIG_IGN);
        rlimit was{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &was), 0);
        rlimit full = was;
        full.rlim_cur = 16;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &full), 0);
        FileWriter file;
        const bool opened = file.open(path, FileWriter::Mode::Growing);
        // Read between open() and the first write(), to show that opening alone does not empty the
        // file.
        const QByteArray beforeFirst = readAll(path);
        QByteArray written;
        QByteArrayList seen; // the file after each piece written
        for (const QByteArray& piece : pieces) {
            if (!file.write(piece))
                break;
            written += piece;
            seen << readAll(path);
        }
        // commit() comes after the failure on purpose: it has to report false although the earlier
        // pieces are in the file.
        const bool committed = file.commit();
        setrlimit(RLIMIT_FSIZE, &was);

        QVERIFY(opened);
        QCOMPARE(beforeFirst, QByteArray("the old report\n"));
        // After piece i the file holds exactly the pieces 0 to i, so nothing waits in a buffer.
        for (qsizetype i = 0; i < seen.size(); ++i)
            QCOMPARE(seen[i], pieces.mid(0, i + 1).join());
        QVERIFY(!committed);
        QVERIFY(file.failed());
        QCOMPARE(file.error(), QString::fromLocal8Bit(std::strerror(EFBIG)));
        // True only when the first piece already failed. It tells a caller whether the old file is
        // still there or has given way to a shorter new one.
        QCOMPARE(file.targetUntouched(), seen.isEmpty());
        QCOMPARE(readAll(path), left);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
                 QStringList{QStringLiteral("heard.txt")});
    }

    void writesThroughWhatIsNotARegularFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("error"); // empty: written
        QTest::newRow("FIFO read by a program") << "fifo" << QString();
        QTest::newRow("FIFO read by none") << "lone fifo"
                                           << "no program reads from the FIFO";
        QTest::newRow("device") << "device" << QString();
        QTest::newRow("symbolic link") << "link" << QString();
    }

    // A FIFO or a device is written straight through and stays what it is (renaming over
    // /dev/null would replace it); through a symbolic link the file it points at is replaced
    // and the link stays. A FIFO that nothing reads is refused at once: waiting for a reader
    // would hang the program.
    void writesThroughWhatIsNotARegularFile()
    {
        QFETCH(QString, kind);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("target"));
        const QByteArray native = QFile::encodeName(path);
        int reader = -1;
        // "lone fifo" ends in fifo too, so both rows make one, but only the row named exactly
        // "fifo" gets a reader.
        if (kind.endsWith(QLatin1String("fifo"))) {
            QCOMPARE(::mkfifo(native.constData(), 0600), 0);
            if (kind == QLatin1String("fifo")) {
                // Without O_NONBLOCK this open would wait for a writer, which appears only later
                // in this same thread.
                reader = ::open(native.constData(), O_RDONLY | O_NONBLOCK);
                QVERIFY(reader >= 0);
            }
        } else if (kind == QLatin1String("device")) {
            if (::geteuid() != 0)
                QSKIP("only root makes device nodes");
            // A copy of /dev/null.
            QCOMPARE(::mknod(native.constData(), S_IFCHR | 0666, makedev(1, 3)), 0);
        } else {
            writeAll(dir.filePath(QStringLiteral("real")), "old\n");
            // The target is relative, so it is looked up in the link's own folder.
            QCOMPARE(::symlink("real", native.constData()), 0);
        }
        struct stat before
        {
        };
        // lstat describes the link itself, where stat would follow it to the file.
        QCOMPARE(::lstat(native.constData(), &before), 0);

        const auto failed = writeFileAtomically(path, "data\n");

        QCOMPARE(failed.value_or(QString()), error);
        struct stat after
        {
        };
        QCOMPARE(::lstat(native.constData(), &after), 0);
        QCOMPARE(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
        // A new file renamed over the old name would have another inode, even if it were of the
        // same type.
        QCOMPARE(after.st_ino, before.st_ino);
        if (reader >= 0) {
            char buf[64];
            // The bytes wait in the FIFO's buffer after the writer has closed it, so they can be
            // read here in the same thread.
            const ssize_t n = ::read(reader, buf, sizeof buf);
            ::close(reader);
            QCOMPARE(QByteArray(buf, n < 0 ? 0 : qsizetype(n)), QByteArray("data\n"));
        }
        if (kind == QLatin1String("link"))
            QCOMPARE(readAll(dir.filePath(QStringLiteral("real"))), QByteArray("data\n"));
        // The folder must hold the target and nothing else, except in the link row, where "real"
        // is there too and sorts before it.
        QStringList expected{QStringLiteral("target")};
        if (kind == QLatin1String("link"))
            expected.prepend(QStringLiteral("real"));
        QCOMPARE(
            QDir(dir.path())
                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                           QDir::Name),
            expected);
    }

    // A folder where no file can be made (/proc): the message names the temporary file.
    void namesTheTemporaryFileThatCannotBeMade()
    {
        if (!QFileInfo(QStringLiteral("/proc/version")).isFile())
            QSKIP("no /proc/version here");
        const auto error = writeFileAtomically(QStringLiteral("/proc/version"), "x");
        QVERIFY(error.has_value());
        // The middle of the temporary name is not fixed, so the message is checked from both ends.
        // ENOENT is the error the kernel gives for creating a file in /proc.
        QVERIFY2(error->startsWith(QStringLiteral("the temporary file /proc/version.")) &&
                     error->endsWith(QStringLiteral(" beside it could not be made: ") +
                                     QString::fromLocal8Bit(std::strerror(ENOENT))),
                 qPrintable(*error));
    }

    void lockedFolderAndFile()
    {
        // Root may write in spite of the permission bits, so neither step below would fail as
        // expected.
        if (::geteuid() == 0)
            QSKIP("permissions do not bind root");
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("ModbusSerial.ini"));
        writeAll(path, "[SERIAL]\nBaud=9600\n");
        // Without write permission on the folder no file can be created beside this one, but the
        // file itself can still be written, which leads to WrittenInPlace.
        QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        SavedSettings v = defaults();
        v.Baud = 38400;
        QCOMPARE(writeSettings(path, v).status, WriteStatus::WrittenInPlace);
        QCOMPARE(readSettings(path).Baud, qint64(38400));
        // Now neither way is open: no new file and no writing to the old one. The rate from the
        // first save must remain.
        QFile::setPermissions(path, QFileDevice::ReadOwner);
        v.Baud = 57600;
        QCOMPARE(writeSettings(path, v).status, WriteStatus::Failed);
        QCOMPARE(readSettings(path).Baud, qint64(38400));
        // The write permission must come back, or the temporary folder could not be emptied when
        // dir goes out of scope.
        QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner);
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

#endif

    void refusesWhatIsNoSettingsFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<FileRefusal>("refusal");
#ifdef Q_OS_UNIX
        QTest::newRow("FIFO") << "fifo" << FileRefusal::NotRegularFile;
#endif
        QTest::newRow("folder") << "folder" << FileRefusal::NotRegularFile;
        QTest::newRow("over 1 MB") << "large" << FileRefusal::TooLarge;
    }

    void refusesWhatIsNoSettingsFile()
    {
        QFETCH(QString, kind);
        QFETCH(FileRefusal, refusal);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("ModbusSerial.ini"));
        QByteArray large;
        if (kind == QLatin1String("fifo")) {
#ifdef Q_OS_UNIX
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
#endif
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkdir(path));
        } else {
            // The 15 bytes before the filler take the file just over the limit. Com=3 would show
            // in the result if the file were read all the same.
            large = "[SERIAL]\nCom=3\n" + QByteArray(MaxSettingsFileSize, ';');
            writeAll(path, large);
        }
        // Neither read (a FIFO would block here) nor overwritten.
        const StoredSettings s = readSettings(path);
        QCOMPARE(s.Refusal, refusal);
        // The default and not the 3 from the large file, so nothing of a refused file is used.
        QCOMPARE(s.Com, qint64(1));
        const WriteResult r = writeSettings(path, defaults());
        // Refused differs from Failed: the writer does not try at all and says why in refusal,
        // with the same reason the reader gave.
        QCOMPARE(r.status, WriteStatus::Refused);
        QCOMPARE(r.refusal, refusal);
        const QFileInfo info(path);
        // The large file must be unchanged to the byte. The FIFO and the folder must not have been
        // replaced by a regular file.
        if (kind == QLatin1String("large"))
            QCOMPARE(readAll(path), large);
        else
            QVERIFY(!info.isFile());
        QVERIFY(info.exists());
    }

    void settingsPathFollowsAppData()
    {
        // The variable is changed for the whole process and not set back, so the tests that run
        // later see the last value given here.
        qputenv("APPDATA", m_dir.path().toLocal8Bit());
        QCOMPARE(settingsFilePath(), m_dir.path() + QStringLiteral("/Sorventa/ModbusSerial.ini"));
        ensureSettingsFolder();
        QVERIFY(QDir(m_dir.filePath(QStringLiteral("Sorventa"))).exists());

#ifdef Q_OS_UNIX
        // Unset or empty: the per-user configuration folder, never a drive root.
        qputenv("APPDATA", QByteArray());
        // Pointed into the temporary folder, so that the expected path does not depend on the
        // user's own configuration.
        qputenv("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral("xdg")).toLocal8Bit());
        QCOMPARE(settingsFilePath(), m_dir.filePath(QStringLiteral("xdg")) +
                                         QStringLiteral("/Sorventa/ModbusSerial.ini"));
#endif
    }

    // The one value the window and the link take: the keys as read, in the form they use.
    void normalisedValue_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("expected"); // com baud parity data stop usb rts timeout
        QTest::newRow("defaults") << QByteArray() << "1 9600 N81 1 0 1000";
        // Parity keeps its small letter here too: "even" becomes e.
        QTest::newRow("as written")
            << QByteArray("[SERIAL]\nCom=4\nBaud=19200\nParity=even\nDataBits=7\nStopBits=2\n"
                          "[MODBUS]\nADAPTER=COMPORT\nRTS=auto\nTIMEOUT=250\n")
            << "4 19200 e72 0 2 250";
        // 257 is 256 + 1, so the low byte is 1.
        QTest::newRow("port numbers keep their low byte")
            << QByteArray("[SERIAL]\nCom=257\n[MODBUS]\nRTS=BAS\n") << "1 9600 N81 1 1 1000";
        // Letters are chosen one by one, N, 8 and 1, and an empty adapter counts as USB, so the
        // result equals the defaults.
        QTest::newRow("empty letters take the defaults")
            << QByteArray("[SERIAL]\nParity=\nDataBits=\nStopBits=\n[MODBUS]\nADAPTER=\n")
            << "1 9600 N81 1 0 1000";
    }

    void normalisedValue()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("ModbusSerial.ini"));
        // The file is created even when the row is empty, so the first row reads an empty file and
        // not a missing one.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(ini);
        f.close();
        const Settings v = normalisedSettings(readSettings(path));
        // Putting all the fields into one text lets one comparison cover them, and a failure shows
        // them together.
        const QString got = QStringLiteral("%1 %2 %3%4%5 %6 %7 %8")
                                .arg(v.Com)
                                .arg(v.Baud)
                                .arg(QLatin1Char(v.Parity))
                                .arg(QLatin1Char(v.DataBits))
                                .arg(QLatin1Char(v.StopBits))
                                .arg(int(v.UsbAdapter))
                                .arg(v.RtsMode)
                                .arg(v.Timeout);
        QCOMPARE(got, expected);
    }

    // The echo switch is saved with the serial keys and comes back as it was saved; switched
    // off again, only its own line changes.
    void echoKeyRoundTrip()
    {
        // Starts without the ECHO key, so the first save has to add it and the second has to
        // change it.
        const QString path = writeIni("; site notes\n[SERIAL]\nCom=1\n");
        SavedSettings v = defaults();
        v.Echo = true;
        QVERIFY(writeSettings(path, v));
        const QByteArray on = readAll(path);
        // ECHO ends the serial section, and the blank line before the added [MODBUS] follows
        // directly.
        QVERIFY(on.contains("StopBits=1\nECHO=1\n\n[MODBUS]"));
        QVERIFY(normalisedSettings(readSettings(path)).Echo);
        v.Echo = false;
        QVERIFY(writeSettings(path, v));
        // The expected file is the earlier one with a single character changed, so any other
        // difference fails the comparison.
        QCOMPARE(readAll(path), QByteArray(on).replace("ECHO=1", "ECHO=0"));
        QVERIFY(!normalisedSettings(readSettings(path)).Echo);
    }
};

QTEST_APPLESS_MAIN(tst_Settings)
#include "tst_Settings.moc"
