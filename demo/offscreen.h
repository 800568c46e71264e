// Draws the demo's frames offscreen at any size and shape and reads them
// back: the capture tool's stills and videos, and tests of the picture.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "demo/driver.h"

class TShader;

// Where the 1280 x 720 window lies in a frame of another size: the largest
// scale that fits with the window a whole number of pixels both ways (its
// width a multiple of 16), at the centre to within a pixel; the roots' plane
// goes on around it. A 16:9 frame is the window itself.
struct TFrameLayout {
  int WindowWidth, WindowHeight;  // pixels the window takes
  int Left, Top;                  // where it starts, in pixels
  TFrameView View;                // what the whole frame shows, in the window's space
};
TFrameLayout LayoutFrame(int width, int height);

class TOffscreenRenderer {
 public:
  // Opens a hidden GL context (once per process) and builds the program
  // from the shader files in the data folder. Each
  // output pixel is the average of samples (1, 4, 9, ... 64) points on a
  // square grid; the supersampled frame is drawn in tiles of at most
  // tileLimit pixels a side (0: what the context allows, up to 2048), each
  // tile an exact part of the frame drawn whole. Raises std::runtime_error
  // with a one-line message naming the file when one is unreadable; compile
  // and link failures raise the driver's info log.
  TOffscreenRenderer(int width, int height, const std::string& dataFolder, int samples = 1, int tileLimit = 0);
  ~TOffscreenRenderer();
  TOffscreenRenderer(const TOffscreenRenderer&) = delete;
  TOffscreenRenderer& operator=(const TOffscreenRenderer&) = delete;

  // Draws the frame of this DemoTime with DrawFrame and returns its pixels as
  // RGB bytes, top row first. betweenTiles, when given, runs before each
  // tile and may raise to give up. The buffer is reused by the next call.
  const std::vector<uint8_t>& Render(float demoTime, const std::function<void()>& betweenTiles = {});

  int Width() const { return FrameWidth; }
  int Height() const { return FrameHeight; }
  // Tiles a frame is drawn in.
  int TileCount() const;

 private:
  int FrameWidth, FrameHeight;
  int Grid;                   // samples along each side of a pixel
  int TileWidth, TileHeight;  // of the supersampled frame
  TFrameView View;
  uint32_t Framebuffer = 0, ColorBuffer = 0, DepthBuffer = 0;
  std::unique_ptr<TShader> Program;
  std::vector<uint8_t> Pixels;  // one tile's RGBA rows as GL reads them, bottom first
  std::vector<uint8_t> Frame;   // RGB rows, top first
  void RenderTile(float demoTime, int left, int top, int width, int height);
};
