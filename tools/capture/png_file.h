// Writing RGB frames as PNG files through libpng, with the system's own
// reason when the write fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Writes rgb (rows of width x 3 bytes, top first) to the file at path, which
// must exist; raises "cannot write NAME (reason)" on failure.
void WritePngFile(const std::string& path, const std::string& name, int width, int height,
                  const std::vector<uint8_t>& rgb);
