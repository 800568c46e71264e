// The 128-texel colour ramp: its bytes at a given demo time, and their
// upload into ColorTableTexture.
#pragma once

#include <cstdint>

#include "demo/timeline.h"

constexpr int ColorTableTexels = 128;
constexpr int ColorTableBytes = ColorTableTexels * 4;

// One entry per sixteenth of a bar: 1 where the beat hits.
extern const int BeatPattern[StepsPerBar];

// The RGBA bytes of the ramp at this time; pure.
void BuildColorTable(float DemoTime, uint8_t (&texels)[ColorTableBytes]);
// Builds the ramp and replaces the image of the bound 1D texture with it.
void UpdateColorTable(float DemoTime);

double BeatPulse(float DemoTime);
void HsvToRgb(float hue, float saturation, float value, uint8_t& red, uint8_t& green, uint8_t& blue);
double Bump(float c, float w, float x);
