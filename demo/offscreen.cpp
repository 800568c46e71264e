// The offscreen renderer: a framebuffer object on a hidden context, drawn
// tile by tile by the demo's own DrawFrame and read back as RGB rows,
// averaged down when supersampled.
#include "demo/offscreen.h"

#include <GL/glew.h>

#include <algorithm>
#include <stdexcept>

#include "platform/limits.h"
#include "platform/platform.h"
#include "shader/shader.h"

namespace {

// Tiles are capped far below what llvmpipe allows (16384): one tile, about
// two 1920 x 1080 frames, is then a wait short enough for a second Ctrl-C,
// and its read-back 16 MB at most.
constexpr int LargestTile = 2048;

// Always through EGL, even with a display at hand: a capture then needs
// nothing from a display server, so one that goes away meanwhile cannot end
// it, and the pictures are the same with a display or without.
void OpenContextOnce() {
  static bool opened = false;
  if (opened) return;
  OpenOffscreenContext();
  opened = true;
}

int SquareRoot(int samples) {
  int grid = 1;
  while ((grid + 1) * (grid + 1) <= samples) ++grid;
  return grid;
}

// A tile's side: the whole frame when the limit allows, or else a multiple
// of two output pixels, so that every tile starts on a 2x2 block of
// fragments (the unit of the shader's derivatives) and on a whole pixel.
int TileSide(int frameSide, int limit, int grid) {
  if (frameSide <= limit) return frameSide;
  const int step = 2 * grid;
  return std::max(step, limit - limit % step);
}

}  // namespace

TFrameLayout LayoutFrame(int width, int height) {
  constexpr int Step = 16;  // 16:9 in whole pixels
  const int fits =
      static_cast<int>(std::min<int64_t>(width, static_cast<int64_t>(height) * DisplayWidth / DisplayHeight));
  const int windowWidth = std::max(Step, fits - fits % Step);
  const int windowHeight = windowWidth / Step * 9;
  // The margins left and below are even, as in GL's window coordinates the
  // shader's derivatives come from 2x2 blocks of fragments counted from the
  // bottom left: the window's pixels are then drawn just as in a frame of
  // its own size.
  const int left = (width - windowWidth) / 2 / 2 * 2;
  const int top = height - windowHeight - (height - windowHeight) / 2 / 2 * 2;
  // Window units per frame pixel: DisplayWidth / windowWidth. Products come
  // first, so that a 16:9 frame gives the window's own corners exactly.
  const double across = DisplayWidth;
  return {windowWidth,
          windowHeight,
          left,
          top,
          {-left * across / windowWidth, -top * across / windowWidth, (width - left) * across / windowWidth,
           (height - top) * across / windowWidth}};
}

TOffscreenRenderer::TOffscreenRenderer(int width, int height, const std::string& dataFolder, int samples, int tileLimit)
    : FrameWidth(width), FrameHeight(height), Grid(SquareRoot(samples)) {
  if (width < 1 || height < 1 || samples < 1 || Grid * Grid != samples)
    throw std::runtime_error("cannot draw " + std::to_string(width) + "x" + std::to_string(height) + " with " +
                             std::to_string(samples) + " samples a pixel");
  View = LayoutFrame(width, height).View;
  OpenContextOnce();
  PrepareContext();
  RequireShaderSupport();
  if (!glGenFramebuffers || !glBindFramebuffer || !glGenRenderbuffers || !glRenderbufferStorage ||
      !glFramebufferRenderbuffer || !glCheckFramebufferStatus)
    throw std::runtime_error("this OpenGL context offers no framebuffer objects");
  GLint largest = 0;
  GLint viewport[2] = {0, 0};
  glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &largest);
  glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport);
  const int drawable =
      std::min({static_cast<int>(largest), static_cast<int>(viewport[0]), static_cast<int>(viewport[1]), LargestTile});
  const int limit = tileLimit > 0 ? std::min(tileLimit, drawable) : drawable;
  TileWidth = TileSide(width * Grid, limit, Grid);
  TileHeight = TileSide(height * Grid, limit, Grid);
  if (TileWidth > limit || TileHeight > limit)
    throw std::runtime_error("this OpenGL context cannot draw " + std::to_string(Grid) + "x" + std::to_string(Grid) +
                             " samples a pixel (it draws at most " + std::to_string(limit) + " pixels a side)");

  glGenFramebuffers(1, &Framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, Framebuffer);
  glGenRenderbuffers(1, &ColorBuffer);
  glBindRenderbuffer(GL_RENDERBUFFER, ColorBuffer);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, TileWidth, TileHeight);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, ColorBuffer);
  glGenRenderbuffers(1, &DepthBuffer);
  glBindRenderbuffer(GL_RENDERBUFFER, DepthBuffer);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, TileWidth, TileHeight);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, DepthBuffer);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
    throw std::runtime_error("cannot make a " + std::to_string(TileWidth) + "x" + std::to_string(TileHeight) +
                             " framebuffer for drawing offscreen" +
                             (AddressSpaceRanOut() ? ": " + MemoryRanOutWords() : std::string()));

  const std::string folder = dataFolder.empty() ? "." : dataFolder;
  const Text vertexFile = FileNameText(folder + "/" + VertexShaderFile);
  const Text fragmentFile = FileNameText(folder + "/" + FragmentShaderFile);
  Program = std::make_unique<TShader>();
  if (!Program->Load(vertexFile, fragmentFile))
    throw std::runtime_error(FailureWords(UnreadableShaderMessage(vertexFile, fragmentFile)));

  Pixels.resize(static_cast<size_t>(TileWidth) * TileHeight * 4);
  Frame.resize(static_cast<size_t>(width) * height * 3);
}

