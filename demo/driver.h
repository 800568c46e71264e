// The demo driver: start-up, the frame loop and its end (at the timeline's
// end bar), and the one function that draws a frame. Owns RootTable, the
// root count and ColorTableTexture, which the root and colour modules fill.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

class TShader;

constexpr int RootTableRows = 20;
constexpr int DisplayWidth = 1280;
constexpr int DisplayHeight = 720;

// Rows 0-11 are rewritten by UpdateRoots every frame; 12-19 stay zero.
extern float RootTable[RootTableRows][4];
extern int32_t RootCount;
extern uint32_t ColorTableTexture;

// Seconds since the music started, from two millisecond clock readings.
float DemoTimeFromClock(int32_t reading, int32_t startReading);
// The end test: the frame starting at this time is not presented.
bool IsDemoOver(float demoTime);

// The stretch of the window's coordinate space (pixels, y down) that a
// frame shows: the window itself, or for a capture of another shape, more of
// the roots' plane around it at the same scale.
struct TFrameView {
  double Left, Top, Right, Bottom;
};
constexpr TFrameView WindowView{0, 0, DisplayWidth, DisplayHeight};

// What every context of the demo's asks for, the window's and the hidden ones.
constexpr int DefaultModeFlags = BackBufferFlag;

// The data files, found beside the executable.
constexpr const char* MusicFile = "8-Bit-Lurvo.ogg";
constexpr const char* VertexShaderFile = "OstrikVertex.txt";
constexpr const char* FragmentShaderFile = "OstrikFragment.txt";

// Opens the 1280 x 720 window, sets the matrices, resolves the GL entry
// points, and creates and binds ColorTableTexture.
void SetupDisplay();
// Sets the matrices and creates and binds ColorTableTexture on a context
// that is already current; SetupDisplay and offscreen renderers share it.
void PrepareContext();
// Projects this stretch of the window's space onto the whole viewport.
void ProjectView(const TFrameView& view);
// Raises when the current context lacks what the demo calls.
void RequireShaderSupport();
// For a TShader::Load that returned null: the text reader's message about
// the first of the two files it cannot read.
std::string UnreadableShaderMessage(const Text& vertexFileName, const Text& fragmentFileName);

// Updates the roots and the colour table for this time and draws the
// window-filling quad through the program; with a larger view the quad and
// its texture coordinates reach out to cover it.
void DrawFrame(float demoTime, TShader& program, const TFrameView& view = WindowView);

[[noreturn]] void RunDemo();
