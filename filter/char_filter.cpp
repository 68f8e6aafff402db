#include "char_filter.h"

// Whether a sound was made changes nothing, so the answer is not looked at.
void DefaultBeep() { MessageBeep(MB_OK); }
