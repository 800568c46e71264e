// The channel order of ALSA's default layouts, which the ALSA output puts
// the music into.
#pragma once

#include <cstddef>
#include <cstdint>

// ALSA's 5.1 and 7.1 put the rear pair before the centre and LFE, where the
// music comes in SDL's order (front, centre, LFE, rear, sides). Reorders
// count interleaved frames in place; other layouts are the same in both.
void ToAlsaChannelOrder(int16_t* frames, size_t count, int channels);
