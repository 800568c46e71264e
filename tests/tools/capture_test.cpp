// The offscreen renderer in this process, and the zembrane-capture tool run
// as a program: stills, videos checked with ffprobe, interrupts and failures.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/capture/offscreen.h"

namespace {

namespace fs = std::filesystem;

class TScratchFolder {
 public:
  TScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "capture-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    Folder = pattern;
  }
  ~TScratchFolder() {
    std::error_code ignored;
    fs::remove_all(Folder, ignored);
  }
  std::string operator/(const std::string& name) const { return (Folder / name).string(); }
  std::string Path() const { return Folder.string(); }

 private:
  fs::path Folder;
};

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Paints each pixel with its texture coordinate and the uploaded root count,
// so orientation, coverage and scaling can be read back.
constexpr const char* CoordinateVertexShader =
    "void main() { gl_TexCoord[0] = gl_MultiTexCoord0; gl_Position = ftransform(); }\n";
constexpr const char* CoordinateFragmentShader =
    "uniform int RootCount;\n"
    "void main() { gl_FragColor = vec4(gl_TexCoord[0].s, gl_TexCoord[0].t, float(RootCount) / 20.0, 1.0); }\n";

struct TShaderFolder {
  TScratchFolder Folder;
  TShaderFolder(const char* vertex, const char* fragment) {
    if (vertex) WriteFile(Folder / "OstrikVertex.txt", vertex);
    if (fragment) WriteFile(Folder / "OstrikFragment.txt", fragment);
  }
};

TEST(OffscreenRendererTest, DrawsTheQuadUprightAndScaledToAnySize) {
  TShaderFolder data(CoordinateVertexShader, CoordinateFragmentShader);
  for (auto [width, height] : {std::pair{64, 36}, std::pair{30, 50}}) {
    TOffscreenRenderer renderer(width, height, data.Folder.Path());
    const std::vector<uint8_t>& frame = renderer.Render(12.5f);
    ASSERT_EQ(frame.size(), static_cast<size_t>(width * height * 3));
    int worst = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        // Pixel centres on the window, then on the quad's texture space.
        const double s = (x + 0.5) / width;
        const double t = 0.21875 + 0.5625 * (y + 0.5) / height;
        const double expected[3] = {s * 255, t * 255, 12.0 / 20.0 * 255};
        const uint8_t* pixel = &frame[(static_cast<size_t>(y) * width + x) * 3];
        for (int c = 0; c < 3; ++c)
          worst = std::max(worst, static_cast<int>(std::lround(std::fabs(pixel[c] - expected[c]))));
      }
    EXPECT_LE(worst, 1) << width << "x" << height;
  }
}

TEST(OffscreenRendererTest, RefusesUnusableShaderSources) {
  const struct {
    const char* Vertex;
    const char* Fragment;
    const char* Named;  // what the message must name; null: any info log
  } cases[] = {
      {nullptr, CoordinateFragmentShader, "OstrikVertex.txt"},
      {CoordinateVertexShader, nullptr, "OstrikFragment.txt"},
      {CoordinateVertexShader, "void main() { gl_FragColor = undefinedThing; }\n", nullptr},
  };
  for (const auto& c : cases) {
    TShaderFolder data(c.Vertex, c.Fragment);
    try {
      TOffscreenRenderer renderer(32, 18, data.Folder.Path());
      ADD_FAILURE() << "no failure for " << (c.Named ? c.Named : "a broken fragment shader");
    } catch (const std::runtime_error& failure) {
      const std::string message = failure.what();
      EXPECT_FALSE(message.empty());
      if (c.Named) {
        EXPECT_NE(message.find(data.Folder / c.Named), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
      }
    }
  }
}

}  // namespace
