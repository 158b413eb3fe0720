/*
 * Checks how the window's contents are saved between runs and read back. Most tests build a
 * Session, write it with writeSession, read it with readSession and compare; others put hand-made
 * bytes in the file and check which fields fall back to the defaults passed in. All of them share
 * one temporary folder and one file name, so init() clears the file before each test and each data
 * row. The last test needs no file: it checks how a saved window rectangle is moved onto the
 * screens that exist now.
 */
#include "TestFiles.h"
#include "settings/Session.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using settings::Session;

namespace {

// Defaults as a window would hand them over: its design's contents.
Session designDefaults()
{
    // Each text set here differs from the one everyFieldSet() gives the same field, so a value
    // that was lost and replaced by its default shows up in a comparison.
    Session s;
    s.printerAMessage =
        QStringLiteral("Sent Data to Printer A\\n\n\\J \\H\\n\nHello \\U\\n\n\\u\\n");
    s.slaveA = QStringLiteral("1");
    s.slaveB = QStringLiteral("2");
    s.userField1 = QStringLiteral("Customer Name");
    s.commandValue = QStringLiteral("4");
    s.sizeEdit = QStringLiteral("5");
    return s;
}

// Every field away from its default, with the texts that a line-oriented file finds hard.
Session everyFieldSet()
{
    Session s;
    // The \\x01 is typed text, a backslash and letters, and must not come back as a control
    // character. The line breaks, the tab and the blank at the end have to survive as well.
    s.printerAMessage = QStringLiteral("\\x01\\x10 first\n  indented\ttab \n\nlast ");
    // Text that looks like the file's own syntax: a comment sign, a section header, a key with a
    // value, quotes and a carriage return.
    s.printerBMessage = QStringLiteral(" =;#[Dev]\r\nEnable=1\\\\n \"quoted\" <<<END");
    // Two-, three- and four-byte UTF-8 characters, the last a surrogate pair in a QString, then
    // control characters and a single backslash at the very end, where an escape would normally go
    // on.
    s.rawMessage = QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8 \xc2\xa0nbsp\n") +
                   QChar(0x01) + QChar(0x7f) + QStringLiteral("\\");
    // The address fields are text, so $1F and -7 come back as typed and not as numbers.
    s.slaveA = QStringLiteral("$1F");
    s.slaveB = QStringLiteral("-7");
    s.userField1 = QStringLiteral("  ");
    s.userField2 = QStringLiteral("\"Quoted field\"");
    s.commandError = true;
    s.commandValue = QStringLiteral("99");
    s.lengthError = true;
    s.sizeEdit = QStringLiteral("0x2");
    s.checksumError = true;
    s.asciiMode = true;
    s.timestamps = true;
    // The lowest interval that is accepted; aBadValueKeepsItsDefaultOnly shows 49 being refused.
    s.repeatInterval = 50;
    s.silenceGap = 7;
    s.geometry = QRect(-30, 12, 900, 640);
    s.maximized = true;
    // One pane may be folded to 0. Only a list in which all the sizes are zero is refused when
    // read.
    s.splitterSizes = {321, 0};
    s.checklistGeometry = QRect(40, -5, 700, 500);
    return s;
}

// Saves and reports the writer's error text on failure. It must return void, because QVERIFY2
// leaves the function with a plain return; the failure is recorded, but the calling test goes on.
void written(const QString& path, const Session& s)
{
    const auto error = settings::writeSession(path, s);
    QVERIFY2(!error, qPrintable(error.value_or(QString())));
}

} // namespace

class tst_Session : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString path() const { return m_dir.filePath(QStringLiteral("Session.ini")); }

