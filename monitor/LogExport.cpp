#include "LogExport.h"
