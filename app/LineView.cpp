/*
 * Shows the serial line's state in the main window's widgets and fills the two menus it can be
 * chosen from. The fill methods store the port number or rate in each menu item's data, and
 * showLine later ticks items by comparing that data with the line's settings, so the menus have to
 * be filled first for a tick to appear. The speed label is shared: showLine, showUnavailable and
 * showLatencyTimer each overwrite its text or tooltip, and the last call wins. The lamps start in
 * the resting colours of applyLook and keep them until showModemLines paints the port's signals.
 */
#include "app/LineView.h"
#include "ui_Main_Unit1.h"

#include "serial/ComPort.h"
#include "serial/LineTiming.h"
#include "serial/PortMap.h"

#include <QMenu>
#include <QRadioButton>

#include "app/FormCommon.h"

using namespace form;

namespace {

// Device paths come from the system or the settings file: shown as they are, never as markup.
QString plainTip(const QString& text)
{
    // The conversion escapes characters such as < and &, turns a line break into a markup one, and
    // with no-wrap keeps a long path on one line.
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNoWrap);
}

} // namespace

QList<QAction*> LineView::fillPortMenu(int current, bool open)
{
    // A copy of the list, because removeAction changes the menu's own. deleteLater leaves the
    // deletion to the event loop, so an item whose signal is still being handled stays valid until
    // its handler returns.
    const QList<QAction*> old = m_ui->Comitem->actions();
    for (QAction* item : old) {
        m_ui->Comitem->removeAction(item);
        item->deleteLater();
    }
    QList<QAction*> items;
    for (int n = 1; n <= serial::PortMap::MaxPort; ++n) {
        // With port 3 current, open and unplugged, item 3 stays and is marked; with it closed,
        // item 3 is left out like any other missing port.
        const bool gone = !m_ports.PortAvailable(n);
        if (gone && !(open && n == current))
            continue;
        // Nor as a menu accelerator.
        const QString path = m_ports.devicePath(n);
        QString text = m_ports.itemText(n) + (gone ? QObject::tr("  (gone)") : QString());
        // A single & would underline the next letter and vanish from the caption; "a&b" becomes
        // "a&&b" and is shown as "a&b".
        QAction* item =
            m_ui->Comitem->addAction(text.replace(QLatin1Char('&'), QLatin1String("&&")));
        item->setObjectName(QStringLiteral("COM%1").arg(n));
        item->setData(n);
        item->setCheckable(true);
        item->setChecked(n == current);
        item->setToolTip(plainTip(path));
        item->setStatusTip(path);
        items << item;
    }
    return items;
}

QList<QAction*> LineView::fillBaudMenu()
{
    // Nothing is removed first, unlike in fillPortMenu, so a second call would add the rates
    // again.
    QList<QAction*> items;
    for (size_t i = 0; i < serial::MenuRates.size(); ++i) {
        const qint64 rate = serial::MenuRates[i];
        QAction* item = m_ui->BaudItem->addAction(QString::number(rate));
        // Object names count from 1: the rate at index 0 is Baud1.
        item->setObjectName(QStringLiteral("Baud%1").arg(i + 1));
        item->setData(rate);
        item->setCheckable(true);
        items << item;
    }
    return items;
}

void LineView::showLine(const serial::LineSettings& line)
{
    // Every item is set, not just the matching one, so the earlier tick goes. A port or rate
    // missing from the menu matches no item. setChecked emits toggled but not triggered.
    for (QAction* item : m_ui->Comitem->actions())
        item->setChecked(item->data().toInt() == line.com);
    for (QAction* item : m_ui->BaudItem->actions())
        item->setChecked(item->data().toLongLong() == line.baud);
    m_ui->ParityEven->setChecked(line.chars.parity == 'E');
    m_ui->ParityOdd->setChecked(line.chars.parity == 'O');
    m_ui->ParityNone->setChecked(line.chars.parity == 'N');
    showAdapter(line.usbAdapter);
    // Any mode other than High or Low selects the automatic button.
    QRadioButton* radio = line.rts == serial::RtsMode::High  ? m_ui->RadioRTSHaut
                          : line.rts == serial::RtsMode::Low ? m_ui->RadioRTSBas
                                                             : m_ui->RadioRTSAuto;
    radio->setChecked(true);
    m_ui->LabelWarnRTS->setText(
        QString::fromLatin1(line.rts == serial::RtsMode::Auto ? kWarnAuto : kWarnSoftware));
    // This also replaces a tooltip set by showLatencyTimer, which therefore has to be called after
    // showLine to stay visible.
    m_ui->SpeedLabel->setText(serial::speedLabelText(line.com, line.baud, line.chars));
    m_ui->SpeedLabel->setToolTip(plainTip(m_ports.devicePath(line.com)));
}

