/*
 * Tests how network port addresses are parsed, shown and used, without opening a connection. Two
 * tables of URLs feed the parser: one checks the parsed fields or the error text, the other the
 * host and port as messages show them. The remaining tests follow a URL further: told apart from a
 * device path, mapped to a COM number, and named in the text of a failed opening. Each test builds
 * its own objects, so none depends on another having run.
 */
#include "serial/NetAddress.h"
#include "serial/OpenFailure.h"
#include "serial/PortMap.h"

#include <QtTest>

using namespace serial;

class tst_NetAddress : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this once to fill the table, then runs parses() for each row. A row streams
    // its values in the order of the columns. Rejected rows carry an empty host and port 0 only to
    // fill their columns: parses() does not compare them.
    void parses_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("rfc2217");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("error"); // a word the error must hold

        QTest::newRow("raw IPv4") << "tcp://10.1.2.3:4001" << true << false << "10.1.2.3" << 4001
                                  << "";
        QTest::newRow("rfc2217 host name")
            << "rfc2217://printer-line-3:2217" << true << true << "printer-line-3" << 2217 << "";
        // The scheme matches in either case, and 1 is the lowest port accepted; "port 0" below
        // tests the value just under it.
        QTest::newRow("scheme in capitals")
            << "RFC2217://gw.example.com:1" << true << true << "gw.example.com" << 1 << "";
        // The brackets belong to the URL, not to the host: [fe80::1] must come out as fe80::1.
        // 65535 is the highest port accepted, and "port too high" tests 65536.
        QTest::newRow("IPv6") << "tcp://[fe80::1]:65535" << true << false << "fe80::1" << 65535
                              << "";
        QTest::newRow("no port") << "tcp://10.1.2.3" << false << false << "" << 0 << "missing";
        // A colon with nothing after it counts as a missing port, not as port 0, which gets the
        // range error instead.
        QTest::newRow("empty port") << "tcp://10.1.2.3:" << false << false << "" << 0 << "missing";
        QTest::newRow("no host") << "tcp://:4001" << false << false << "" << 0 << "host";
        QTest::newRow("port 0") << "tcp://h:0" << false << false << "" << 0 << "range";
        QTest::newRow("port too high") << "tcp://h:65536" << false << false << "" << 0 << "range";
        QTest::newRow("path after port")
            << "tcp://h:4001/x" << false << false << "" << 0 << "nothing may follow";
        QTest::newRow("unknown scheme") << "udp://h:4001" << false << false << "" << 0 << "udp";
        QTest::newRow("user info") << "tcp://me@h:4001" << false << false << "" << 0 << "me@h";
        QTest::newRow("bad IPv6") << "tcp://[zz]:1" << false << false << "" << 0 << "IPv6";
        QTest::newRow("open bracket")
            << "tcp://[fe80::1:1" << false << false << "" << 0 << "bracket";
        QTest::newRow("IPv6 with a scope id")
            << "tcp://[fe80::1%eth0]:4001" << true << false << "fe80::1%eth0" << 4001 << "";
        // Control characters pass neither in a host name nor in a scope id, nor after the port.
        QTest::newRow("line feed after the host")
            << "tcp://127.0.0.1\n:9" << false << false << "" << 0
            << "control character (0Ah) after \"tcp://127.0.0.1\"";
        QTest::newRow("line feed after the port")
            << "tcp://127.0.0.1:9\n"
            << false << false << "" << 0 << "control character (0Ah)";
        // Built from pieces because a plain literal converted to QString would end at the NUL, and
        // the rest of the URL would never reach the parser.
        QTest::newRow("NUL in a scope id")
            << QStringLiteral("tcp://[fe80::1%eth0") + QChar(0) + QStringLiteral("]:9") << false
            << false << "" << 0 << "control character (00h)";
        QTest::newRow("tab in a scope id") << "rfc2217://[fe80::1%a\tb]:9" << false << false << ""
                                           << 0 << "control character (09h)";
    }
    void parses()
    {
        QFETCH(QString, url);
        QFETCH(bool, valid);
        QFETCH(bool, rfc2217);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, error);
        // Holds for the malformed rows too: a bad URL must still be taken for a URL, so that the
        // parser can say what is wrong with it.
        QVERIFY(looksLikeUrl(url));
        QString why;
        const auto a = parseNetAddress(url, &why);
        QCOMPARE(a.has_value(), valid);
        // The QCOMPARE above leaves the function on a mismatch, so the address is dereferenced
        // only when it holds a value.
        if (valid) {
            QCOMPARE(a->protocol == NetAddress::Protocol::Rfc2217, rfc2217);
            QCOMPARE(a->host, host);
            QCOMPARE(int(a->port), port);
        } else {
            // Only part of the message is compared, so its wording may change as long as the
            // telling word stays.
            QVERIFY2(why.contains(error), qPrintable(why));
        }
    }

    // A scope id holds a per cent sign, which must reach the messages as it stands.
    void hostAndPortNamesTheServer_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("shown");
        QTest::newRow("IPv4") << "tcp://10.1.2.3:4001"
                              << "10.1.2.3:4001";
        // The brackets dropped in parsing come back here; without them the port would read as one
        // more group of the address.
        QTest::newRow("IPv6") << "tcp://[fe80::1]:2217"
                              << "[fe80::1]:2217";
        QTest::newRow("scope id by number") << "tcp://[::1%1]:9"
                                            << "[::1%1]:9";
        QTest::newRow("scope id by name") << "rfc2217://[fe80::1%eth0]:2"
                                          << "[fe80::1%eth0]:2";
    }
    void hostAndPortNamesTheServer()
    {
        QFETCH(QString, url);
        QFETCH(QString, shown);
        const auto a = parseNetAddress(url);
        QVERIFY(a);
        QCOMPARE(a->hostAndPort(), shown);
    }

    void devicePathsAreNoUrls()
    {
        QVERIFY(!looksLikeUrl(QStringLiteral("/dev/ttyUSB0")));
        // Holding "://" is not enough to make a URL: this is a file path with those characters in
        // the middle.
        QVERIFY(!looksLikeUrl(QStringLiteral("/tmp/odd://name")));
        QVERIFY(!looksLikeUrl(QStringLiteral("COM3")));
    }

    // [Ports] may name servers: listed and shown with their URL; a malformed one is not
    // offered, and nothing on the disk is looked at for either.
    void portMapTakesUrls()
    {
        // The callback returns a fixed list, so the result does not hang on the devices of the
        // machine running the test.
        PortMap map([] { return QStringList{PortMap::blockDevice(33)}; });
        map.setOverrides({{120, QStringLiteral("tcp://10.1.2.3:4001")},
                          {121, QStringLiteral("rfc2217://printer-line-3:2217")},
                          {122, QStringLiteral("tcp://10.1.2.3")}});
        QVERIFY(map.PortAvailable(120));
        QVERIFY(map.PortAvailable(121));
        QVERIFY(!map.PortAvailable(122));
        QCOMPARE(map.itemText(120), QStringLiteral("COM120  tcp://10.1.2.3:4001"));
        QCOMPARE(map.devicePath(121), QStringLiteral("rfc2217://printer-line-3:2217"));
        // The reverse lookup: the URL text leads back to the number it was configured under.
        QCOMPARE(map.numberOf(QStringLiteral("tcp://10.1.2.3:4001")), 120);
        // Given on the command line, a URL gets a free number for the run.
        QCOMPARE(map.adoptDevice(QStringLiteral("tcp://10.9.9.9:4001")), 113);
        QVERIFY(map.PortAvailable(113));
    }

    // A network port's failure names the server and no local program holding a device.
    void openFailureOfANetworkPort()
    {
        const QString url = QStringLiteral("tcp://127.0.0.1:9");
        const QString reason = QStringLiteral("127.0.0.1:9 refused the connection");
        const OpenDiagnosis d = diagnoseOpenFailure(url, reason);
        QCOMPARE(d.problem, OpenProblem::Network);
        QVERIFY(d.holders.isEmpty());
        const QString text = openFailureText(120, url, reason, d);
        // Fixes the order of the first three lines: title, URL, reason. The checks below leave
        // open where the advice stands.
        QVERIFY2(text.startsWith(QStringLiteral("Com120 Port Error\n") + url + QLatin1Char('\n') +
                                 reason),
                 qPrintable(text));
        QVERIFY2(!text.contains(QStringLiteral("Another program")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("\"Com port\" menu")), qPrintable(text));
    }
};

// Creates no application object, so tests that need an event loop do not belong in this class.
QTEST_APPLESS_MAIN(tst_NetAddress)
#include "tst_NetAddress.moc"
