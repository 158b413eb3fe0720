#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <csv.h>

// Rows of fields as an RFC 4180 parser (libcsv) in strict mode reads them.
struct CsvRows
{
    QList<QStringList> rows;
    QStringList current;
    bool ok = false;

    explicit CsvRows(const QByteArray& data)
    {
        csv_parser p{};
        csv_init(&p, CSV_STRICT | CSV_STRICT_FINI);
        csv_set_space_func(&p, [](unsigned char) { return 0; });
        const size_t used = csv_parse(&p, data.constData(), size_t(data.size()), field, row, this);
        ok = used == size_t(data.size()) && csv_fini(&p, field, row, this) == 0;
        csv_free(&p);
    }
    static void field(void* s, size_t len, void* self)
    {
        static_cast<CsvRows*>(self)->current
            << QString::fromUtf8(static_cast<const char*>(s), qsizetype(len));
    }
    static void row(int, void* self)
    {
        auto* me = static_cast<CsvRows*>(self);
        me->rows << me->current;
        me->current.clear();
    }
};
