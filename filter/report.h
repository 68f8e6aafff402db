// The report of a failure that ends the run: two lines, through standard
// output like any other output, or standard error where standard output was
// refused as the input file.
#pragma once

#include "attributes.h"
#include "exceptions.h"

// Out of line: inlined, its buffers would crowd the registers of the loop
// that runs for every block.
CTRLFILTER_NOINLINE void ReportFailure(const Exception& failure);
