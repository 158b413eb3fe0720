#include "message/MessOEMMemo.h"

#include <QFont>
#include <QTextBlock>
#include <QTextDocument>

TMessOEMMemo::TMessOEMMemo(QWidget* parent)
    : QPlainTextEdit(parent), Counter(0), m_environment(message::Environment::system())
{
    QFont font(QStringLiteral("Courier New"), 8);
    // Liberation Mono has the metrics of Courier New and ships with the desktop
    font.setFamilies({QStringLiteral("Courier New"), QStringLiteral("Liberation Mono")});
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    setFont(font);

    // Lines must stay as the operator broke them: a wrapped line would look like two
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

QStringList TMessOEMMemo::lines() const
{
    // toPlainText() would turn a no-break space into a plain one, which changes its byte
    QStringList result;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        result += block.text().split(QChar::LineSeparator);
    return result;
}

message::CompileResult TMessOEMMemo::CompileMessage(qint32& byteCount, const QString& user1,
                                                    const QString& user2, qint32& counter,
                                                    message::Buffer& buffer)
{
    return compile(&message::compileMessage, byteCount, user1, user2, counter, buffer);
}

message::CompileResult TMessOEMMemo::CompileWithLength(qint32& byteCount, const QString& user1,
                                                       const QString& user2, qint32& counter,
                                                       message::Buffer& buffer)
{
    return compile(&message::compileWithLength, byteCount, user1, user2, counter, buffer);
}

message::CompileResult TMessOEMMemo::compile(Compiler compiler, qint32& byteCount,
                                             const QString& user1, const QString& user2,
                                             qint32& counter, message::Buffer& buffer)
{
    // The box counts with the caller's counter and hands every step back to it.
    Counter = counter;
    const message::CompileResult result =
        compiler(lines(), user1, user2, Counter, buffer, m_environment);
    counter = Counter;
    byteCount = result.byteCount;
    return result;
}

void TMessOEMMemo::setEnvironment(message::Environment env)
{
    m_environment = std::move(env);
}
