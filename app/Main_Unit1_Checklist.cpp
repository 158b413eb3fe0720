/*
 * Hands the window's checklist calls to its ChecklistCompanion; m_checklist stays null until the
 * end of buildMenus(), so the non-static ones must not run earlier.
 */
#include "app/ChecklistCompanion.h"
#include "app/Main_Unit1.h"

void TForm1::ChecklistClick()
{
    m_checklist->open();
}

ChecklistPanel* TForm1::checklistPanel() const
{
    return m_checklist->panel();
}

bool TForm1::checklistRunning() const
{
    return m_checklist->running();
}

// Static: needs neither a window nor m_checklist.
QString TForm1::checklistBusyText()
{
    return ChecklistCompanion::busyText();
}

bool TForm1::refusedWhileChecklistRuns()
{
    return m_checklist->refused();
}

std::optional<QRect> TForm1::checklistGeometry() const
{
    return m_checklist->geometry();
}

void TForm1::setChecklistGeometry(const std::optional<QRect>& kept)
{
    m_checklist->setKeptGeometry(kept);
}
