#include "prompting/sagrin.h"
