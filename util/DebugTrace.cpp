// The debugger trace shared by the components and the scripting object.
#include "util/CorvaneIOUtilities.h"

#include <windows.h>

void trace(const char* text) {
#ifndef NDEBUG
    OutputDebugStringA(text);
#else
    (void)text;
#endif
}
