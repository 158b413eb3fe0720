#include "IniSettings.h"

#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>

#include <SimpleIni.h>

#include <string>

namespace settings {

namespace {

const char kSerial[] = "SERIAL";
const char kModbus[] = "MODBUS";
const char kDev[] = "Dev";
const char kPorts[] = "Ports";

// CSimpleIniA matches sections and keys without regard to case; spaces around '='
// are not written, so every line stays Key=Value.
struct Ini
{
    CSimpleIniA ini{false, false, false};
    Ini() { ini.SetSpaces(false); }

    bool load(const QString& path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const QByteArray data = file.readAll();
        return ini.LoadData(data.constData(), size_t(data.size())) >= 0;
    }

    std::optional<QString> value(const char* section, const char* key) const
    {
        const char* v = ini.GetValue(section, key, nullptr);
        if (!v)
            return std::nullopt;
        return QString::fromLocal8Bit(v);
    }

    QString text(const char* section, const char* key, const QString& fallback) const
    {
        return value(section, key).value_or(fallback);
    }

    qint64 integer(const char* section, const char* key, qint64 fallback) const
    {
        const auto v = value(section, key);
        if (!v)
            return fallback;
        return parseIniInteger(*v).value_or(fallback);
    }

    bool boolean(const char* section, const char* key, bool fallback) const
    {
        return integer(section, key, fallback ? 1 : 0) != 0;
    }

    void set(const char* section, const char* key, const QString& value)
    {
        ini.SetValue(section, key, value.toLocal8Bit().constData());
    }
};

} // namespace

std::optional<qint64> parseIniInteger(const QString& text)
{
    static const QRegularExpression re(
        QStringLiteral("^\\s*([+-]?)(?:(\\d+)|(?:0[xX]|\\$)([0-9A-Fa-f]+))\\s*$"));
    const auto m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    bool ok = false;
    qint64 v = m.captured(2).isEmpty() ? m.captured(3).toLongLong(&ok, 16)
                                       : m.captured(2).toLongLong(&ok, 10);
    if (!ok || v > 0xFFFFFFFFLL)
        return std::nullopt;
    return m.captured(1) == QLatin1String("-") ? -v : v;
}

StoredSettings readSettings(const QString& path)
{
    StoredSettings s;
    Ini f;
    if (!f.load(path))
        return s;
    s.Com = f.integer(kSerial, "Com", s.Com);
    s.Baud = f.integer(kSerial, "Baud", s.Baud);
    s.Parity = f.text(kSerial, "Parity", s.Parity);
    s.DataBits = f.text(kSerial, "DataBits", s.DataBits);
    s.StopBits = f.text(kSerial, "StopBits", s.StopBits);
    s.Adapter = f.text(kModbus, "ADAPTER", s.Adapter).toUpper();
    s.Rts = f.text(kModbus, "RTS", s.Rts).toUpper();
    s.ByteOrder = f.boolean(kModbus, "BYTEORDER", s.ByteOrder);
    s.DevEnable = f.boolean(kDev, "Enable", s.DevEnable);
    const qint64 timeout = f.integer(kModbus, "TIMEOUT", DefaultReplyTimeout);
    s.Timeout = timeout >= MinReplyTimeout && timeout <= MaxReplyTimeout ? int(timeout)
                                                                         : DefaultReplyTimeout;

    CSimpleIniA::TNamesDepend keys;
    f.ini.GetAllKeys(kPorts, keys);
    static const QRegularExpression comKey(QStringLiteral("^COM(\\d{1,3})$"),
                                           QRegularExpression::CaseInsensitiveOption);
    for (const auto& k : keys) {
        const auto m = comKey.match(QString::fromLocal8Bit(k.pItem));
        const int n = m.hasMatch() ? m.captured(1).toInt() : 0;
        const QString target = f.text(kPorts, k.pItem, {}).trimmed();
        if (n >= 1 && n <= 255 && !target.isEmpty())
            s.Ports.insert(n, target);
    }
    return s;
}

bool writeSettings(const QString& path, const SavedSettings& v)
{
    Ini f;
    // Start from what is there so that [Ports], other sections and comments survive.
    if (QFile::exists(path) && !f.load(path))
        return false;
    f.set(kSerial, "Com", QString::number(v.Com));
    f.set(kSerial, "Baud", QString::number(v.Baud));
    f.set(kSerial, "Parity", QString(QLatin1Char(v.Parity)));
    f.set(kSerial, "DataBits", QString(QLatin1Char(v.DataBits)));
    f.set(kSerial, "StopBits", QString(QLatin1Char(v.StopBits)));
    f.set(kModbus, "ADAPTER", v.UsbAdapter ? QStringLiteral("USB") : QStringLiteral("COMPORT"));
    f.set(kModbus, "RTS", rtsModeText(v.RtsMode));
    f.set(kModbus, "BYTEORDER", v.ByteOrder ? QStringLiteral("1") : QStringLiteral("0"));
    f.set(kModbus, "TIMEOUT", QString::number(v.Timeout));
    f.set(kDev, "Enable", v.DevEnable ? QStringLiteral("1") : QStringLiteral("0"));

    std::string out;
    if (f.ini.Save(out) < 0)
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(out.data(), qint64(out.size()));
    return file.commit();
}

char firstChar(const QString& value, char fallback)
{
    if (value.isEmpty())
        return fallback;
    const QChar c = value.at(0);
    return c.unicode() < 0x80 ? char(c.unicode()) : '?';
}

bool isUsbAdapter(const QString& upperValue)
{
    return upperValue.isEmpty() || upperValue.startsWith(QLatin1Char('U'));
}

int rtsModeFromText(const QString& upperValue)
{
    if (upperValue == QLatin1String("UP") || upperValue == QLatin1String("HAUT"))
        return 0;
    if (upperValue == QLatin1String("DOWN") || upperValue == QLatin1String("BAS"))
        return 1;
    return 2;
}

QString rtsModeText(int mode)
{
    switch (mode) {
    case 0:
        return QStringLiteral("UP");
    case 1:
        return QStringLiteral("DOWN");
    default:
        return QStringLiteral("AUTO");
    }
}

} // namespace settings
