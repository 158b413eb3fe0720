#include "Main_Unit1.h"
#include "ui_Main_Unit1.h"

void TForm1::setupLogMenu()
{
}
