// The system services the demo uses, in plain types. The files of this
// folder implement them over SDL2, libvorbisfile and the C library; nothing
// outside platform/ includes SDL.
#pragma once

#include <cstdint>
#include <string>

// A text: characters with 16-bit codes (UTF-16 code units).
using Text = std::u16string;

// Failures are raised as std::runtime_error whose what() is the message a
// user reads, written unchanged to standard error by the program entry.
// A message names the file it is about, or else the demo, as made here.
std::string FailureMessage(const std::string& what);  // "Zembrane Lurvo: what", a line
// A message as the words of one line, without the demo's name: how a tool
// that speaks in its own name passes it on.
std::string FailureWords(std::string message);

// Process start and end.
// Descriptors 0-2 that were closed are opened on /dev/null; the tools call
// this first too.
void OpenClosedStandardStreams();
void StartProcess(const char* argv0);                // the above; current directory := executable's folder
[[noreturn]] void EndProgram();                      // GL work finished, status 0; no exit handlers run
[[noreturn]] void FailProgram(const char* message);  // message to stderr, status 255
// The folder that holds the running executable (from /proc/self/exe); the
// tools find their data files there.
std::string ExecutableFolder();

// Display. The mode flags ask for the buffers of the GL context.
constexpr int BackBufferFlag = 2;
constexpr int AlphaFlag = 4;
constexpr int DepthBufferFlag = 8;
constexpr int StencilFlag = 16;
void SetApplicationTitle(const char* title);
void SelectDisplayRenderer(int defaultModeFlags);
void OpenDisplay(int width, int height, int colourDepth, int refreshRate, int modeFlags);
// A hidden window whose context offscreen renderers and tests draw with.
void OpenHiddenDisplay(int width, int height);
// A context current on this thread with no display at all, for drawing into
// framebuffer objects only.
void OpenOffscreenContext();
void PresentFrame(int sync);

// Input. Both handle the window's pending messages first.
int KeyHit(int keyCode);  // presses since the previous query of that key
int CloseRequested();     // nonzero when a close was asked since the previous query

// Frame timer.
struct TFrameTimer;
TFrameTimer* CreateTimer(float ticksPerSecond);
int WaitTimer(TFrameTimer* timer);  // ticks that had come since the previous wait

// Audio. The sound plays once; what is heard at clock time t after
// PlaySound is the sound at t.
struct TSound;
TSound* LoadSound(const char* fileName, int soundFlags);
void PlaySound(TSound* sound);

// Millisecond clock; differences are taken modulo 2^32.
int32_t ReadMillisecondClock();

// Whole-file text reader; raises when the file cannot be opened or read.
// File names are texts of one character a byte, so any path survives.
Text ReadTextFile(const Text& fileName);
Text FileNameText(const std::string& path);
// The reader's decoding of a file's bytes, byte-order mark rules included.
Text DecodeText(const std::string& bytes);
