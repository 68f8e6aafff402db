/*
 * Ends the process with RunFilter's result through ExitProcess, which never returns.
 */
#include "main_loop.h"
#include "winapi.h"

int main() { ExitProcess(static_cast<UINT>(RunFilter())); }