private Q_SLOTS:
    // Runs before every test function and every data row. Removing a file that is not there just
    // fails, and that result is ignored.
    void init() { QFile::remove(path()); }

    void besideTheSettingsFile()
    {
        // Only the file name changes; the folder of the settings file is kept.
        QCOMPARE(
            settings::sessionFilePath(QStringLiteral("/home/u/.config/Sorventa/ModbusSerial.ini")),
            QStringLiteral("/home/u/.config/Sorventa/Session.ini"));
    }

    void roundTripOfEveryField()
    {
        const Session s = everyFieldSet();
        written(path(), s);
        // Read over other defaults, so that a field missing from the file would come back with the
        // wrong value.
        const Session back = settings::readSession(path(), designDefaults());
        QCOMPARE(back.printerAMessage, s.printerAMessage);
        QCOMPARE(back.printerBMessage, s.printerBMessage);
        QCOMPARE(back.rawMessage, s.rawMessage);
        QCOMPARE(back.userField1, s.userField1);
        QCOMPARE(back.userField2, s.userField2);
        QCOMPARE(back.geometry, s.geometry);
        QCOMPARE(back.splitterSizes, s.splitterSizes);
        // Covers the fields not compared above. The single comparisons come first because they
        // print both values, while this one can only say that something differs.
        QVERIFY(back == s);

        // Written again unchanged: the file is stable, one key per line, UTF-8 text.
        const QByteArray first = readAll(path());
        written(path(), back);
        QCOMPARE(readAll(path()), first);
        QVERIFY(first.contains("Interval=50\n"));
        QVERIFY(first.contains(QString::fromUtf8("caf\xc3\xa9").toUtf8()));
        // printerBMessage holds a carriage return, so it must have been written in some escaped
        // form.
        QVERIFY(!first.contains('\r'));
    }

    // Characters that decoders, trimmers and editors like to take for something else come
    // back as typed: a byte-order mark, line and paragraph separators, a next-line control.
    void unusualCharactersComeBackAsTyped_data()
    {
        QTest::addColumn<QString>("text");
        // Decoders tend to swallow U+FEFF at the start of a text as a byte-order mark.
        QTest::newRow("leading U+FEFF") << QStringLiteral("\uFEFFHello");
        QTest::newRow("U+FEFF alone") << QStringLiteral("\uFEFF");
        QTest::newRow("U+FEFF inside and last") << QStringLiteral("a\uFEFFb\uFEFF");
        QTest::newRow("U+2028 and U+2029")
            << QStringLiteral("\u2028first\u2028second\u2029third\u2028");
        QTest::newRow("U+0085") << QStringLiteral("\u0085next\u0085");
    }

    void unusualCharactersComeBackAsTyped()
    {
        QFETCH(QString, text);
        Session s = designDefaults();
        s.printerAMessage = text;
        // The same text goes through a message field and through a short one-line field.
        s.slaveB = text;
        written(path(), s);
        // One value per line, whatever the editor takes for a line end.
        for (const char* lineEnd : {"\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"})
            QVERIFY(!readAll(path()).contains(lineEnd));
        // The defaults are an empty Session, so the text can have come only from the file.
        const Session back = settings::readSession(path(), Session{});
        QCOMPARE(back.printerAMessage, text);
        QCOMPARE(back.slaveB, text);
    }

    void withoutWindowPlaceTheDefaultsStay()
    {
        // An unset geometry and an empty splitter list mean that no place is known. Reading such a
        // file takes both from the defaults, while the other fields still come from the file.
        Session s = everyFieldSet();
        s.geometry.reset();
        s.splitterSizes.clear();
        written(path(), s);
        Session defaults = designDefaults();
        defaults.geometry = QRect(1, 2, 3, 4);
        defaults.splitterSizes = {5, 6};
        const Session back = settings::readSession(path(), defaults);
        QCOMPARE(back.geometry, defaults.geometry);
        QCOMPARE(back.splitterSizes, defaults.splitterSizes);
        QCOMPARE(back.printerBMessage, s.printerBMessage);
    }

    void missingUnreadableOrDamagedGivesTheDefaults_data()
    {
        // empty: no file; "<dir>": a folder; "<fifo>": a FIFO nobody writes to
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("missing") << QByteArray();
        QTest::newRow("a folder in its place") << QByteArray("<dir>");
#ifdef Q_OS_UNIX
        QTest::newRow("a FIFO in its place") << QByteArray("<fifo>");
#endif
        // Begins with the PNG signature and goes on with lines that would be valid. SlaveA=9 must
        // not be picked up from a file that is damaged elsewhere; the default is 1.
        QTest::newRow("a picture") << QByteArray("\x89PNG\r\n\x1a\n[Fields]\nSlaveA=9\n");
        // The length is given because the constructor would otherwise stop at the NUL: 9 + 9 + 2 +
        // 9 = 29 bytes.
        QTest::newRow("NUL inside") << QByteArray("[Fields]\nSlaveA=9\n\0\nSlaveB=8\n", 29);
        // A lone e9 byte is Latin-1 for an accented e and is not valid UTF-8.
        QTest::newRow("not UTF-8") << QByteArray("[Fields]\nSlaveA=9\nUserEdit1=caf\xe9\n");
        QTest::newRow("far too large")
            << QByteArray("[Fields]\nSlaveA=9\n;") + QByteArray(5 * 1024 * 1024, 'x');
        // A single line end, because an empty content column already stands for a missing file.
        QTest::newRow("empty file") << QByteArray("\n");
    }

    void missingUnreadableOrDamagedGivesTheDefaults()
    {
        QFETCH(QByteArray, content);
        if (content == "<dir>")
            QVERIFY(QDir().mkpath(path()));
#ifdef Q_OS_UNIX
        else if (content == "<fifo>")
            QCOMPARE(::mkfifo(QFile::encodeName(path()).constData(), 0600), 0);
#endif
        else if (!content.isEmpty())
            writeAll(path(), content);
        // A FIFO would block a plain open until something writes to it.
        const Session back = settings::readSession(path(), designDefaults());
        // QFile::remove in init() does not delete a folder, so the folder row cleans up here,
        // before a check can leave the function. For the other rows the call fails without effect.
        QDir().rmdir(path());
        QVERIFY(back == designDefaults());
    }

    void aBadValueKeepsItsDefaultOnly_data()
    {
        QTest::addColumn<QByteArray>("lines");
        QTest::addColumn<QString>("field"); // the one field that keeps its default
        QTest::newRow("unknown escape")
            << QByteArray("[Fields]\nUserEdit1=a\\qb\n") << "userField1";
        QTest::newRow("cut escape") << QByteArray("[Fields]\nUserEdit1=ab\\\n") << "userField1";
        QTest::newRow("short hex escape")
            << QByteArray("[Fields]\nUserEdit1=a\\x4\n") << "userField1";
        // Intervals run from 50 to 60000. A value outside is not moved to the nearer limit but
        // replaced by the default.
        QTest::newRow("interval below 50") << QByteArray("[Repeat]\nInterval=49\n") << "interval";
        QTest::newRow("interval above 60000")
            << QByteArray("[Repeat]\nInterval=60001\n") << "interval";
        QTest::newRow("interval not a number")
            << QByteArray("[Repeat]\nInterval=fast\n") << "interval";
        QTest::newRow("silence gap 0") << QByteArray("[Replies]\nSilenceGap=0\n") << "silence";
        QTest::newRow("silence gap above 10000")
            << QByteArray("[Replies]\nSilenceGap=10001\n") << "silence";
        // The test sets the default to true, so reading "yes" as 0 and switching the field off
        // would be noticed.
        QTest::newRow("switch not a number")
            << QByteArray("[Log]\nTimestamps=yes\n") << "timestamps";
        // A rectangle needs all four of its keys; one that is missing or bad discards the other
        // three too.
        QTest::newRow("width missing")
            << QByteArray("[Window]\nX=1\nY=2\nHeight=3\n") << "geometry";
        QTest::newRow("zero height")
            << QByteArray("[Window]\nX=1\nY=2\nWidth=3\nHeight=0\n") << "geometry";
        QTest::newRow("absurd position")
            << QByteArray("[Window]\nX=99999999\nY=2\nWidth=3\nHeight=4\n") << "geometry";
        QTest::newRow("splitter not numbers")
            << QByteArray("[Window]\nSplitter1=a,b\n") << "splitter";
        QTest::newRow("splitter negative")
            << QByteArray("[Window]\nSplitter1=100,-1\n") << "splitter";
        QTest::newRow("splitter all zero") << QByteArray("[Window]\nSplitter1=0,0\n") << "splitter";
        QTest::newRow("checklist without its height")
            << QByteArray("[Checklist]\nX=1\nY=2\nWidth=3\n") << "checklist";
    }

    void aBadValueKeepsItsDefaultOnly()
    {
        QFETCH(QByteArray, lines);
        QFETCH(QString, field);
        // Good values around the bad one are still taken.
        writeAll(path(), "[Fields]\nSlaveB=77\n[Log]\nAsciimode=1\n" + lines +
                             "\n[Developer]\nSizeEdit=3\n");
        Session defaults = designDefaults();
        defaults.geometry = QRect(10, 20, 30, 40);
        defaults.splitterSizes = {7, 8};
        defaults.checklistGeometry = QRect(1, 2, 3, 4);
        defaults.timestamps = true;
        // The defaults for places and sizes differ from every value in the rows, so a
        // half-accepted rectangle or list cannot pass as the default.
        const Session back = settings::readSession(path(), defaults);
        QCOMPARE(back.slaveB, QStringLiteral("77"));
        QCOMPARE(back.asciiMode, true);
        QCOMPARE(back.sizeEdit, QStringLiteral("3"));
        // Picks the comparison by the row's field name. The last branch takes every name not
        // listed, so a new kind of row needs its own branch above it.
        if (field == QLatin1String("userField1"))
            QCOMPARE(back.userField1, defaults.userField1);
        else if (field == QLatin1String("interval"))
            QCOMPARE(back.repeatInterval, settings::DefaultRepeatInterval);
        else if (field == QLatin1String("silence"))
            QCOMPARE(back.silenceGap, settings::DefaultSilenceGap);
        else if (field == QLatin1String("timestamps"))
            QCOMPARE(back.timestamps, true);
        else if (field == QLatin1String("geometry"))
            QCOMPARE(back.geometry, defaults.geometry);
        else if (field == QLatin1String("checklist"))
            QCOMPARE(back.checklistGeometry, defaults.checklistGeometry);
        else
            QCOMPARE(back.splitterSizes, defaults.splitterSizes);
    }

    void handEditedFileIsRead()
    {
        // Keys match without regard to case; blanks around '=' and a BOM are harmless.
        writeAll(path(), "\xef\xbb\xbf; by hand\n[fields]\nslavea = 5\n[REPEAT]\nINTERVAL=0x64\n");
        // INTERVAL=0x64 is hexadecimal for 100, which lies within the accepted range.
        const Session back = settings::readSession(path(), designDefaults());
        QCOMPARE(back.slaveA, QStringLiteral("5"));
        QCOMPARE(back.repeatInterval, 100);
    }

    void aFailedWriteLeavesTheOldFile()
    {
        written(path(), everyFieldSet());
        const QByteArray before = readAll(path());
        // The folder is gone: nothing can be written there.
        const QString missing = m_dir.filePath(QStringLiteral("gone/Session.ini"));
        // writeSession returns an error text on failure and an empty optional on success.
        QVERIFY(settings::writeSession(missing, designDefaults()).has_value());
        QVERIFY(!QFile::exists(missing));
        // The target is a folder: the write fails and leaves it, and nothing beside it.
        const QString folder = m_dir.filePath(QStringLiteral("folder"));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(settings::writeSession(folder, designDefaults()).has_value());
        QVERIFY(QFileInfo(folder).isDir());
        QCOMPARE(readAll(path()), before);
        // No second file may remain beside the good one. This also relies on the other tests
        // leaving no files in the shared folder.
        QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files),
                 QStringList{QStringLiteral("Session.ini")});
    }

    void fitOnScreens_data()
    {
        QTest::addColumn<QRect>("window");
        QTest::addColumn<QList<QRect>>("screens");
        QTest::addColumn<QRect>("expected");
        const QRect hd(0, 0, 1920, 1080);
        const QRect right(1920, 0, 1280, 1024);
        QTest::newRow("on the screen")
            << QRect(100, 100, 825, 541) << QList<QRect>{hd} << QRect(100, 100, 825, 541);
        // 1920 - 1800 = 120 columns of the window are still on the screen, enough to leave it
        // where it is.
        QTest::newRow("mostly off to the right, top edge still there")
            << QRect(1800, 100, 825, 541) << QList<QRect>{hd} << QRect(1800, 100, 825, 541);
        QTest::newRow("on the second screen")
            << QRect(2000, 50, 825, 541) << QList<QRect>{hd, right} << QRect(2000, 50, 825, 541);
        // Pushed left until it fits: 1920 - 825 = 1095. The height on the screen is unchanged.
        QTest::newRow("second screen removed")
            << QRect(2000, 50, 825, 541) << QList<QRect>{hd} << QRect(1095, 50, 825, 541);
        QTest::newRow("above every screen")
            << QRect(300, -600, 825, 541) << QList<QRect>{hd} << QRect(300, 0, 825, 541);
        // -530 + 541 leaves 11 rows at the screen's top, but the window's top edge is out of
        // reach, so it moves down to 0.
        QTest::newRow("only the bottom shows")
            << QRect(300, -530, 825, 541) << QList<QRect>{hd} << QRect(300, 0, 825, 541);
        // Too large for the screen, so it is also shrunk to the screen's size.
        QTest::newRow("far away, larger than the screen")
            << QRect(-9000, 9000, 2500, 1500) << QList<QRect>{hd, right} << QRect(0, 0, 1920, 1080);
        // The second screen ends at 1920 + 1280 = 3200, so the left edge becomes 3200 - 800 =
        // 2400. From 300 the 600 rows still fit into 1024.
        QTest::newRow("nearest of two screens")
            << QRect(4000, 300, 800, 600) << QList<QRect>{hd, right} << QRect(2400, 300, 800, 600);
        // Without a screen to measure against, the rectangle is returned as it is.
        QTest::newRow("no screen known")
            << QRect(-5000, 0, 800, 600) << QList<QRect>{} << QRect(-5000, 0, 800, 600);
    }

    void fitOnScreens()
    {
        QFETCH(QRect, window);
        QFETCH(QList<QRect>, screens);
        QFETCH(QRect, expected);
        QCOMPARE(settings::fitOnScreens(window, screens), expected);
    }
};

// No application object is made; everything tested here runs without one.
QTEST_APPLESS_MAIN(tst_Session)
#include "tst_Session.moc"
