#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#if __has_include(<csv.h>)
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
#else
// Where libcsv is missing (MinGW has none), a strict RFC 4180 reader with libcsv's conduct in
// the CsvRows above: CR, LF or CR-LF end a row, empty lines are no rows, spaces are kept, and
// a quote that does not open or close a field is an error, as is one left open at the end.
struct CsvRows
{
    QList<QStringList> rows;
    bool ok = false;

    explicit CsvRows(const QByteArray& data)
    {
        QStringList row;
        QByteArray field;
        bool quoted = false;  // inside a quoted field
        bool closed = false;  // a quoted field has just closed
        bool started = false; // the row has a field or a separator
        const auto endField = [&] {
            row << QString::fromUtf8(field);
            field.clear();
            closed = false;
        };
        for (qsizetype i = 0; i < data.size(); ++i) {
            const char c = data.at(i);
            if (quoted) {
                if (c != '"') {
                    field += c;
                } else if (i + 1 < data.size() && data.at(i + 1) == '"') {
                    field += data.at(++i);
                } else {
                    quoted = false;
                    closed = true;
                }
            } else if (c == ',') {
                endField();
                started = true;
            } else if (c == '\r' || c == '\n') {
                if (started || closed || !field.isEmpty()) {
                    endField();
                    rows << row;
                    row.clear();
                }
                started = false;
            } else if (c == '"') {
                if (!field.isEmpty() || closed)
                    return;
                quoted = true;
                started = true;
            } else {
                if (closed)
                    return;
                field += c;
                started = true;
            }
        }
        if (quoted)
            return;
        if (started || closed || !field.isEmpty()) {
            endField();
            rows << row;
        }
        ok = true;
    }
};
#endif
