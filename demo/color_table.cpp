#include "demo/color_table.h"

const int BeatPattern[BeatSteps] = {1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0, 0};

void BuildColorTable(float, uint8_t (&)[ColorTableBytes]) {}

void UpdateColorTable(float) {}

double BeatPulse(float) { return 0.0; }

void HsvToRgb(float, float, float, uint8_t&, uint8_t&, uint8_t&) {}

double Bump(float, float, float) { return 0.0; }
