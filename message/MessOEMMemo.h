#pragma once

#include "message/MessageCompiler.h"

#include <QPlainTextEdit>

// A message box: the operator's text in the escape language, compiled on demand
class TMessOEMMemo : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit TMessOEMMemo(QWidget* parent = nullptr);

    // Value of \C and \c; overwritten from the caller's counter at each compilation
    qint32 Counter;

    message::CompileResult CompileMessage(qint32& byteCount, const QString& user1,
                                          const QString& user2, qint32& counter,
                                          message::Buffer& buffer);
    message::CompileResult CompileWithLength(qint32& byteCount, const QString& user1,
                                             const QString& user2, qint32& counter,
                                             message::Buffer& buffer);

    void setEnvironment(message::Environment env);

    // The lines as the operator broke them, with the characters exactly as typed
    QStringList lines() const;

private:
    using Compiler = message::CompileResult (*)(const QStringList&, const QString&, const QString&,
                                                qint32&, message::Buffer&,
                                                const message::Environment&);
    message::CompileResult compile(Compiler compiler, qint32& byteCount, const QString& user1,
                                   const QString& user2, qint32& counter, message::Buffer& buffer);

    message::Environment m_environment;
};
