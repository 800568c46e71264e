// A look at a finished video file's outer structure, so that a file the
// encoder could not finish (a full disk, a size limit) never takes the
// output's name even when the encoder calls it a success.
#pragma once

#include <string>

enum class TContainer { Mp4, Matroska, Flac };

// What is wrong with the file at path, or the empty text when its top-level
// structure is whole: every box or element of the stated size, to the last
// byte, and the index a player needs present.
std::string ContainerDefect(const std::string& path, TContainer container);