TOffscreenRenderer::~TOffscreenRenderer() {
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteRenderbuffers(1, &DepthBuffer);
  glDeleteRenderbuffers(1, &ColorBuffer);
  glDeleteFramebuffers(1, &Framebuffer);
}

int TOffscreenRenderer::TileCount() const {
  const int across = (FrameWidth * Grid + TileWidth - 1) / TileWidth;
  const int down = (FrameHeight * Grid + TileHeight - 1) / TileHeight;
  return across * down;
}

const std::vector<uint8_t>& TOffscreenRenderer::Render(float demoTime, const std::function<void()>& betweenTiles) {
  // Tiles are counted from the bottom left, as GL counts the 2x2 blocks.
  const int wide = FrameWidth * Grid, high = FrameHeight * Grid;
  for (int bottom = 0; bottom < high; bottom += TileHeight)
    for (int left = 0; left < wide; left += TileWidth) {
      if (betweenTiles) betweenTiles();
      const int height = std::min(TileHeight, high - bottom);
      RenderTile(demoTime, left, high - bottom - height, std::min(TileWidth, wide - left), height);
    }
  return Frame;
}

void TOffscreenRenderer::RenderTile(float demoTime, int left, int top, int width, int height) {
  // The tile's stretch of the view; products before quotients, so that a
  // single tile projects exactly the view itself.
  const double wide = static_cast<double>(FrameWidth) * Grid, high = static_cast<double>(FrameHeight) * Grid;
  const double across = View.Right - View.Left, down = View.Bottom - View.Top;
  const TFrameView tile = {View.Left + across * left / wide, View.Top + down * top / high,
                           View.Left + across * (left + width) / wide, View.Top + down * (top + height) / high};
  glBindFramebuffer(GL_FRAMEBUFFER, Framebuffer);
  glViewport(0, 0, width, height);
  ProjectView(tile);
  DrawFrame(demoTime, *Program, View);
  // RGBA is the read-back that drivers copy without converting.
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, Pixels.data());

  // Rows come bottom first; each output pixel averages Grid x Grid samples.
  const int samples = Grid * Grid;
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  for (int y = 0; y < height / Grid; ++y) {
    uint8_t* to = &Frame[(static_cast<size_t>(top / Grid + y) * FrameWidth + static_cast<size_t>(left / Grid)) * 3];
    for (int x = 0; x < width / Grid; ++x, to += 3) {
      int sum[3] = {0, 0, 0};
      for (int sy = 0; sy < Grid; ++sy) {
        const uint8_t* from =
            &Pixels[static_cast<size_t>(height - 1 - (y * Grid + sy)) * rowBytes + static_cast<size_t>(x * Grid) * 4];
        for (int sx = 0; sx < Grid; ++sx, from += 4)
          for (int c = 0; c < 3; ++c) sum[c] += from[c];
      }
      for (int c = 0; c < 3; ++c) to[c] = static_cast<uint8_t>((sum[c] + samples / 2) / samples);
    }
  }
}
