/*
 * Hands listen-only calls to the ListenSwitch, which buildMenus() must have created.
 */
#include "app/ListenSwitch.h"
#include "app/Main_Unit1.h"

void TForm1::ListenOnlyClick(bool on)
{
    m_listen->setOn(on);
}

bool TForm1::refusedWhileListening()
{
    return m_listen->refused();
}
