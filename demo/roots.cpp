#include "demo/roots.h"

#include "demo/driver.h"

void UpdateRoots(float) {}

double SmoothRamp(float, float, float) { return 0.0; }
