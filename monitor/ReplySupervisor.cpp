#include "ReplySupervisor.h"
