/*
 * Puts messages and questions to the operator. Each method first looks for a function set in
 * m_services and uses its answer; with none set it runs a modal Qt dialog over m_parent.
 */
#include "app/WindowServices.h"

#include "app/Application.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

void OperatorDialogs::tell(bool critical, const QString& text) const
{
    const QString title = QString::fromLatin1(kApplicationTitle);
    // The function gets title and text alone; critical only picks the icon of the Qt box.
    if (m_services.showMessage) {
        m_services.showMessage(title, text);
        return;
    }
    QMessageBox box(critical ? QMessageBox::Critical : QMessageBox::Information, title, text,
                    QMessageBox::Ok, m_parent);
    // Without this Qt guesses the format, and text that looks like HTML would be rendered instead
    // of shown as it is.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

std::optional<int> OperatorDialogs::askNumber(const NumberQuestion& q) const
{
    std::optional<int> chosen;
    if (m_services.askNumber) {
        chosen = m_services.askNumber(q);
    } else {
        QInputDialog dialog(m_parent);
        dialog.setObjectName(q.objectName);
        dialog.setWindowTitle(q.title);
        dialog.setInputMode(QInputDialog::IntInput);
        dialog.setLabelText(q.label);
        dialog.setIntRange(q.min, q.max);
        dialog.setIntStep(q.step);
        dialog.setIntValue(q.current);
        if (dialog.exec() == QDialog::Accepted)
            chosen = dialog.intValue();
    }
    // Picking the current number again counts as no change. After a cancel chosen is empty,
    // compares unequal and is returned empty.
    if (chosen == q.current)
        return std::nullopt;
    return chosen;
}

QString OperatorDialogs::askSaveFile(const QString& caption, const QString& suggested,
                                     const QString& filters, QString* selectedFilter,
                                     QWidget* parent) const
{
    if (m_services.chooseSaveFile)
        return m_services.chooseSaveFile(caption, suggested, filters, selectedFilter);
    return QFileDialog::getSaveFileName(parent ? parent : m_parent, caption, suggested, filters,
                                        selectedFilter);
}
