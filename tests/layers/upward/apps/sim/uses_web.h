#include "apps/web/web.h"  // a simulator that knows the workstation on it
