#include "platform/com/com.h"  // base below com
