#define ALLOC_FAULT_IMPL
#include "alloc_fault.h"
