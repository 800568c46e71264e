// The offscreen renderer: a framebuffer object on the hidden display's
// context, drawn by the demo's own DrawFrame and read back as RGB rows.
#include "tools/capture/offscreen.h"

#include <GL/glew.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "demo/driver.h"
#include "platform/platform.h"
#include "shader/shader.h"

namespace {

constexpr const char* Title = "Zembrane Lurvo capture";
constexpr int DefaultModeFlags = 2;  // back buffer
constexpr int HiddenDisplaySize = 64;
// Both are looked up in the data folder the constructor is given.
constexpr const char* VertexShaderFile = "OstrikVertex.txt";
constexpr const char* FragmentShaderFile = "OstrikFragment.txt";

// File names go to the text reader byte for byte, so any path survives.
Text FileText(const std::string& path) {
  Text text;
  for (char c : path) text.push_back(static_cast<unsigned char>(c));
  return text;
}

// Drops trailing line ends so a reader's message fits the tool's one-line reports.
std::string OneLine(std::string message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

// A second renderer in the same process reuses the hidden display; the flag is set only after the
// display has opened.
void OpenContextOnce() {
  static bool opened = false;
  if (opened) return;
  SetApplicationTitle(Title);
  SelectDisplayRenderer(DefaultModeFlags);
  OpenHiddenDisplay(HiddenDisplaySize, HiddenDisplaySize);
  opened = true;
}

void RequireFramebufferSize(int width, int height) {
  // GLEW fills these pointers at run time, so a null one means the context lacks framebuffer
  // objects.
  if (!glGenFramebuffers || !glBindFramebuffer || !glGenRenderbuffers || !glRenderbufferStorage ||
      !glFramebufferRenderbuffer || !glCheckFramebufferStatus)
    throw std::runtime_error("this OpenGL context offers no framebuffer objects");
  GLint largest = 0;
  GLint viewport[2] = {0, 0};
  glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &largest);
  glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport);
  // The limit is the smaller of the renderbuffer and viewport maxima in each direction: with 16384
  // and 8192x8192 a frame may be up to 8192x8192.
  const int widest = std::min(largest, viewport[0]);
  const int tallest = std::min(largest, viewport[1]);
  if (width < 1 || height < 1 || width > widest || height > tallest)
    throw std::runtime_error(std::to_string(width) + "x" + std::to_string(height) +
                             " is outside what this OpenGL context can draw (1x1 to " + std::to_string(widest) +
                             "x" + std::to_string(tallest) + ")");
}

}  // namespace

TOffscreenRenderer::TOffscreenRenderer(int width, int height, const std::string& dataFolder)
    : FrameWidth(width), FrameHeight(height) {
  OpenContextOnce();
  PrepareContext();
  RequireShaderSupport();
  // The size is checked before any framebuffer object is made.
  RequireFramebufferSize(width, height);

  glGenFramebuffers(1, &Framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, Framebuffer);
  glGenRenderbuffers(1, &ColorBuffer);
  glBindRenderbuffer(GL_RENDERBUFFER, ColorBuffer);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, ColorBuffer);
  glGenRenderbuffers(1, &DepthBuffer);
  glBindRenderbuffer(GL_RENDERBUFFER, DepthBuffer);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, width, height);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, DepthBuffer);
  // Any attachment the driver cannot combine shows up here rather than as blank frames later.
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
    throw std::runtime_error("cannot make a " + std::to_string(width) + "x" + std::to_string(height) +
                             " framebuffer for drawing offscreen");

  // An empty data folder means the current one.
  const std::string folder = dataFolder.empty() ? "." : dataFolder;
  const std::string vertexPath = folder + "/" + VertexShaderFile;
  const std::string fragmentPath = folder + "/" + FragmentShaderFile;
  Program = std::make_unique<TShader>();
  // When Load fails, each file is read again and the first reader error is raised in its place;
  // only when both read is the generic message left.
  if (!Program->Load(FileText(vertexPath), FileText(fragmentPath))) {
    // Load says only that a file was unreadable; the reader says which.
    for (const std::string& path : {vertexPath, fragmentPath}) {
      try {
        ReadTextFile(FileText(path));
      } catch (const std::exception& failure) {
        throw std::runtime_error(OneLine(failure.what()));
      }
    }
    throw std::runtime_error("cannot read the shader sources in " + folder);
  }

  // Four bytes a pixel for the RGBA read-back, three for the RGB result: 1280x720 needs 3,686,400
  // and 2,764,800 bytes.
  Pixels.resize(static_cast<size_t>(width) * height * 4);
  Frame.resize(static_cast<size_t>(width) * height * 3);
}

TOffscreenRenderer::~TOffscreenRenderer() {
  // The default framebuffer is bound again before the objects are deleted; Program goes after this
  // body, with the unique_ptr.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteRenderbuffers(1, &DepthBuffer);
  glDeleteRenderbuffers(1, &ColorBuffer);
  glDeleteFramebuffers(1, &Framebuffer);
}

const std::vector<uint8_t>& TOffscreenRenderer::Render(float demoTime) {
  // Binding and the viewport are set on every call, so the frame lands here whatever was bound
  // since.
  glBindFramebuffer(GL_FRAMEBUFFER, Framebuffer);
  glViewport(0, 0, FrameWidth, FrameHeight);
  DrawFrame(demoTime, *Program);
  // RGBA is the read-back that drivers copy without converting.
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  // With alignment 4 and four bytes a pixel, each row is exactly width*4 bytes, with no padding to
  // skip.
  glReadPixels(0, 0, FrameWidth, FrameHeight, GL_RGBA, GL_UNSIGNED_BYTE, Pixels.data());
  const size_t width = static_cast<size_t>(FrameWidth);
  for (size_t row = 0; row < static_cast<size_t>(FrameHeight); ++row) {
    // GL's rows run bottom up, so output row r comes from read-back row H-1-r: with H 720, row 0
    // from row 719.
    const uint8_t* from = &Pixels[(FrameHeight - 1 - row) * width * 4];
    uint8_t* to = &Frame[row * width * 3];
    // Alpha is dropped, three of every four bytes kept.
    for (size_t x = 0; x < width; ++x, from += 4, to += 3) {
      to[0] = from[0];
      to[1] = from[1];
      to[2] = from[2];
    }
  }
  return Frame;
}

std::string ExecutableFolder() {
  std::string path(PATH_MAX, '\0');
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  // readlink does not terminate the text, and a length that fills the buffer may be cut short, so
  // both are refused.
  if (length <= 0 || static_cast<size_t>(length) >= path.size())
    throw std::runtime_error(std::string("cannot find the folder of this executable (/proc/self/exe: ") +
                             std::strerror(errno) + ")");
  path.resize(static_cast<size_t>(length));
  const size_t slash = path.rfind('/');
  // An executable directly in / keeps "/" as its folder.
  return slash == 0 ? "/" : path.substr(0, slash);
}
