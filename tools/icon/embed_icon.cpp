// zembrane-embed-icon: turns the square PNG icon into a C++ source holding
// its RGBA pixels, so the window can show the icon without a file to read.
#include <png.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: zembrane-embed-icon ICON.png OUT.cpp\n", stderr);
    return 2;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  std::vector<png_byte> pixels;
  if (png_image_begin_read_from_file(&image, argv[1])) {
    image.format = PNG_FORMAT_RGBA;
    pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) pixels.clear();
  }
  if (pixels.empty() || image.width != image.height) {
    std::fprintf(stderr, "zembrane-embed-icon: %s: %s\n", argv[1], pixels.empty() ? image.message : "is not square");
    png_image_free(&image);
    return 1;
  }
  png_image_free(&image);

  std::string source =
      "// The window icon's pixels, made by zembrane-embed-icon from the 64 px icon.\n"
      "#include \"platform/window_icon.h\"\n\n"
      "const int WindowIconSide = " +
      std::to_string(image.width) +
      ";\n"
      "const unsigned char WindowIconPixels[] = {";
  for (size_t i = 0; i < pixels.size(); ++i)
    source += (i % 16 == 0 ? "\n   " : "") + (" " + std::to_string(pixels[i]) + ",");
  source += "\n};\n";

  // Written aside and renamed, so a failed build leaves no half a source.
  const std::string pending = std::string(argv[2]) + ".part";
  std::ofstream out(pending, std::ios::binary);
  out << source;
  out.close();
  if (!out || std::rename(pending.c_str(), argv[2]) != 0) {
    std::remove(pending.c_str());
    std::fprintf(stderr, "zembrane-embed-icon: %s: cannot be written\n", argv[2]);
    return 1;
  }
  return 0;
}