void LineView::showAdapter(bool usb)
{
    m_ui->AdapUSBRS485->setChecked(usb);
    m_ui->AdapComRS485->setChecked(!usb);
    // The RTS choice is only hidden for a USB adapter; showLine still updates it, so it is right
    // when the box returns.
    m_ui->GroupBoxRTS->setVisible(!usb);
}

void LineView::showUnavailable(int com)
{
    m_ui->SpeedLabel->setText(serial::unavailableText(com));
}

void LineView::showLatencyTimer(const QString& device, const QString& timer)
{
    m_ui->SpeedLabel->setToolTip(plainTip(device + u'\n' + timer));
}

void LineView::setLamp(QLabel* lamp, const QColor& background, const QColor& text)
{
    // A label does not paint its Window colour unless it fills its own background.
    lamp->setAutoFillBackground(true);
    QPalette p = lamp->palette();
    p.setColor(QPalette::Window, background);
    p.setColor(QPalette::WindowText, text);
    lamp->setPalette(p);
}

void LineView::showModemLines(const serial::ComPort& port)
{
    // setLamp sets both colours, so the lamp's present text colour is read and handed back to
    // change the background alone.
    auto paint = [](QLabel* lamp, bool on) {
        const QColor text = lamp->palette().color(QPalette::WindowText);
        setLamp(lamp, on ? kLampGreen : kLampRed, text);
    };
    // Set before the painting below, which carries the label's text colour over; it replaces the
    // white that applyLook gives this lamp at rest.
    setColour(m_ui->CTSLabel, QPalette::WindowText, kYellow);
    paint(m_ui->RILabel, port.RI());
    paint(m_ui->DSRLabel, port.DSR());
    paint(m_ui->CTSLabel, port.CTS());
    paint(m_ui->DCDLabel, port.DCD());
}

void LineView::applyLook(QMainWindow* window, Ui::TForm1* ui)
{
    // Fonts and colours of the design: the desktop's UI font at 8 pt, so that the
    // captions fit the fixed panel widths.
    QFont uiFont = window->font();
    // Set on the window before the labels' own fonts are derived, so that they start from it; the
    // speed label then replaces the size with one in pixels.
    uiFont.setPointSize(8);
    window->setFont(uiFont);
    QFont speed = ui->SpeedLabel->font();
    speed.setBold(true);
    speed.setItalic(true);
    speed.setPixelSize(10);
    ui->SpeedLabel->setFont(speed);
    setColour(ui->Label6, QPalette::WindowText, kBlue);
    setColour(ui->Label7, QPalette::WindowText, kGreen);
    setColour(ui->LabelWarnRTS, QPalette::WindowText, kRed);
    // The fixed blue, green and red texts (labels and the log's characters) and the grey
    // help box are meant for a light background: those keep the light background and dark
    // default text they have on the classic desktop, whatever the theme. Everything else
    // follows the theme.
    for (QLabel* label :
         {ui->Label6, ui->Label7, ui->LabelWarnRTS, ui->LabelAnalyse, ui->LabelStatus}) {
        label->setAutoFillBackground(true);
        setColour(label, QPalette::Window, kLightFace);
    }
    setColour(ui->LabelAnalyse, QPalette::WindowText, kDarkText);
    setColour(ui->LabelStatus, QPalette::WindowText, kDarkText);
    setColour(ui->ExchangeRichEdit, QPalette::Base, kLightBase);
    setColour(ui->ExchangeRichEdit, QPalette::Text, kDarkText);
    setColour(ui->Memo1, QPalette::Text, kDarkText);
    for (QLabel* lamp : {ui->CTSLabel, ui->DCDLabel, ui->RILabel, ui->DSRLabel}) {
        QFont f = lamp->font();
        f.setBold(true);
        lamp->setFont(f);
        setLamp(lamp, kFuchsia, lamp == ui->CTSLabel ? kWhite : kInactiveCaptionText);
    }
    // The first pane takes the height gained when the window grows. Handle 1 is the one between
    // the two panes.
    ui->Splitter1->setStretchFactor(0, 1);
    ui->Splitter1->setStretchFactor(1, 0);
    ui->Splitter1->setSizes({10000, 110});
    ui->Splitter1->handle(1)->setCursor(Qt::SizeVerCursor);
}
