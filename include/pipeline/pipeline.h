// SPDX-License-Identifier: Apache-2.0
// The render pipeline under every front end (dmap render, preview and farm,
// the Python module): a request checked into a plan, the plan's files
// checked before the first frame, input and map loaded, frames rendered
// through the host library and written through image I/O. Front ends
// include this header, and nothing of one another.
//
// The headers it includes are its parts, one concern each:
//   pipeline/errors.h        UsageError, what a front end reports as misuse
//   pipeline/frames.h        frame lists and the path patterns of sequences
//   pipeline/module_path.h   which module a front end loads
//   pipeline/numbers.h       whole numbers in text
//   pipeline/parallel.h      work on many files at once
//   pipeline/param_values.h  parameters by name, --set values, the table
//   pipeline/ratios.h        downsampling and pixel aspect
//   pipeline/progress.h      the progress bar and summary of a run
//   pipeline/render.h        plan, checks, loading, execution and writing
#pragma once

#include "pipeline/errors.h"
#include "pipeline/frames.h"
#include "pipeline/module_path.h"
#include "pipeline/numbers.h"
#include "pipeline/parallel.h"
#include "pipeline/param_values.h"
#include "pipeline/progress.h"
#include "pipeline/ratios.h"
#include "pipeline/render.h"
