// A second, deliberately plain computation of the colour ramp, built
// without optimisation, against which the shipped one is checked byte for
// byte.
#pragma once

#include <cstdint>

void ReferenceColorTable(float demoTime, uint8_t* bytes);
double ReferenceBeatPulse(float demoTime);
