#pragma once

// Runs the filter from start-up to shutdown and returns the exit code.
int RunFilter();
