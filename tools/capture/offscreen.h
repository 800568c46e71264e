// Draws the demo's frames into an offscreen framebuffer of any size and reads
// them back: the capture tool's stills and videos, and tests of the picture.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TShader;

class TOffscreenRenderer {
 public:
  // Opens a hidden GL context (once per process), a WxH framebuffer object
  // (colour RGBA8 + depth) and builds the program from the data folder's
  // OstrikVertex.txt and OstrikFragment.txt. Raises std::runtime_error with a
  // one-line message naming the file when one is unreadable; compile and
  // link failures raise the driver's info log.
  TOffscreenRenderer(int width, int height, const std::string& dataFolder);
  ~TOffscreenRenderer();
  TOffscreenRenderer(const TOffscreenRenderer&) = delete;
  TOffscreenRenderer& operator=(const TOffscreenRenderer&) = delete;

  // Draws the frame of this DemoTime with DrawFrame and returns its pixels as
  // RGB bytes, top row first. The projection stays 1280 x 720; the viewport
  // scales it to WxH. The buffer is reused by the next call.
  const std::vector<uint8_t>& Render(float demoTime);

  int Width() const { return FrameWidth; }
  int Height() const { return FrameHeight; }

 private:
  int FrameWidth, FrameHeight;
  uint32_t Framebuffer = 0, ColorBuffer = 0, DepthBuffer = 0;
  std::unique_ptr<TShader> Program;
  std::vector<uint8_t> Pixels;  // RGBA rows as GL reads them, bottom first
  std::vector<uint8_t> Frame;   // RGB rows, top first
};

// The folder that holds the running executable (from /proc/self/exe).
std::string ExecutableFolder();
