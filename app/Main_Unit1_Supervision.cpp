#include "Main_Unit1.h"
#include "ui_Main_Unit1.h"

void TForm1::setupSupervision()
{
}

bool TForm1::replyPending() const
{
    return false;
}
