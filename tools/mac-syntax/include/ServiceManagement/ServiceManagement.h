// Stand-in for the system header of the same name in the syntax check: see ../../apple.h.
#include "../../apple.h"
