// The table of video formats, and the words made from it.
#include "tools/capture/video_format.h"

#include <algorithm>
#include <cctype>

namespace {

// These values go to ffmpeg as they stand, as option arguments in the rows below.
constexpr const char* VideoQuality = "18";  // x264 constant rate factor: near transparent
// On these smooth gradients the slower presets buy under half a dB of PSNR
// for nearly three times the encoding time.
constexpr const char* VideoPreset = "veryfast";
constexpr const char* AudioBitRate = "192k";
constexpr const char* Vp9Quality = "24";  // libvpx constant quality, at about x264's 18
constexpr const char* OpusBitRate = "160k";

// The help's example names stand in a column this wide.
constexpr size_t HelpNameColumn = 18;
constexpr const char* HelpIndent = "         ";

// Concatenates the option lists in the given order, because ffmpeg reads output options in
// sequence.
std::vector<std::string> Joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const std::vector<std::string>& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The filter converts the RGB frames with the BT.709 matrix into limited range. Bt709 then tags
// the stream the same way, so players decode it as it was encoded.
const std::string ToBt709 = "scale=out_color_matrix=bt709:out_range=tv";
const std::vector<std::string> Bt709 = {"-colorspace", "bt709", "-color_primaries", "bt709",
                                        "-color_trc",  "bt709", "-color_range",     "tv"};

// clang-format off
const std::vector<TVideoFormatRow> Formats = {
    {TVideoFormat::Mp4, ".mp4", ".mp4 (H.264 + AAC)", TContainer::Mp4,
     Joined({{"-vf", ToBt709, "-c:v", "libx264", "-preset", VideoPreset, "-crf", VideoQuality, "-pix_fmt", "yuv420p"},
             Bt709,
             {"-c:a", "aac", "-b:a", AudioBitRate, "-movflags", "+faststart", "-f", "mp4"}}),
     true,
     {{"clip.mp4", "H.264 + AAC"}}},
    // Planar RGB holds the frames exactly as drawn; every frame a key frame.
    {TVideoFormat::Matroska, ".mkv", ".mkv (lossless FFV1 + FLAC)", TContainer::Matroska,
     {"-c:v", "ffv1", "-level", "3", "-g", "1", "-slicecrc", "1", "-pix_fmt", "gbrp", "-c:a", "flac", "-f", "matroska"},
     false,
     {{"clip.mkv", "lossless FFV1 + FLAC: every frame equals its still"}}},
    {TVideoFormat::WebM, ".webm", ".webm (VP9 + Opus)", TContainer::Matroska,
     Joined({{"-vf", ToBt709, "-c:v", "libvpx-vp9", "-crf", Vp9Quality, "-b:v", "0", "-row-mt", "1", "-deadline", "good",
              "-cpu-used", "4", "-pix_fmt", "yuv420p"},
             Bt709,
             {"-c:a", "libopus", "-b:a", OpusBitRate, "-f", "webm"}}),
     true,
     {{"clip.webm", "VP9 + Opus"}}},
    {TVideoFormat::PngSequence, "", "a folder or a pattern such as frames/%05d.png (PNG frames + FLAC)",
     TContainer::Flac,
     {"-c:a", "flac", "-f", "flac"},
     false,
     {{"frames/", "PNG frames 00000.png ... and soundtrack.flac in it;"},
      {"frames/%05d.png", "or as the pattern says: %d or %0Nd, N from 1 to 9,"},
      {"", "wide enough for the frames (missing folders are"},
      {"", "made). Once the sequence is whole, other files"},
      {"", "the pattern names there are removed, and said so;"},
      {"", "a sequence that fails leaves the folder as it was."}}},
};
// clang-format on

}  // namespace

// Every TVideoFormat value must have a row in Formats, because the result of find_if is
// dereferenced without a check.
const TVideoFormatRow& RowOf(TVideoFormat format) {
  return *std::find_if(Formats.begin(), Formats.end(),
                       [&](const TVideoFormatRow& row) { return row.Format == format; });
}

const TVideoFormatRow* RowOfExtension(const std::string& extension) {
  std::string lower = extension;
  // Lower-casing first lets ".MP4" or ".Mp4" choose the same row as ".mp4".
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const TVideoFormatRow& row : Formats)
    if (*row.Extension != '\0' && lower == row.Extension) return &row;
  return nullptr;
}

std::string KnownFormatsText() {
  std::string text;
  for (size_t i = 0; i < Formats.size(); ++i)
    text += std::string(i == 0 ? "" : i + 1 == Formats.size() ? ", or " : ", ") + Formats[i].Shown;
  return text;
}

std::string EvenSizeExtensions() {
  std::string text;
  for (const TVideoFormatRow& row : Formats)
    if (row.EvenSize) text += (text.empty() ? "" : " or ") + std::string(row.Extension);
  return text;
}

std::string FormatsHelpText() {
  std::string text;
  for (const TVideoFormatRow& row : Formats)
    for (const THelpLine& line : row.Help) {
      std::string name = line.Name;
      // resize pads with spaces, or cuts a name longer than 18 characters. "clip.mp4" gets 10
      // spaces, and an empty name makes a continuation line aligned under the words above it.
      name.resize(HelpNameColumn, ' ');
      text += HelpIndent + name + line.Words + "\n";
    }
  return text;
}
