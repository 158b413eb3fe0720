#pragma once

#include "buslink/PrinterFinder.h"

#include <QDialog>
#include <QElapsedTimer>

#include <functional>

#include <memory>
#include <optional>

QT_BEGIN_NAMESPACE
namespace Ui {
class FinderDialog;
}
QT_END_NAMESPACE

class QPushButton;

namespace buslink {
class Link;
}

// "Serie" > "Find printers...": what to try, the scan's progress and what answered. The
// scanning itself is buslink::PrinterFinder's, over the window's link; this dialog reads its
// controls into a plan and shows what the finder reports. Modal, so that nothing else goes
// out on the port while it scans.
class FinderDialog : public QDialog
{
    Q_OBJECT

public:
    explicit FinderDialog(buslink::Link& link, QWidget* parent = nullptr);
    ~FinderDialog() override;

    // Before each opening: the captions of the current rate and parity, the estimate.
    void prepare();
    bool scanning() const { return m_finder->running(); }
    buslink::PrinterFinder& finder() const { return *m_finder; }
    Ui::FinderDialog* ui() const { return m_ui.get(); }
    // The plan the controls describe, over the link's line.
    buslink::FinderPlan plan() const;

    // Starts the scan; false (and the reason under the progress bar) when it cannot start.
    bool startScan();

    // Where "Export CSV..." saves (caption, suggested path, filters; empty: cancelled), and
    // how it tells a failure (title, text): the window's own dialogs.
    using ChooseFile = std::function<QString(const QString&, const QString&, const QString&)>;
    using ShowMessage = std::function<void(const QString&, const QString&)>;
    void setFileServices(ChooseFile choose, ShowMessage show);
    // The finds so far as `--scan --format csv` writes them, through the checked writer; the
    // reason when it fails.
    std::optional<QString> exportTo(const QString& path) const;

Q_SIGNALS:
    // "Use for Printer A/B" (printerB) on a find, once no scan runs any more.
    void useFind(const buslink::FinderFind& find, bool printerB);

public Q_SLOTS:
    // Closing cancels a scan; the port goes back to its line once the try on it has settled.
    void reject() override;

private:
    // The captions of the current rate and parity, the estimate, and Start.
    void showCurrentLine();
    void showEstimate();
    void setRunning(bool running);
    void onTrying(const buslink::FinderTry& attempt);
    void onFound(const buslink::FinderFind& find);
    void onFinished(buslink::PrinterFinder::End end);
    void use(bool printerB);
    void selectionChanged();
    void setProgressText(const QString& text);
    void exportClicked();

    std::unique_ptr<Ui::FinderDialog> m_ui;
    buslink::Link& m_link;
    buslink::PrinterFinder* m_finder;
    QElapsedTimer m_elapsed;
    qint64 m_lastTry = -1;
    // "Use for Printer ..." during a scan: applied once the scan has stopped.
    std::optional<std::pair<buslink::FinderFind, bool>> m_pendingUse;
    QPushButton* m_export;
    ChooseFile m_chooseFile;
    ShowMessage m_showMessage;
};
