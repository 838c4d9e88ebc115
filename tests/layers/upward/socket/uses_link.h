#include "link/tcpip_interface.h"  // a socket that knows the link above it
