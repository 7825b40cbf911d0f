#include "matrix_file_mod.h"
