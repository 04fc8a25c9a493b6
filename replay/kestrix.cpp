#include "replay/kestrix.h"
