// The icon the window shows in task bars and switchers: the 64 px desktop
// icon's pixels, compiled into the program by the build.
#pragma once

extern const int WindowIconSide;                // pixels on each side
extern const unsigned char WindowIconPixels[];  // RGBA rows, top row first
