// The twelve roots: where they are at a given demo time.
#pragma once

// Rewrites rows 0-11 of RootTable and sets RootCount to 12.
void UpdateRoots(float DemoTime);

// 0 up to lo, 1 from hi, a smooth cubic in between.
double SmoothRamp(float lo, float hi, float x);
