#pragma once
// The benchmark ("--benchmark"): six stress stages built in code (Stages.h, from the pieces of
// StageBuilding.h), the statistics of their measured frames and the score (Statistics.h), and
// the report in the log, results.json and results.md (Report.h). The application's runner
// drives the stages on its own services, one frame at a time.
#include "bench/Report.h"
#include "bench/StageBuilding.h"
#include "bench/Stages.h"
#include "bench/Statistics.h"
