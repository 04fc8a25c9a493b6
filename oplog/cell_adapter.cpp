#include <QTableWidgetItem>

#include "oplog/ledgra.h"
