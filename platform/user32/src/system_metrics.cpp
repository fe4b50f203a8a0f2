/*
 * Answers 0 for every index without looking at it.
 */
#include "platform/system_metrics.h"

int GetSystemMetrics(int) { return 0; }
