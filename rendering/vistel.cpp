#include "rendering/vistel.h"
