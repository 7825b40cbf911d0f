#include "gtgprod_mod.h"
