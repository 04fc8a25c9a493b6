#include "log_parsing/lumeno.h"
