#include "oplog/ledgra_core.h"
