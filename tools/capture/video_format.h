// What a video is written as: one row per format, which the command line,
// the help text and the encoder all read. Adding a format is adding a row.
#pragma once

#include <string>
#include <vector>

#include "tools/capture/container_check.h"

enum class TVideoFormat { Mp4, Matroska, WebM, PngSequence };

// One help line: the example name in its column, then its words.
struct THelpLine {
  const char* Name;
  const char* Words;
};

struct TVideoFormatRow {
  TVideoFormat Format;
  // The output name's ending that chooses it; empty for the PNG sequence,
  // which a folder or a frame pattern chooses.
  const char* Extension;
  // The name and the encoding, as a refused name lists them.
  const char* Shown;
  // What the file the encoder leaves is checked as: the video file, or a
  // PNG sequence's soundtrack.
  TContainer Container;
  // ffmpeg's output options for that file.
  std::vector<std::string> Codecs;
  // 4:2:0 colour halves both sides.
  bool EvenSize;
  std::vector<THelpLine> Help;
};

const TVideoFormatRow& RowOf(TVideoFormat format);
// The row whose extension this is, in any case of letters; null for none.
const TVideoFormatRow* RowOfExtension(const std::string& extension);
// Every format as a refused name lists them: ".mp4 (H.264 + AAC), ..., or
// a folder or ...".
std::string KnownFormatsText();
// The extensions that want an even size: ".mp4 or .webm".
std::string EvenSizeExtensions();
// The help's lines on the formats, one name a line in its column.
std::string FormatsHelpText();
