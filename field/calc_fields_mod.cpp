#include "calc_fields_mod.h"
